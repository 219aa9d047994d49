#include "app/features/profile/data/profile_content_check.h"

#include <cctype>
#include <fstream>
#include <nlohmann/json.hpp>
#include <iterator>
#include <stdexcept>
#include <string_view>

#include "base/json_comments.h"

namespace app::features::profile {
namespace {

namespace fs = std::filesystem;

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The first character of `in` that is neither white space nor inside a comment ("//" or "#" to
// the end of the line, "/*" to "*/"), or EOF; `in` is left just after it.
int firstSignificant(std::istream& in) {
  for (int c = in.get(); c != EOF; c = in.get()) {
    if (isBlank(static_cast<char>(c))) continue;
    if (c == '#' || (c == '/' && in.peek() == '/')) {
      std::string rest;
      std::getline(in, rest);
      continue;
    }
    if (c == '/' && in.peek() == '*') {
      in.get();
      for (int prev = 0, d = in.get(); d != EOF; prev = d, d = in.get()) {
        if (prev == '*' && d == '/') break;
      }
      continue;
    }
    return c;
  }
  return EOF;
}

// Accepts any value: only whether the text holds one is asked.
struct AnyJson : nlohmann::json_sax<nlohmann::json> {
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

// As the core reads a JSON profile: its comments skipped, the first value read and whatever
// follows it ignored.
bool isJsonDocument(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string stripped = base::stripJsonComments(text);
  AnyJson sax;
  return nlohmann::json::sax_parse(stripped, &sax, nlohmann::json::input_format_t::json,
                                   /*strict=*/false);
}

// A line that opens the top-level "proxies" or "proxy-providers" key: `proxies:`, optionally
// quoted. A subscription whose servers are only in providers is Clash YAML too: the core says why
// it cannot use it.
bool opensProxiesKey(std::string_view line) {
  for (std::string_view key : {"proxies", "\"proxies\"", "'proxies'", "proxy-providers",
                               "\"proxy-providers\"", "'proxy-providers'"}) {
    if (!line.starts_with(key)) continue;
    std::string_view rest = line.substr(key.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.starts_with(':')) return true;
  }
  return false;
}

bool isClashYaml(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (opensProxiesKey(line)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> notAProfileReason(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the downloaded subscription: " + file.string());
  const int first = firstSignificant(in);
  in.close();
  if (first == EOF) return "an empty body";
  if ((first == '{' || first == '[') && isJsonDocument(file)) return std::nullopt;
  if (isClashYaml(file)) return std::nullopt;
  if (first == '<') return "an HTML page";
  if (first == '{' || first == '[') return "JSON that does not parse";
  return "text that is neither JSON nor Clash YAML";
}

}  // namespace app::features::profile
