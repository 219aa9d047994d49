// corecli: hands its whole argument vector to the core library's command line and prints the
// result. A failing command reports its error on standard error and exits with status 1.
// "--version" alone is answered here: the version is the program's, not the library's. The
// library's answer is its to allocate and ours to release (freeString).
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/log_text.h"

extern "C" {
char* parseCli(int32_t argc, char** argv);
void freeString(char* text);
}

namespace {

// A proxy serves one connection per two descriptors or so; the soft limit a shell hands down
// (often 1,024) would hold it to a few hundred, while the hard limit is the one that counts.
void raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);  // a refusal leaves the soft limit as it was
}

}  // namespace

int main(int argc, char** argv) {
  raiseDescriptorLimit();
  if (argc < 1) {
    std::fputs("corecli: no program name in the argument vector\n", stderr);
    return 1;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("corecli %s\n", VEX_APP_VERSION);
    return 0;
  }
  std::vector<char*> copies;
  copies.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    char* copy = strdup(argv[i]);
    if (copy == nullptr) {
      std::fputs("corecli: out of memory\n", stderr);
      return 1;
    }
    copies.push_back(copy);
  }
  char* result = parseCli(static_cast<int32_t>(copies.size()), copies.data());
  int status = 0;
  if (result != nullptr && result[0] != '\0') {
    // One line: the message may quote a profile or a server.
    std::fprintf(stderr, "%s\n", base::escapeLogText(result).c_str());
    status = 1;
  } else {
    std::puts(result != nullptr ? result : "");
  }
  freeString(result);
  for (char* c : copies) std::free(c);
  return status;
}
