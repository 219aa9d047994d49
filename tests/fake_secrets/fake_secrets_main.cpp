// A desktop secret service of the whole-app suite's own (toolkit/prefs/testing/
// fake_secret_service.h) as a program, on the session bus of DBUS_SESSION_BUS_ADDRESS:
//
//   vexlane-fake-secrets [--prompt-to-create] [--locked]
//
// With --prompt-to-create every new item waits for a prompt that nobody answers (a keyring the
// desktop asks the user to create); --locked keeps the collection locked behind such a prompt (and
// refuses new items until it is unlocked). SIGUSR1 answers the prompts shown so far (the user went
// through them), SIGHUP dismisses them, SIGUSR2 locks the collection again (the desktop's session
// ended). It prints "ready" once it owns its name, and keeps its items
// until it is stopped. Each prompt put in front of the user writes "prompt shown" to stderr.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "toolkit/prefs/testing/fake_secret_service.h"

int main(int argc, char** argv) {
  tk::prefs::testing::FakeSecretService::Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--prompt-to-create") == 0) {
      options.promptToCreate = true;
    } else if (std::strcmp(argv[i], "--locked") == 0) {
      options.locked = true;
    } else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "unknown error");
    return 1;
  }
  tk::prefs::testing::FakeSecretService service(bus, options);
  g_object_unref(bus);
  service.promptShown = [] {
    std::fprintf(stderr, "prompt shown\n");
    std::fflush(stderr);
  };
  g_unix_signal_add(
      SIGUSR1,
      [](gpointer s) -> gboolean {
        static_cast<tk::prefs::testing::FakeSecretService*>(s)->answerPrompts();
        return G_SOURCE_CONTINUE;
      },
      &service);
  g_unix_signal_add(
      SIGHUP,
      [](gpointer s) -> gboolean {
        static_cast<tk::prefs::testing::FakeSecretService*>(s)->answerPrompts(/*dismissed=*/true);
        return G_SOURCE_CONTINUE;
      },
      &service);
  g_unix_signal_add(
      SIGUSR2,
      [](gpointer s) -> gboolean {
        static_cast<tk::prefs::testing::FakeSecretService*>(s)->lock();
        return G_SOURCE_CONTINUE;
      },
      &service);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  while (!service.owned()) g_main_context_iteration(nullptr, TRUE);
  std::printf("ready\n");
  std::fflush(stdout);
  g_main_loop_run(loop);
  return 0;
}
