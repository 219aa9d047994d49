// A loadable library that lacks the app entry point.
extern "C" int vexlane_not_an_app() { return 0; }
