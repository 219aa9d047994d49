// engine/option/FORMAT.md against the configuration model: every member its table lists decodes
// (placed, with a null value, where the row says, in an otherwise empty document), every member
// it marks "runs" is used by at least one test, test helper or test fixture of the repository
// (its key, in quotes, appears there), the members it marks "accepted" are the engine's table of
// accepted members (with the same reasons) and are taken out where the row places them, every
// "refused" row says what running without the member would change, and every kind it lists as
// not decoded is refused naming its type.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/test_paths.h"
#include "engine/option/accepted.h"
#include "engine/option/check.h"
#include "engine/option/codec.h"

namespace engine::option {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

const std::string kThisFile = "engine/option/format_table_test.cpp";

std::string readText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::string cell;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '|') {
      const auto b = cell.find_first_not_of(' '), e = cell.find_last_not_of(' ');
      out.push_back(b == std::string::npos ? "" : cell.substr(b, e - b + 1));
      cell.clear();
    } else {
      cell += line[i];
    }
  }
  return out;
}

struct Row {
  int line = 0;
  std::string where, member, status, why;
};

// The member rows (where | member | status | why) and the kinds listed as not decoded
// (section | type | why), told apart by the header row of their table.
struct Table {
  std::vector<Row> members;
  std::vector<Row> undecodedKinds;  // where = section, member = type
};

Table readTable() {
  Table t;
  std::ifstream in(base::testing::sourceDir() + "/engine/option/FORMAT.md");
  std::string line;
  std::vector<Row>* into = nullptr;
  for (int n = 1; std::getline(in, line); ++n) {
    if (!line.starts_with("|")) {
      into = nullptr;
      continue;
    }
    const auto c = cells(line);
    if (c.size() < 3) continue;
    if (c[0] == "where") {
      into = &t.members;
      continue;
    }
    if (c[0] == "section") {
      into = &t.undecodedKinds;
      continue;
    }
    if (into == nullptr || c[0].starts_with("---")) continue;
    into->push_back({n, c[0], c[1], into == &t.members ? c[2] : "",
                     into == &t.members && c.size() > 3 ? c[3] : ""});
  }
  return t;
}

// `member` ("a.b", "list[].c") as nested objects around a null leaf, placed into `at`.
void place(Json& at, const std::string& member) {
  const auto dot = member.find('.');
  std::string head = member.substr(0, dot);
  const bool list = head.ends_with("[]");
  if (list) head.resize(head.size() - 2);
  if (dot == std::string::npos) {
    at[head] = nullptr;
    return;
  }
  Json inner = Json::object();
  place(inner, member.substr(dot + 1));
  at[head] = list ? Json::array({inner}) : inner;
}

// The document holding `member` where a row says: a kind ("outbound direct"), a shared record
// ("dial", "tls", ...) or a section ("route rule", "dns", ...).
std::optional<Json> documentFor(const std::string& where, const std::string& member) {
  Json entry = Json::object();
  place(entry, member);
  const auto space = where.find(' ');
  const std::string first = where.substr(0, space);
  const std::string type = space == std::string::npos ? "" : where.substr(space + 1);
  const auto typed = [&](Json e) {
    Json out = {{"type", type}};
    out.update(e);
    return out;
  };
  const auto wrapped = [](const char* key, Json e, Json base) {
    base[key] = std::move(e);
    return base;
  };
  const Json vless = {{"type", "vless"}, {"tag", "v"}};
  if (first == "outbound") return Json{{"outbounds", {typed(entry)}}};
  if (first == "inbound") return Json{{"inbounds", {typed(entry)}}};
  if (first == "endpoint") return Json{{"endpoints", {typed(entry)}}};
  if (first == "transport") return Json{{"outbounds", {wrapped("transport", typed(entry), vless)}}};
  if (where.starts_with("dns server ")) {
    const std::string kind = where.substr(11);
    Json server = kind == "legacy" ? Json::object() : Json{{"type", kind}};
    server.update(entry);
    return Json{{"dns", {{"servers", {server}}}}};
  }
  if (where == "dial") return Json{{"outbounds", {wrapped("type", "direct", entry)}}};
  if (where == "listen") return Json{{"inbounds", {wrapped("type", "mixed", entry)}}};
  if (where == "tls") return Json{{"outbounds", {wrapped("tls", entry, vless)}}};
  if (where == "tls inbound")
    return Json{{"inbounds", {wrapped("tls", entry, {{"type", "http"}})}}};
  if (where == "multiplex") return Json{{"outbounds", {wrapped("multiplex", entry, vless)}}};
  if (where == "route") return Json{{"route", entry}};
  // Rules: "logical" places the member in a rule of that type.
  const bool logical = where.ends_with(" logical");
  Json rule = logical ? Json{{"type", "logical"}} : Json::object();
  rule.update(entry);
  if (where.starts_with("route rule")) return Json{{"route", {{"rules", {rule}}}}};
  if (where.starts_with("dns rule")) return Json{{"dns", {{"rules", {rule}}}}};
  if (where.starts_with("headless rule"))
    return Json{{"route", {{"rule_set", {{{"type", "inline"}, {"tag", "s"}, {"rules", {rule}}}}}}}};
  if (where.starts_with("rule set ")) {
    Json set = {{"type", where.substr(9)}};
    set.update(entry);
    return Json{{"route", {{"rule_set", {set}}}}};
  }
  if (where == "dns") return Json{{"dns", entry}};
  if (where == "log" || where == "ntp" || where == "experimental") return Json{{where, entry}};
  if (where == "top level") return entry;
  return std::nullopt;
}

// The text of the repository's tests, test helpers and test fixtures (this file left out).
std::string testTexts() {
  std::string out;
  const fs::path root = base::testing::sourceDir();
  for (const char* top : {"engine", "tarnwick-core", "tests", "corecli"}) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root / top, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file()) continue;
      const std::string rel = fs::relative(it->path(), root).string();
      const bool test = rel.ends_with("_test.cpp") || rel.find("/testdata/") != std::string::npos ||
                        rel.find("/testing/") != std::string::npos;
      if (test && rel != kThisFile) out += readText(it->path());
    }
  }
  return out;
}

TEST(FormatTable, EveryListedMemberDecodesAndEveryRunningOneIsTested) {
  const Table table = readTable();
  ASSERT_FALSE(table.members.empty()) << "engine/option/FORMAT.md has no member table";
  const std::string tests = testTexts();
  for (const auto& row : table.members) {
    SCOPED_TRACE("FORMAT.md:" + std::to_string(row.line) + " " + row.where + " " + row.member);
    EXPECT_TRUE(row.status == "runs" || row.status == "refused" || row.status == "accepted" ||
                row.status == "ignored" || row.status == "never matches")
        << row.status;
    // A refusal is kept for what leaving the member out would change: its row says what.
    if (row.status == "refused") {
      EXPECT_TRUE(row.why.find("without it") != std::string::npos ||
                  row.why.find("without them") != std::string::npos)
          << "a refused row says what would change without the member: " << row.why;
    }
    const auto document = documentFor(row.where, row.member);
    ASSERT_TRUE(document) << "no document for " << row.where;
    const auto decoded = decodeOptionsJson(*document);
    EXPECT_TRUE(decoded) << document->dump() << ": " << decoded.error().message;
    if (row.status != "runs") continue;
    const auto dot = row.member.find_last_of('.');
    std::string key = dot == std::string::npos ? row.member : row.member.substr(dot + 1);
    if (key.ends_with("[]")) key.resize(key.size() - 2);
    EXPECT_NE(tests.find("\"" + key + "\""), std::string::npos) << "no test uses \"" << key << "\"";
  }
}

// The "accepted" rows are the engine's table, reason for reason, and each is taken out (with its
// warning) where its row places it.
TEST(FormatTable, AcceptedRowsAreTheEnginesAcceptedMembers) {
  const Table table = readTable();
  std::map<std::pair<std::string, std::string>, std::string> rows, code;
  for (const auto& row : table.members)
    if (row.status == "accepted") rows[{row.where, row.member}] = row.why;
  for (const auto& a : acceptedMembers())
    code[{std::string(a.where), std::string(a.member)}] = std::string(a.reason);
  EXPECT_EQ(rows, code);
  for (const auto& [at, why] : rows) {
    SCOPED_TRACE(at.first + " " + at.second);
    auto document = documentFor(at.first, at.second);
    ASSERT_TRUE(document);
    const auto warnings = dropAcceptedMembers(*document);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(why), std::string::npos) << warnings[0];
  }
}

TEST(FormatTable, KindsTheModelDoesNotDecodeAreRefusedNamingTheirType) {
  const Table table = readTable();
  const std::map<std::string, std::string> lists = {{"inbound", "inbounds"},
                                                    {"outbound", "outbounds"},
                                                    {"endpoint", "endpoints"},
                                                    {"dns server", "servers"},
                                                    {"service", "services"}};
  for (const auto& row : table.undecodedKinds) {
    SCOPED_TRACE("FORMAT.md:" + std::to_string(row.line) + " " + row.where + " " + row.member);
    const auto list = lists.find(row.where);
    ASSERT_NE(list, lists.end()) << "unknown section " << row.where;
    Json entry = {{"type", row.member}, {"tag", "x"}};
    Json document = {{list->second, {entry}}};
    if (row.where == "dns server") document = {{"dns", document}};
    const auto decoded = decodeOptionsJson(document);
    if (decoded) {
      // Decoded, then the check refuses the kind (services have no decoded kinds).
      const auto checked = checkOptions(*decoded);
      ASSERT_FALSE(checked) << document.dump();
      EXPECT_NE(checked.error().message.find("\"" + row.member + "\""), std::string::npos)
          << checked.error().message;
    } else {
      EXPECT_NE(decoded.error().message.find("\"" + row.member + "\""), std::string::npos)
          << decoded.error().message;
    }
  }
}

}  // namespace
}  // namespace engine::option
