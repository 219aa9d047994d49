#include "tarnwick-core/cmd/gen_cert_command.h"

#include <memory>

#include "tarnwick-core/hutils/certificate.h"

namespace tarnwick::cmd {

void addGenCertCommand(CLI::App& root, CliContext& ctx) {
  // Arguments are accepted and unused; the list lives as long as the action that holds it.
  auto ignored = std::make_shared<std::vector<std::string>>();
  CLI::App* command = root.add_subcommand("gen-cert", "Generate certification for web server");
  command->add_option("args", *ignored);
  ctx.onRun(command, [ignored]() -> CommandStatus {
    auto server = hutils::GenerateCertificateFile("data/cert/server-cert.pem",
                                                  "data/cert/server-key.pem", true, true);
    auto client = hutils::GenerateCertificateFile("data/cert/client-cert.pem",
                                                  "data/cert/client-key.pem", false, true);
    if (!server) return server;
    return client;
  });
}

}  // namespace tarnwick::cmd
