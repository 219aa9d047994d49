// The core options in force and the operations that turn profiles into engine configurations.
#include "tarnwick-core/config/profile_api.h"
#include "tarnwick-core/config/profile_content.h"
#include "tarnwick-core/db/app_settings.h"
#include "tarnwick-core/hcommon/bounded_read.h"
#include "tarnwick-core/viruz/api_secret.h"
#include "tarnwick-core/viruz/core.h"
#include "tarnwick-core/viruz/core_guard.h"
#include "tarnwick-core/hcommon/atomic_file.h"

namespace tarnwick::viruz {
namespace {

// A request that names neither content nor a file: said as it is rather than as a failed open.
constexpr const char* kEmptyProfile = "the profile is empty: no content and no file to read";

}  // namespace

hcommon::Status Core::confineProfileApi(EngineOptions& configuration,
                                        const CoreOptionsValue* options,
                                        std::vector<std::string>* notes) {
  auto& experimental = configuration.experimental;
  if (!experimental || !experimental->clashApi ||
      !config::ProfileApiIsOpen(*experimental->clashApi)) {
    return {};
  }
  std::string directory;
  {
    std::lock_guard lock(setupMu_);
    directory = workingDir_.empty() ? std::string(".") : workingDir_;
  }
  bool kept = false;
  auto secret = ApiSecretFor(options ? options->ApiSecret() : std::string(), directory, kept);
  if (!secret) return std::unexpected(hcommon::wrap("the profile's API", secret.error()));
  const std::string asked = experimental->clashApi->externalController;
  config::ConfineProfileApi(*experimental->clashApi, *secret);
  std::string notice = "the profile's API at \"" + asked + "\" is served at " +
                       experimental->clashApi->externalController + " with " +
                       (kept ? "the secret kept in " + std::string(kKeptApiSecretFile)
                             : std::string("the secret of the options"));
  Log(LogLevel::WARNING, LogType::CORE, notice);
  if (notes) notes->push_back(std::move(notice));
  return {};
}

Answer<CoreInfoResponse> Core::ChangeCoreSettings(const ChangeCoreSettingsRequest& request) {
  // After the stored settings, which it replaces in the table too.
  awaitStoredSettings();
  return changeCoreSettings(request, false);
}

Answer<CoreInfoResponse> Core::changeCoreSettings(const ChangeCoreSettingsRequest& request,
                                                  bool keepGiven, bool store) {
  // Built aside and installed whole, so a reader sees the old or the new options, never a mix.
  std::shared_ptr<CoreOptionsValue> options = deps_.builder->DefaultCoreOptions();
  auto install = [&] {
    std::lock_guard lock(optionsMu_);
    if (!(keepGiven && optionsGiven_)) currentOptions_ = options;
  };
  if (request.core_settings_json.empty()) {
    install();
    return {CoreInfoResponse{}, std::nullopt};
  }
  if (store) {
    if (auto table = db::GetTable<db::AppSettings>(tableOptions())) {
      (void)table->UpdateInsert({{db::kCoreSettingsJson, request.core_settings_json}});
    }
  }
  hcommon::Status read = deps_.builder->ReadDocument(*options, request.core_settings_json);
  install();
  if (!read) return {std::nullopt, read.error()};
  return {CoreInfoResponse{}, std::nullopt};
}

hcommon::Result<EngineOptions> Core::BuildConfig(const StartRequest& request,
                                                 std::vector<config::LeftOutServer>* leftOut,
                                                 bool takeBuilt, std::vector<std::string>* notes) {
  Log(LogLevel::DEBUG, LogType::CORE, "Building Config...");
  if (request.built) {
    // Built in this process: the full-configuration path without a decode of a text. A model no
    // one else holds is moved: a copy of 100,000 servers would only double the start's memory.
    Log(LogLevel::DEBUG, LogType::CORE, "Parsing Config... ");
    EngineOptions built = takeBuilt && request.built.use_count() == 1
                              ? std::move(*request.built)
                              : EngineOptions(*request.built);
    std::shared_ptr<const CoreOptionsValue> options = currentOptions();
    if (auto st = deps_.builder->PrepareBuiltConfig(built, options.get()); !st) {
      return std::unexpected(st.error());
    }
    Log(LogLevel::DEBUG, LogType::CORE, "Parsed");
    return built;
  }
  // The request's content is read in place: a large profile is not copied on the way.
  std::string fromFile;
  const std::string* text = &request.config_content;
  if (text->empty() && request.config_path.empty()) return hcommon::fail(kEmptyProfile);
  if (text->empty()) {
    auto read = hcommon::ReadWholeFile(request.config_path);
    if (!read) return std::unexpected(read.error());
    fromFile = std::move(*read);
    text = &fromFile;
    if (leftOut) *leftOut = config::ReadImportLeftOut(request.config_path, fromFile);
  }
  const std::string& content = *text;
  Log(LogLevel::DEBUG, LogType::CORE, "Parsing Config... ");
  std::shared_ptr<const CoreOptionsValue> options = currentOptions();
  bool full = request.enable_raw_config || (options && options->ExecuteConfigAsIs());
  hcommon::Result<EngineOptions> built;
  if (full) {
    built = deps_.builder->ParseOfficialRuntimeOptions(content, options.get());
    if (built) {
      if (auto st = confineProfileApi(*built, options.get(), notes); !st) {
        return std::unexpected(st.error());
      }
    }
  } else {
    std::shared_ptr<const CoreOptionsValue> legacy =
        options ? options : deps_.builder->DefaultCoreOptions();
    built = deps_.builder->ConvertLegacyContentToRuntimeOptions(content, *legacy);
  }
  Log(LogLevel::DEBUG, LogType::CORE, "Parsed");
  return built;
}

Answer<ParseResponse> Core::Parse(const ParseRequest& request) {
  return guard<Answer<ParseResponse>>(
      "parse",
      [&]() -> Answer<ParseResponse> {
        std::string content = request.content;
        if (content.empty() && request.temp_path.empty() && request.config_path.empty()) {
          return {std::nullopt, Error{kEmptyProfile}};
        }
        if (content.empty()) {
          auto read = hcommon::ReadWholeFile(!request.temp_path.empty() ? request.temp_path
                                                                        : request.config_path);
          if (!read) return {std::nullopt, read.error()};
          content = std::move(*read);
        }
        auto failedWith = [](const Error& e) -> Answer<ParseResponse> {
          ParseResponse r;
          r.response_code = hcommon::ResponseCode::FAILED;
          r.message = e.message;
          return {r, e};
        };
        std::shared_ptr<const CoreOptionsValue> options = currentOptions();
        std::string text;
        std::vector<config::LeftOutServer> leftOut;
        if (options && options->ExecuteConfigAsIs()) {
          auto checked = deps_.builder->ParseOfficialRuntimeOptions(content, options.get());
          if (!checked && config::IsClashSubscription(content)) {
            // A Clash subscription is no engine configuration yet: its proxies are converted into
            // one, which is checked as any profile is and kept instead of the subscription.
            auto converted = deps_.builder->ParseConfigContent(content, options.get(), leftOut);
            if (!converted) {
              return failedWith(hcommon::wrap("convert Clash subscription", converted.error()));
            }
            content = std::move(*converted);
            checked = deps_.builder->ParseOfficialRuntimeOptions(content, options.get());
          }
          if (!checked) return failedWith(hcommon::wrap("decode config", checked.error()));
          text = std::move(content);
        } else {
          auto converted = deps_.builder->ParseConfigContent(content, options.get(), leftOut);
          if (!converted) return failedWith(converted.error());
          text = std::move(*converted);
        }
        if (!request.config_path.empty()) {
          // A profile's configuration holds its servers' credentials: owner-only, atomic.
          if (auto st = hcommon::WriteFileAtomic(request.config_path, text, 0600); !st) {
            return failedWith(st.error());
          }
          // The servers the conversion left out stay known to the starts of this configuration.
          // The note holds its configuration's hash, so one not replaced misleads no start.
          if (auto st = config::WriteImportLeftOut(request.config_path, text, leftOut); !st) {
            Log(LogLevel::WARNING, LogType::CONFIG, st.error().message);
          }
        }
        ParseResponse ok;
        ok.content = std::move(text);
        return {ok, std::nullopt};
      },
      [&](const Error& fault) -> Answer<ParseResponse> {
        Log(LogLevel::FATAL, LogType::CONFIG, fault.message);
        return {std::nullopt, fault};
      });
}

Answer<GenerateConfigResponse> Core::GenerateConfig(const GenerateConfigRequest& request) {
  return guard<Answer<GenerateConfigResponse>>(
      "generateConfig",
      [&]() -> Answer<GenerateConfigResponse> {
        awaitStoredSettings();
        std::shared_ptr<const CoreOptionsValue> current;
        {
          std::lock_guard lock(optionsMu_);
          if (!currentOptions_) currentOptions_ = deps_.builder->DefaultCoreOptions();
          current = currentOptions_;
        }
        std::shared_ptr<CoreOptionsValue> options = current->Clone();
        auto content = hcommon::ReadWholeFile(request.path);
        if (!content) return {std::nullopt, content.error()};
        hcommon::Result<EngineOptions> built =
            options->ExecuteConfigAsIs()
                ? deps_.builder->ParseOfficialRuntimeOptions(*content, options.get())
                : deps_.builder->ConvertLegacyContentToRuntimeOptions(*content, *options);
        if (!built) return {std::nullopt, built.error()};
        auto text = deps_.builder->ToJson(*built);
        if (!text) return {std::nullopt, text.error()};
        return {GenerateConfigResponse{std::move(*text)}, std::nullopt};
      },
      [&](const Error& fault) -> Answer<GenerateConfigResponse> {
        Log(LogLevel::FATAL, LogType::CONFIG, fault.message);
        return {std::nullopt, fault};
      });
}

}  // namespace tarnwick::viruz
