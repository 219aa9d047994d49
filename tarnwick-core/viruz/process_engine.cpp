// The engine behind the process's core. This build has no in-process proxy engine yet: creating
// an instance fails with a clear error, and no command service exists for the system proxy.
#include "tarnwick-core/viruz/global_core.h"

namespace tarnwick::viruz {
namespace {

class MissingEngine : public Engine {
 public:
  Result<std::shared_ptr<EngineInstance>> Create(const EngineContext&,
                                                 const std::string&) override {
    return hcommon::fail("no proxy engine in this build");
  }
  void SetMemoryLimit(bool) override {}
  Status SetSystemProxy(bool) override {
    return hcommon::fail("command service: no engine instance serves commands");
  }
};

}  // namespace

std::shared_ptr<Engine> MakeProcessEngine() { return std::make_shared<MissingEngine>(); }

}  // namespace tarnwick::viruz
