#include "tarnwick-core/cmd/cli_context.h"

#include "tarnwick-core/viruz/core_settings_file.h"

namespace tarnwick::cmd {
namespace {

// Writes `value` into `field` (the flag's default) and binds the option to the field, so a value
// given on the command line lands in the same record.
template <class T, class V>
CLI::Option* bindOption(CLI::App& command, const std::string& name, T& field, V value,
                  const std::string& usage) {
  field = value;
  return command.add_option(name, field, usage)->capture_default_str();
}

CLI::Option* bindFlag(CLI::App& command, const std::string& name, bool& field,
                      const std::string& usage) {
  field = false;
  return command.add_flag(name, field, usage);
}

}  // namespace

void CliContext::onRun(const CLI::App* command, std::function<CommandStatus()> action) {
  actions_.emplace_back(command, std::move(action));
}

std::function<CommandStatus()> CliContext::actionFor(const CLI::App* command) const {
  for (const auto& [c, action] : actions_) {
    if (c == command) return action;
  }
  return {};
}

void addHConfigFlags(CLI::App& command, CliContext& ctx) {
  config::CoreOptions& o = ctx.options;
  command.add_option("-c,--config", ctx.configPath, "proxy config path or url")->required();
  command.add_option("-d,--tarnwick", ctx.settingsPath, "Tarnwick Setting JSON Path");
  bindFlag(command, "--full-config", o.EnableFullConfig, "allows including tags other than output");
  bindOption(command, "--log", o.LogLevel, "warn", "log level");
  bindFlag(command, "--tun", o.EnableTun, "Enable Tun");
  bindFlag(command, "--tun-service", o.EnableTunService, "Enable Tun Service");
  bindFlag(command, "--system-proxy", o.SetSystemProxy, "Enable System Proxy");
  bindOption(command, "--in-proxy-port", o.MixedPort, std::uint16_t{12334}, "Input Mixed Port");
  bindFlag(command, "--fragment", o.TLSTricks.EnableFragment, "Enable Fragment");
  bindOption(command, "--fragment-size", o.TLSTricks.FragmentSize, "2-4", "FragmentSize");
  bindOption(command, "--fragment-sleep", o.TLSTricks.FragmentSleep, "2-4", "FragmentSleep");
  bindFlag(command, "--padding", o.TLSTricks.EnablePadding, "Enable Padding");
  bindOption(command, "--padding-size", o.TLSTricks.PaddingSize, "1300-1400", "PaddingSize");
  bindFlag(command, "--mixed-sni-case", o.TLSTricks.MixedSNICase, "MixedSNICase");
  bindOption(command, "--dns-remote", o.RemoteDnsAddress, "1.1.1.1",
       "RemoteDNS (1.1.1.1, https://1.1.1.1/dns-query)");
  bindOption(command, "--dns-direct", o.DirectDnsAddress, "1.1.1.1",
       "DirectDNS (1.1.1.1, https://1.1.1.1/dns-query)");
  bindOption(command, "--web-secret", o.ClashApiSecret, "", "Web Server Secret");
  bindOption(command, "--web-port", o.ClashApiPort, std::uint16_t{6756}, "Web Server Port");
  bindOption(command, "--log-level", o.LogLevel, "warn", "log level");
}

hcommon::Result<config::CoreOptions> OptionsForCommand(const CliContext& ctx) {
  if (ctx.settingsPath.empty()) return ctx.options;
  return viruz::ReadCoreOptionsAt(ctx.settingsPath);
}

}  // namespace tarnwick::cmd
