/*
 * Drives the editor model as a view would, with a virtual clock in place of real waiting. The
 * fixture records reports, scroll offsets and rebuilds from the model's callbacks, and the tests
 * compare these with `rows()` and `data()` after each action. Edits take effect at once, while
 * reports, text parsing, searches and scrolling need the clock to be advanced. The free functions
 * for menus, field values and text layouts are checked directly, as are the built-in templates.
 */
#include "app/features/profile/model/json_editor_model.h"

#include <gtest/gtest.h>

#include <regex>

#include "toolkit/async/virtual_clock.h"

namespace app::features::profile::details {
namespace {

using namespace std::chrono_literals;

const Path kRoot{std::string("config")};
// Builds a path below the root. Indices are passed as `std::size_t` so that they pick the index
// alternative of the variant rather than the key.
Path at(std::initializer_list<PathElement> rest) {
  Path p = kRoot;
  p.insert(p.end(), rest);
  return p;
}

// Counting bytes: every draw differs from the last.
RandomBytes countingRandom() {
  // The counter is shared through a pointer, so copies of the returned function continue one
  // sequence instead of each starting again at 0.
  auto next = std::make_shared<unsigned char>(0);
  return [next](std::span<unsigned char> out) {
    for (auto& b : out) b = (*next)++;
  };
}

class EditorTest : public ::testing::Test {
 protected:
  // The callbacks write to members of the fixture, and the model holds a reference to its clock.
  // Each test keeps the model in a local variable, so the model is gone before the fixture is.
  std::unique_ptr<JsonEditorModel> open(const std::string& text) {
    auto m = std::make_unique<JsonEditorModel>(
        text, JsonEditorModel::Options{}, clock, [this](const Json& d) { reports.push_back(d); },
        countingRandom());
    m->onRebuild = [this] { ++rebuilds; };
    m->onScrollTo = [this](double y) { scrolls.push_back(y); };
    return m;
  }
  // One text per visible row: the key, then a space and the summary if there is one. Scalars and
  // expanded objects show the key alone.
  std::vector<std::string> keysOf(const JsonEditorModel& m) {
    std::vector<std::string> out;
    for (auto& r : m.rows()) out.push_back(r.key + (r.summary.empty() ? "" : " " + r.summary));
    return out;
  }

  tk::VirtualClock clock;
  std::vector<Json> reports;
  std::vector<double> scrolls;
  int rebuilds = 0;
};

TEST_F(EditorTest, OpensWithTheRootAndOutboundsExpandedAndSummarisesOutbounds) {
  auto vless = *EditorTemplates::templateNamed("vless");
  // The second outbound has neither type nor tag, so its summary has to fall back to the start of
  // its plain text.
  Json doc{{"outbounds", Json::array({vless, Json{{"tls", Json{{"enabled", true}}}}})}};
  auto m = open(doc.dump());
  EXPECT_EQ(keysOf(*m),
            (std::vector<std::string>{"config", "outbounds [2]", "0 {vless [vless-out]}",
                                      "1 { [{tls: {enabled: true...]}"}));
  auto rows = m->rows();
  EXPECT_FALSE(rows[0].keyEditable) << "the root stays config";
  EXPECT_TRUE(rows[2].parentIsArray);
  // 18 for the root and 18 for each of the two levels below it.
  EXPECT_EQ(rows[2].indent, 54);

  m->toggle(at({"outbounds", std::size_t(0)}));
  rows = m->rows();
  ASSERT_GT(rows.size(), 5u);
  EXPECT_EQ(rows[2].summary, "") << "an expanded object has no summary";
  EXPECT_EQ(rows[3].key, "type");
  EXPECT_EQ(rows[3].value, "vless");
  ASSERT_TRUE(rows[3].valueList);
  EXPECT_EQ(rows[3].valueList->front(), "vless") << "the type list has no empty entry";
  EXPECT_EQ(valueListHint(keyPath(at({"outbounds", std::size_t(0), "tls", "utls", "fingerprint"}))),
            "Select .tls.utls.fingerprint");

  m->collapseAll();
  ASSERT_EQ(m->rows().size(), 1u) << "the root collapses too";
  // The root object has no type and no tag either. `rfind` with position 0 tests for a prefix,
  // which leaves the cut-off rest of the summary open.
  EXPECT_EQ(m->rows()[0].summary.rfind("{ [{outbounds: ", 0), 0u);
  m->expandAll();
  // In order: the root, outbounds, element 0, the entries of vless, element 1, its tls and the
  // enabled flag. The sum holds as long as no entry of the vless template has children of its own.
  EXPECT_EQ(m->rows().size(), 1 + 1 + 1 + vless.size() + 1 + 1 + 1);
}

TEST_F(EditorTest, MenusFollowTheKeyPathAndKind) {
  using K = MenuRow::Kind;
  // Flattens a menu for comparison: "-" for a divider, "#" and the label for a heading, the bare
  // value for an item.
  auto values = [](const std::vector<MenuRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows) {
      out.push_back(r.kind == K::divider ? "-" : r.kind == K::heading ? "#" + r.label : r.value);
    }
    return out;
  };
  auto outbounds = values(optionsMenu("config.outbounds", NodeKind::array));
  EXPECT_EQ(outbounds.front(), "#Append");
  EXPECT_EQ(outbounds[1], "xray");
  // The heading is at 0, so the 13 templates fill positions 1 to 13.
  EXPECT_EQ(outbounds[13], "ssh");
  EXPECT_EQ(outbounds.back(), "-") << "the outbounds array cannot be deleted";

  // The dividers before, after and next to the tls snippets come from three snippet groups, of
  // which only the middle one matches this key path.
  EXPECT_EQ(values(optionsMenu("config.outbounds.tls", NodeKind::object)),
            (std::vector<std::string>{"#Insert", "-", "config.outbounds.tls___fragment",
                                      "config.outbounds.tls___utls", "-", "-", "string", "num",
                                      "bool", "map", "list", "-", "delete"}));
  // The same key path as the array above, but with kind object it means a single outbound, which
  // offers snippets instead of templates.
  auto outbound = values(optionsMenu("config.outbounds", NodeKind::object));
  EXPECT_EQ(std::count_if(outbound.begin(), outbound.end(),
                          [](auto& v) { return v.starts_with("config.outbounds___"); }),
            8);
  EXPECT_EQ(values(optionsMenu("config.outbounds.server", NodeKind::scalar)),
            (std::vector<std::string>{"-", "delete"}));
  EXPECT_EQ(
      values(optionsMenu("config.outbounds.local_address", NodeKind::array)),
      (std::vector<std::string>{"#Append", "string", "num", "bool", "map", "list", "-", "delete"}));
  // The root matches no snippet group and gets no heading, plain values or delete, which leaves
  // the dividers.
  auto root = values(optionsMenu("config", NodeKind::object));
  EXPECT_TRUE(std::all_of(root.begin(), root.end(), [](auto& v) { return v == "-"; }));
}

TEST_F(EditorTest, InsertAppendDeleteTemplatesAndSnippets) {
  auto m = open(R"({"outbounds":[]})");
  const Path outbounds = at({"outbounds"});
  m->choose(outbounds, "vless");
  m->choose(outbounds, "vless");
  m->choose(outbounds, "warp");
  // A reference to the live document, so the checks below see later edits without fetching it
  // again.
  const Json& d = m->data();
  ASSERT_EQ(d["outbounds"].size(), 3u);
  // Two uses of one template share the tag, but each gets a uuid of its own.
  EXPECT_EQ(d["outbounds"][0]["tag"], d["outbounds"][1]["tag"]);
  EXPECT_NE(d["outbounds"][0]["uuid"], d["outbounds"][1]["uuid"]);
  EXPECT_FALSE(d["outbounds"][2].contains("tag"));
  EXPECT_EQ(childSummary(d["outbounds"][2], false), "{custom [{type: custom, key: ...]}");

  // Editing the copy leaves the template alone for the next use.
  m->setValue(at({"outbounds", std::size_t(0), "server"}), "10.0.0.1");
  EXPECT_EQ((*EditorTemplates::templateNamed("vless"))["server"], "127.0.0.1");

  // Snippets replace an entry of the same key; "tls" and "reality" both write tls.
  const Path first = at({"outbounds", std::size_t(0)});
  m->choose(first, "config.outbounds___tls");
  m->choose(first, "config.outbounds___reality");
  EXPECT_TRUE(m->data()["outbounds"][0]["tls"].contains("reality"));
  // The second snippet replaced the whole tls object. A merge would have left the insecure entry
  // of the first one behind.
  EXPECT_FALSE(m->data()["outbounds"][0]["tls"].contains("insecure"));
  m->choose(at({"outbounds", std::size_t(0), "tls"}), "config.outbounds.tls___fragment");
  EXPECT_TRUE(m->data()["outbounds"][0]["tls"]["tls_fragment"]["enabled"].get<bool>());

  // Plain values: twice without a rename leaves one new key, in an array at the end.
  m->choose(first, "string");
  m->choose(first, "string");
  auto keys = m->data()["outbounds"][0];
  EXPECT_EQ(keys.count("new_key_added"), 1u);
  EXPECT_EQ(keys["new_key_added"], "");
  bool opensEditing = false;
  // The new key has a row here because `choose` expanded the outbound it was inserted into.
  for (auto& r : m->rows()) opensEditing |= r.key == "new_key_added" && r.startsEditing;
  EXPECT_TRUE(opensEditing);
  m->choose(at({"outbounds", std::size_t(0), "new_key_added"}), "delete");
  EXPECT_FALSE(m->data()["outbounds"][0].contains("new_key_added"));

  m->choose(outbounds, "delete");
  m->choose(kRoot, "delete");
  EXPECT_EQ(m->data()["outbounds"].size(), 3u) << "neither the root nor the outbounds go";
  m->choose(at({"outbounds", std::size_t(2)}), "delete");
  EXPECT_EQ(m->data()["outbounds"].size(), 2u);

  // One report per pause, a deep copy of the document.
  EXPECT_TRUE(reports.empty());
  // The clock has stood still through all the edits above, so the last restart of the timer makes
  // the single report due at 500 ms.
  clock.advance(499ms);
  EXPECT_TRUE(reports.empty());
  clock.advance(1ms);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], m->data());
}

TEST_F(EditorTest, TemplatesGetFreshCredentialsOfTheirForms) {
  // 16 bytes encode to 22 base64 characters and two padding signs, 32 bytes to 43 characters and
  // one.
  const std::regex base64_16("[A-Za-z0-9+/]{22}==");
  const std::regex base64_32("[A-Za-z0-9+/]{43}=");
  // The fixed 4 is the UUID version, and the group after it starts with 8, 9, a or b for the
  // variant.
  const std::regex uuidLower("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::regex uuidUpper("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  struct Case {
    const char* name;
    const char* pointer;
    std::regex form;
  };
  const Case cases[] = {
      {"trojan", "/password", base64_16},
      {"shadowsocks", "/password", base64_16},
      {"vless", "/uuid", uuidLower},
      {"vmess", "/uuid", uuidLower},
      {"wireguard", "/private_key", base64_32},
      {"wireguard", "/peer_public_key", base64_32},
      {"wireguard", "/pre_shared_key", base64_32},
      {"hysteria", "/obfs", std::regex("[a-z]{8}")},
      {"hysteria", "/auth_str", std::regex("[a-z]{8}")},
      {"hysteria2", "/obfs/password", std::regex("[a-z0-9_]{14}")},
      {"hysteria2", "/password", std::regex("[a-z_]{18}")},
      {"tuic", "/uuid", uuidUpper},
      {"tuic", "/password", std::regex("[a-z]{5}")},
      {"ssh", "/password", std::regex("[a-z]{5}")},
  };
  for (auto& c : cases) {
    const Json::json_pointer p(c.pointer);
    // The built-in value and two fresh ones are compared: the form must stay the same while the
    // fresh values differ from the template and from each other.
    auto builtIn = (*EditorTemplates::templateNamed(c.name))[p].get<std::string>();
    auto a = (*EditorTemplates::instantiate(c.name))[p].get<std::string>();
    auto b = (*EditorTemplates::instantiate(c.name))[p].get<std::string>();
    EXPECT_TRUE(std::regex_match(builtIn, c.form)) << c.name << c.pointer << " " << builtIn;
    EXPECT_TRUE(std::regex_match(a, c.form)) << c.name << c.pointer << " " << a;
    EXPECT_NE(a, builtIn) << c.name << c.pointer;
    EXPECT_NE(a, b) << c.name << c.pointer;
  }
  auto wg = *EditorTemplates::instantiate("wireguard");
  // Two keys drawn within one instance must differ as well, not just keys of separate instances.
  EXPECT_NE(wg["private_key"], wg["peer_public_key"]);
  EXPECT_EQ((*EditorTemplates::templateNamed("socks"))["version"], "5");
  EXPECT_EQ(EditorTemplates::templateNames().size(), 13u);
}

TEST_F(EditorTest, RenamesMoveTheEntryAndNeverOverwriteAnother) {
  auto m = open(R"({"outbounds":[{"type":"socks","tag":"a","server":"h"}]})");
  const Path type = at({"outbounds", std::size_t(0), "type"});
  m->openField(type, true);
  m->typeInField("tag");
  EXPECT_FALSE(m->leaveField()) << "renaming onto an existing key is refused";
  // Comparing the dumped text also checks the order of the entries, which a refused rename must
  // leave alone.
  EXPECT_EQ(m->data()["outbounds"][0].dump(), R"({"type":"socks","tag":"a","server":"h"})");

  m->openField(type, true);
  // The spaces around the name are trimmed before the rename, so the new key is "kind".
  m->typeInField(" kind ");
  EXPECT_TRUE(m->leaveField());
  EXPECT_EQ(m->data()["outbounds"][0].dump(), R"({"tag":"a","server":"h","kind":"socks"})");
  // Leaving a key unchanged moves its entry to the end; a key typed as 123 stays text.
  m->openField(at({"outbounds", std::size_t(0), "tag"}), true);
  EXPECT_TRUE(m->leaveField());
  m->openField(at({"outbounds", std::size_t(0), "server"}), true);
  m->typeInField("123");
  m->leaveField();
  // From tag, server, kind: leaving tag untouched gives server, kind, tag, and renaming server
  // then gives kind, tag, 123.
  EXPECT_EQ(m->data()["outbounds"][0].dump(), R"({"kind":"socks","tag":"a","123":"h"})");
  // The root keeps its name.
  m->openField(kRoot, true);
  m->typeInField("other");
  m->leaveField();
  EXPECT_TRUE(m->data().contains("outbounds"));
}

TEST_F(EditorTest, ValueFieldsConvertOnlyEditedText) {
  EXPECT_EQ(fieldValue("1080"), 1080);
  EXPECT_EQ(fieldValue(" 08a "), "08a");
  EXPECT_EQ(fieldValue("0x10"), 16);
  EXPECT_EQ(fieldValue("NaN"), "NaN");
  EXPECT_EQ(fieldValue("-2.5e1"), -25.0);
  // Too large for a finite number, so the text is kept as typed.
  EXPECT_EQ(fieldValue("1e999"), "1e999");
  // Leading zeros are read as a decimal integer, not as octal or text.
  EXPECT_EQ(fieldValue("00"), 0);

  auto m = open(R"({"outbounds":[{"type":"socks","version":"5","server_port":"x"}]})");
  const Path version = at({"outbounds", std::size_t(0), "version"});
  m->openField(version, false);
  EXPECT_TRUE(m->leaveField());
  EXPECT_EQ(m->data()["outbounds"][0]["version"], "5") << "an untouched field keeps its type";
  m->openField(version, false);
  // `typeInField` replaces the whole text each time, so the field reads "6" and then "5", not
  // "565".
  m->typeInField("6");
  m->typeInField("5");
  m->leaveField();
  EXPECT_EQ(m->data()["outbounds"][0]["version"], "5") << "typed back to the same text";

  const Path port = at({"outbounds", std::size_t(0), "server_port"});
  m->openField(port, false);
  m->typeInField("1080");
  // A rebuild (here a collapse) commits the open field first instead of dropping the text.
  m->collapseAll();
  EXPECT_FALSE(m->hasOpenField());
  EXPECT_EQ(m->data()["outbounds"][0]["server_port"], 1080);
  clock.advance(500ms);
  // The commit is the only edit, and a collapse by itself starts no report.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["outbounds"][0]["server_port"], 1080);
}

TEST_F(EditorTest, SearchFindsKeysAndTextsAndMovesRound) {
  auto vless = *EditorTemplates::templateNamed("vless");
  auto socks = *EditorTemplates::templateNamed("socks");
  // vless comes second, so a match has to open element 1 while element 0 stays collapsed.
  auto m = open(Json{{"outbounds", Json::array({socks, vless})}}.dump());
  m->setSearchText("VLESS");
  clock.advance(499ms);
  EXPECT_FALSE(m->resultCount());
  clock.advance(1ms);
  // The type "vless" and the tag "vless-out" match, both without regard to case.
  EXPECT_EQ(m->resultCount(), 2);
  EXPECT_EQ(m->matchedKeys(), (std::set<std::string>{"type", "tag"}));
  ASSERT_EQ(m->matchedPaths().size(), 2u);
  EXPECT_EQ(pathText(m->matchedPaths()[0]), "[config, outbounds, 1, type]");
  EXPECT_EQ(m->currentResult(), 0u);
  // The result's parents open; the scroll follows 150 ms later, three rows above the result.
  EXPECT_TRUE(m->isExpanded(at({"outbounds", std::size_t(1)})));
  clock.advance(150ms);
  ASSERT_EQ(scrolls.size(), 1u);
  // The visible rows are config, outbounds, 0, 1 and type, which puts the result in row 5.
  EXPECT_EQ(scrolls[0], 30.0 * 5 - 90);
  // Every key named type or tag is highlighted, matched or not.
  int highlighted = 0;
  for (auto& r : m->rows()) highlighted += r.highlighted;
  // The type and tag of the socks outbound would be highlighted too, but its element is collapsed
  // and they have no rows.
  EXPECT_EQ(highlighted, 2);

  m->searchAction(SearchActions::next);
  EXPECT_EQ(m->currentResult(), 1u);
  m->searchAction(SearchActions::next);
  // With two results, next from the last wraps to the first, and prev from there wraps back.
  EXPECT_EQ(m->currentResult(), 0u);
  m->searchAction(SearchActions::prev);
  EXPECT_EQ(m->currentResult(), 1u);

  m->setSearchText("nothing-here");
  clock.advance(500ms);
  // A search without matches counts 0, while clearing the search text below removes the count
  // altogether.
  EXPECT_EQ(m->resultCount(), 0);
  m->searchAction(SearchActions::next);
  EXPECT_FALSE(m->currentResult());
  m->setSearchText("");
  clock.advance(500ms);
  EXPECT_FALSE(m->resultCount());
}

TEST_F(EditorTest, TextViewParsesAfterThePauseAndKeepsTheLastGoodDocument) {
  auto m = open(R"({"outbounds":[{"type":"direct","note":"say \"hi\" \\ o"}],"e":{},"a":[]})");
  m->setView(Editors::text);
  // The wide gap after a key is part of the layout: a bracket brings the indent of its own level.
  // Empty containers still take two lines, unlike in the copied text below.
  EXPECT_EQ(m->text(),
            "{\n"
            "  \"outbounds\":   [\n"
            "    {\n"
            "      \"type\": \"direct\",\n"
            "      \"note\": \"say \\\"hi\\\" \\\\ o\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\":   {\n"
            "  },\n"
            "  \"a\":   [\n"
            "  ]\n"
            "}");
  EXPECT_EQ(Json::parse(m->text()), m->data()) << "escapes read back unchanged";
  EXPECT_EQ(copyText(Json{{"a", Json::array({1})}, {"b", Json::object()}}),
            "{\n \"a\": [\n  1\n ],\n \"b\": {}\n}");
  EXPECT_EQ(plainText(Json{{"x", 1.0}, {"y", Json::array({true, nullptr})}}),
            "{x: 1.0, y: [true, null]}");

  const Json good = m->data();
  m->setText("{\"outbounds\": [");
  // Both texts are malformed, and the second replaces the first before the pause ends, so there is
  // a single parse.
  m->setText("{\"outbounds\": [}");
  clock.advance(500ms);
  EXPECT_TRUE(m->parseError());
  EXPECT_TRUE(reports.empty());
  m->setView(Editors::tree);
  EXPECT_EQ(m->data(), good);
  EXPECT_TRUE(m->parseError()) << "the flag survives a switch";
  m->setView(Editors::text);
  // Entering the text view lays out the last good document again, which discards the malformed
  // text.
  EXPECT_EQ(m->text(), stringifyData(good));

  m->setText(R"({"outbounds":[]})");
  // The text is 300 ms old and not yet parsed when the tree edit restarts the shared timer.
  clock.advance(300ms);
  m->choose(at({"outbounds"}), "socks");  // a tree edit cancels the pending parse
  clock.advance(500ms);
  ASSERT_EQ(reports.size(), 1u);
  // The direct outbound of the old document and the new socks one. Had the pending text been
  // parsed, the list would hold one entry or none.
  EXPECT_EQ(reports[0]["outbounds"].size(), 2u);
  m->setText(R"({"outbounds":[]})");
  clock.advance(500ms);
  EXPECT_FALSE(m->parseError());
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1], Json::parse(R"({"outbounds":[]})"));

  // Timers die with the editor.
  m->setText("{}");
  // Destroys the model while a parse is pending; the clock then runs past its due time without
  // adding a report.
  m.reset();
  clock.advance(1s);
  EXPECT_EQ(reports.size(), 2u);
}

}  // namespace
}  // namespace app::features::profile::details
