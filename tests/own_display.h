// The opening of a test script that starts the desktop program on an X display of its own, so no
// other test's window can take the keyboard focus or a keystroke. Xvfb's -displayfd picks a free
// display number and tells it once the server is ready; the script then exports DISPLAY, and the
// server stops when the script ends. Needs $DIR, a folder of the test's own (the display number
// and Xvfb's log go there). Every wait in it is bounded.
#pragma once

namespace vex::testing {

inline constexpr const char* kOwnDisplayScript = R"sh(
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$DIR/display" 2>"$DIR/xvfb.log" &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null' EXIT
trap 'exit 124' TERM INT
i=0
while [ ! -s "$DIR/display" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
[ -s "$DIR/display" ] || { echo "no display"; exit 1; }
DISPLAY=":$(head -n 1 "$DIR/display")"
export DISPLAY
)sh";

}  // namespace vex::testing
