// corecli's commands as a user runs them, each in a fresh temporary directory: exit status, the
// two output streams, the files they leave behind.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "engine/option/check.h"
#include "engine/option/codec.h"
#include "base/testing/hostile_log_texts.h"
#include "tests/process_runner.h"
#include "tests/programs.h"

namespace {

namespace fs = std::filesystem;

using vex::testing::kCorecli;

// A Clash subscription with two servers, one carrying a password that must never reach a log.
constexpr const char* kClashProfile = R"(proxies:
  - name: "HK ss"
    type: ss
    server: hk.example
    port: 8388
    cipher: chacha20-ietf-poly1305
    password: "ss-password-4711"
  - name: "US trojan"
    type: trojan
    server: 198.51.100.9
    port: 443
    password: "trojan-password-4712"
    sni: us.example
)";

// A complete engine configuration, as the full-configuration path takes it.
constexpr const char* kEngineProfile = R"({
  "outbounds": [
    {"type": "shadowsocks", "tag": "HK", "server": "hk.example", "server_port": 8388,
     "method": "aes-128-gcm", "password": "engine-password-4713"},
    {"type": "direct", "tag": "direct"}
  ]
})";

// Core settings read without defaults: "execute-config-as-is" false sends build down the legacy
// builder.
constexpr const char* kLegacySettings = R"({
  "execute-config-as-is": false,
  "log-level": "warn",
  "remote-dns-address": "1.1.1.1",
  "direct-dns-address": "1.1.1.1",
  "mixed-port": 12334,
  "clash-api-port": 16756,
  "region": "other"
})";

class CommandDir {
 public:
  CommandDir() {
    std::string tmpl = (fs::temp_directory_path() / "corecli-cmd-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~CommandDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    fs::create_directories((path_ / name).parent_path());
    std::ofstream(path_ / name) << text;
  }
  std::string read(const std::string& name) const {
    std::ifstream in(path_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  fs::path path_;
};

vex::testing::ProcessResult corecli(const CommandDir& dir, const std::vector<std::string>& args) {
  return vex::testing::runProcess(kCorecli, args, dir.path().string());
}

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out.empty() ? "(no arguments)" : out;
}

unsigned modeOf(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// One command line, its exit status and what its output streams hold.
struct CommandCase {
  std::vector<std::string> args;
  int status;
  std::string outHas;  // empty: anything
  std::string errHas;
  std::string outLacks = {};  // empty: no check
};

// Each command line is a case of its own, so the test program's shards share them out.
const CommandCase kCommandCases[] = {
    // The tree itself: usage without a command, help in its two forms, unknown input.
    {{}, 0, "Subcommands:", ""},
    {{"help"}, 0, "gen-cert", ""},
    {{"help", "build"}, 0, "--in-proxy-port", ""},
    {{"help", "nope"}, 1, "", "unknown help topic \"nope\""},
    {{"build", "--help"}, 0, "--fragment-size TEXT=2-4", ""},
    {{"nope"}, 1, "", "FATAL"},
    {{"build", "--no-such-flag", "-c", "engine.json"}, 1, "", "--no-such-flag"},
    // build.
    {{"build", "-c", "engine.json"}, 0, "\"engine-password-4713\"", ""},
    {{"build", "-c", "engine.json", "--in-proxy-port", "7777"}, 0, "\"listen_port\": 7777", ""},
    // A core-settings file replaces the flags wholly.
    {{"build", "-c", "engine.json", "--in-proxy-port", "7777", "-d", "full.json"},
     0,
     "\"listen_port\": 5555",
     "",
     "7777"},
    {{"build"}, 1, "", "--config is required"},
    {{"build", "-c", "missing.json"}, 1, "", "missing.json"},
    {{"build", "-c", "engine.json", "--in-proxy-port", "70000"}, 1, "", "--in-proxy-port"},
    {{"build", "-c", "empty.yaml", "-d", "legacy.json"}, 1, "", "no outbounds found"},
    {{"build", "-c", "engine.json", "-d", "missing-settings.json"}, 1, "", "missing-settings.json"},
    {{"build", "-c", "engine.json", "-d", "broken.json"}, 1, "", "not valid JSON"},
    {{"build", "-c", "engine.json", "-o", "out/built.json"},
     0,
     "result successfully written to  /",
     ""},
    // parse.
    {{"parse", "clash.yaml"}, 0, "\"HK ss\"", ""},
    {{"parse"}, 1, "", "path is required"},
    {{"parse", "clash.yaml", "engine.json"}, 1, "", "engine.json"},
    {{"parse", "missing.yaml"}, 1, "", "missing.yaml"},
    {{"parse", "empty.yaml"}, 1, "", "no outbounds found"},
    // gen.
    {{"gen", "engine.json"}, 0, "", ""},
    {{"gen"}, 1, "", "missing the profile configuration path"},
    {{"gen", "missing.json"}, 1, "", "missing.json"},
    // warp: the refusal on both streams.
    {{"warp"},
     1,
     "out=<nil> Error! WARP generation is disabled in this buildError! WARP",
     "WARP generation is disabled in this build"},
    {{"warp", "extra"}, 1, "", "extra"},
    // gen-cert.
    {{"gen-cert"}, 0, "", ""},
    {{"gen-cert", "ignored"}, 0, "", ""},
    // The working directory: a missing one is made, one that cannot be made is fatal.
    {{"-D", "work/dir", "parse", "clash.yaml"}, 0, "\"US trojan\"", ""},
    {{"parse", "clash.yaml", "--directory", "work/dir"}, 0, "\"US trojan\"", ""},
    {{"-D", "engine.json/below", "gen-cert"}, 1, "", "FATAL"},
    {{"--disable-color", "parse", "clash.yaml"}, 0, "\"HK ss\"", ""},
};

class CorecliCommandLines : public ::testing::TestWithParam<CommandCase> {};

TEST_P(CorecliCommandLines, ExitStatusAndOutput) {
  const CommandCase& c = GetParam();
  CommandDir dir;
  dir.write("engine.json", kEngineProfile);
  dir.write("clash.yaml", kClashProfile);
  dir.write("work/dir/clash.yaml", kClashProfile);
  dir.write("empty.yaml", "proxies: []\n");
  dir.write("legacy.json", kLegacySettings);
  dir.write("broken.json", "{not json");
  dir.write("full.json", R"({"execute-config-as-is": true, "mixed-port": 5555})");
  auto r = corecli(dir, c.args);
  std::string label = joined(c.args);
  EXPECT_EQ(r.exitStatus, c.status) << label << "\nstdout: " << r.out << "\nstderr: " << r.err;
  EXPECT_NE(r.out.find(c.outHas), std::string::npos) << label << "\nstdout: " << r.out;
  EXPECT_NE(r.err.find(c.errHas), std::string::npos) << label << "\nstderr: " << r.err;
  if (!c.outLacks.empty()) {
    EXPECT_EQ(r.out.find(c.outLacks), std::string::npos) << label << "\nstdout: " << r.out;
  }
  // No command writes a server's credentials to standard error (the log).
  for (const char* secret : {"ss-password-4711", "trojan-password-4712", "engine-password-4713"}) {
    EXPECT_EQ(r.err.find(secret), std::string::npos) << label << " logged " << secret;
  }
}
INSTANTIATE_TEST_SUITE_P(CorecliCommands, CorecliCommandLines, ::testing::ValuesIn(kCommandCases));

// A profile's name on the command line is outside text: the error naming it is one line on standard
// error, whatever the name holds.
TEST(CorecliCommands, ErrorsQuotingANameEscapeItsControlCharacters) {
  CommandDir dir;
  for (const auto& hostile : base::testing::hostileLogTexts()) {
    SCOPED_TRACE(hostile.what);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"build", "-c", hostile.text + ".json"},
          std::vector<std::string>{"parse", hostile.text + ".yaml"}}) {
      auto r = corecli(dir, args);
      EXPECT_EQ(r.exitStatus, 1) << r.err;
      EXPECT_EQ(base::testing::rawControlIn(r.err), "") << r.err;
      EXPECT_EQ(base::testing::rawControlIn(r.out), "") << r.out;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
  }
}

// The configuration text, decoded and checked the way the engine would start it. The converter's
// progress lines ("Convert using ...") come before the document on standard output.
engine::option::Options checkedConfiguration(const std::string& output) {
  size_t start = output.rfind("\n{", output.size());
  std::string text =
      output.rfind("{", 0) == 0 || start == std::string::npos ? output : output.substr(start + 1);
  auto decoded = engine::option::decodeOptions(text);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().path + ": " + decoded.error().message);
  if (!decoded) return {};
  auto checked = engine::option::checkOptions(*decoded);
  EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
  return *decoded;
}

std::set<std::string> tagsOf(const engine::option::Options& options) {
  std::set<std::string> tags;
  for (const auto& o : options.outbounds) tags.insert(o.tag);
  return tags;
}

TEST(CorecliCommands, BuildAndParseTurnAClashSubscriptionIntoACheckedConfiguration) {
  CommandDir dir;
  dir.write("profile.yaml", kClashProfile);
  dir.write("settings.json", kLegacySettings);

  auto built = corecli(dir, {"build", "-c", "profile.yaml", "-d", "settings.json"});
  ASSERT_EQ(built.exitStatus, 0) << built.err;
  auto legacy = checkedConfiguration(built.out);
  auto tags = tagsOf(legacy);
  EXPECT_TRUE(tags.count("HK ss")) << built.out;
  EXPECT_TRUE(tags.count("US trojan")) << built.out;
  // The legacy builder adds its reserved groups and the local mixed inbound of the settings.
  EXPECT_TRUE(tags.count("select")) << built.out;
  EXPECT_FALSE(legacy.inbounds.empty());

  auto parsed = corecli(dir, {"parse", "profile.yaml"});
  ASSERT_EQ(parsed.exitStatus, 0) << parsed.err;
  auto converted = checkedConfiguration(parsed.out);
  EXPECT_EQ(tagsOf(converted), (std::set<std::string>{"HK ss", "US trojan"})) << parsed.out;
}

TEST(CorecliCommands, OutputFileHoldsTheResultForItsOwnerOnly) {
  CommandDir dir;
  dir.write("profile.yaml", kClashProfile);
  dir.write("settings.json", kLegacySettings);
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const Case cases[] = {
      {{"build", "-c", "profile.yaml", "-d", "settings.json", "-o", "built.json"}, "built.json"},
      {{"parse", "profile.yaml", "--output", "sub/parsed.json"}, "sub/parsed.json"},
  };
  for (const auto& c : cases) {
    auto r = corecli(dir, c.args);
    ASSERT_EQ(r.exitStatus, 0) << joined(c.args) << "\n" << r.err;
    fs::path target = fs::canonical(dir.path()) / c.file;
    EXPECT_NE(r.out.find("\nresult successfully written to  " + target.string() + "\n"),
              std::string::npos)
        << r.out;
    checkedConfiguration(dir.read(c.file));
    EXPECT_EQ(modeOf(target), 0600u) << c.file;
  }
}

TEST(CorecliCommands, DirectoryFlagCreatesTheDirectoryAndResolvesPathsInsideIt) {
  CommandDir dir;
  dir.write("work/profile.yaml", kClashProfile);
  dir.write("work/settings.json", kLegacySettings);
  auto r = corecli(dir, {"-D", "work/new/..", "build", "-c", "profile.yaml", "-d", "settings.json",
                         "-o", "out.json"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "work/out.json"));

  r = corecli(dir, {"-D", "fresh/nested", "gen-cert"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(modeOf(dir.path() / "fresh/nested"), 0755u);
  EXPECT_TRUE(fs::exists(dir.path() / "fresh/nested/data/cert/server-cert.pem"));
}

struct CertificateFiles {
  std::string cert;
  std::string key;
};

// Checks one pair with OpenSSL: the certificate parses, is self-signed by the key it names, has
// the expected names, serial, validity and extensions; the key is a PKCS #1 RSA PEM block.
void verifyPair(const CertificateFiles& pair) {
  EXPECT_EQ(pair.key.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u) << pair.key;
  EXPECT_EQ(pair.cert.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u) << pair.cert;

  BIO* certBio = BIO_new_mem_buf(pair.cert.data(), static_cast<int>(pair.cert.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  BIO_free(certBio);
  ASSERT_NE(cert, nullptr);
  BIO* keyBio = BIO_new_mem_buf(pair.key.data(), static_cast<int>(pair.key.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  BIO_free(keyBio);
  ASSERT_NE(key, nullptr);

  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  EXPECT_EQ(X509_check_private_key(cert, key), 1);
  EXPECT_EQ(X509_verify(cert, key), 1);  // signed with its own key

  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(cert), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Tarnwick, Inc./CN=internal");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert), X509_get_issuer_name(cert)), 0);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(cert)), 1);
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert)),
            1);
  EXPECT_EQ(days, 365);
  EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(cert)), 0);

  EXPECT_NE(X509_get_extension_flags(cert) & EXFLAG_CA, 0u);  // basic constraints: CA
  EXPECT_EQ(X509_get_key_usage(cert),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert),
            static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));

  EVP_PKEY_free(key);
  X509_free(cert);
}

TEST(CorecliCommands, GenCertMakesTwoPairsAndKeepsWholePairs) {
  CommandDir dir;
  auto read = [&](const std::string& name) {
    return CertificateFiles{dir.read("data/cert/" + name + "-cert.pem"),
                            dir.read("data/cert/" + name + "-key.pem")};
  };
  auto r = corecli(dir, {"gen-cert"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const CertificateFiles server = read("server");
  const CertificateFiles client = read("client");
  verifyPair(server);
  verifyPair(client);
  EXPECT_NE(server.key, client.key);
  for (const char* name : {"server", "client"}) {
    EXPECT_EQ(modeOf(dir.path() / "data/cert" / (std::string(name) + "-key.pem")), 0600u) << name;
    EXPECT_EQ(modeOf(dir.path() / "data/cert" / (std::string(name) + "-cert.pem")), 0644u) << name;
  }
  // Keys live in an owner-only directory.
  EXPECT_EQ(modeOf(dir.path() / "data/cert"), 0700u);

  // A second run keeps both pairs.
  r = corecli(dir, {"gen-cert"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(read("server").key, server.key);
  EXPECT_EQ(read("client").cert, client.cert);

  // With one file of a pair gone, that pair is made again, both files new; the other stays.
  fs::remove(dir.path() / "data/cert/client-key.pem");
  r = corecli(dir, {"gen-cert"});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  const CertificateFiles renewed = read("client");
  verifyPair(renewed);
  EXPECT_NE(renewed.cert, client.cert);
  EXPECT_EQ(read("server").cert, server.cert);
  EXPECT_EQ(read("server").key, server.key);
}

TEST(CorecliCommands, GenCertFailsWhenTheCertificateDirectoryCannotBeMade) {
  CommandDir dir;
  dir.write("data", "a file where the directory belongs");
  auto r = corecli(dir, {"gen-cert"});
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("data/cert"), std::string::npos) << r.err;
}

}  // namespace
