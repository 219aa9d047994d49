// The standalone fake of the service's client API as a child process of a test: started with an
// optional configuration file, it names its addresses on its first lines ("api_url",
// "web_host") and ends when the test closes its input (the destructor waits for it).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>

namespace vex::testing {

class FakeServiceProcess {
 public:
  explicit FakeServiceProcess(const std::string& program, const std::string& configFile = {});
  ~FakeServiceProcess();
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  // "api_url" or "web_host"; empty when the fake did not start.
  std::string value(const std::string& key) const;

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::map<std::string, std::string> values_;
};

}  // namespace vex::testing
