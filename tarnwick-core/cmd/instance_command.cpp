#include "tarnwick-core/cmd/instance_command.h"

#include <string>

#include "tarnwick-core/cmd/fatal.h"
#include "tarnwick-core/viruz/instance_service.h"
#include "tarnwick-core/viruz/log.h"
#include "tarnwick-core/viruz/stop_signal.h"

namespace tarnwick::cmd {
namespace {

void info(const std::string& line) { viruz::EngineDefaultLog(viruz::EngineLogLevel::INFO, line); }

}  // namespace

void addInstanceCommand(CLI::App& root, CliContext& ctx) {
  CLI::App* instance = root.add_subcommand("instance", "instance");
  addHConfigFlags(*instance, ctx);
  instance->allow_extras();  // arguments are ignored
  ctx.onRun(instance, [&ctx]() -> CommandStatus {
    auto options = OptionsForCommand(ctx);
    if (!options) Fatal(options.error().message);
    // --config holds the configuration text itself here.
    auto service = viruz::RunInstanceString(&*options, ctx.configPath);
    if (!service) Fatal(service.error().message);
    const std::string url(viruz::kConnectivityCheckUrl);

    auto average = (*service)->PingAverage(url, 4);
    info("Average Ping to Cloudflare : " +
         viruz::DurationText(average ? std::chrono::nanoseconds(*average)
                                     : std::chrono::nanoseconds(-1)) +
         "\n");
    for (int i = 1; i <= 4; ++i) {
      auto ping = (*service)->Ping(url);
      if (!ping) {
        viruz::EngineDefaultLog(viruz::EngineLogLevel::WARN,
                                std::to_string(i) + " Error " + ping.error().message + "\n");
      } else {
        info(std::to_string(i) + " Ping time: " + viruz::DurationText(*ping) + " ms\n");
      }
    }
    auto stop = viruz::SubscribeInterruptSignals();
    info("Instance is running on port socks5://127.0.0.1:" +
         std::to_string((*service)->ListenPort) + "\n");
    info("Press Ctrl+C to exit\n");
    stop->Wait();
    info("CTRL+C recived-->stopping\n");
    return (*service)->Close();
  });
}

}  // namespace tarnwick::cmd
