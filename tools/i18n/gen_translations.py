#!/usr/bin/env python3
"""Turns the locale files of app/i18n into the typed C++ translation tables.

Every locale file is a JSON object whose members are groups (objects) and texts (strings), in
table order. A text is fixed segments and placeholders in braces:
  {name}          a named parameter, filled in by the caller;
  {@group.key}    the text of another key of the same locale;
  {name:label}    a span made by the caller's span builder `name` from the fixed label (the label
                  may itself be {name:@group.key}, the text of another key);
  {$setting}      a value of the build (given with --setting name=value), inserted as fixed text.
A text holding a span builder is rich, else one holding a parameter is parameterised, else plain.

English (en.json) fixes the key tree. Every other locale must hold the same keys in the same
order, each with the same kind, the same parameters and the same span builders; any difference
fails the run, so a broken locale file breaks the build instead of a screen.

Usage: gen_translations.py --input-dir DIR --output-dir DIR [--setting name=value ...]
Writes OUTPUT/strings.h and OUTPUT/strings.cpp (only when their content changes).
"""

import argparse
import json
import os
import re
import sys

# File name (without .json) -> (AppLocale value, root class name), in AppLocale order.
LOCALES = [
    ("en", "en", "Translations"),
    ("fr", "fr", "TranslationsFr"),
    ("ru", "ru", "TranslationsRu"),
    ("th", "th", "TranslationsTh"),
    ("vi", "vi", "TranslationsVi"),
    ("zh_CN", "zhCn", "TranslationsZhCn"),
    ("zh_TW", "zhTw", "TranslationsZhTw"),
]

CPP_KEYWORDS = set("""
alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t
char32_t class compl concept const consteval constexpr constinit const_cast continue co_await
co_return co_yield decltype default delete do double dynamic_cast else enum explicit export extern
false float for friend goto if inline int long mutable namespace new noexcept not not_eq nullptr
operator or or_eq private protected public register reinterpret_cast requires return short signed
sizeof static static_assert static_cast struct switch template this thread_local throw true try
typedef typeid typename union unsigned using virtual void volatile wchar_t while xor xor_eq
""".split())
# Members of the root class that a top group must not shadow.
ROOT_MEMBERS = {"localeTable", "operator"}

NAME_RE = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
PARAM_RE = re.compile(r"^[a-z][A-Za-z0-9]*$")


class LocaleError(Exception):
    pass


def reject_duplicates(pairs):
    seen = set()
    for key, _ in pairs:
        if key in seen:
            raise LocaleError(f"duplicate member {key!r}")
        seen.add(key)
    return dict(pairs)  # dict keeps the file's order


def flatten(node, prefix, out, groups):
    if not isinstance(node, dict):
        raise LocaleError(f"{prefix or 'root'}: a group must be a JSON object")
    if not node:
        raise LocaleError(f"{prefix or 'root'}: empty group")
    for name, value in node.items():
        if not NAME_RE.match(name):
            raise LocaleError(f"{prefix}{name}: not a valid key name")
        path = prefix + name
        if isinstance(value, dict):
            groups.append(path)
            flatten(value, path + ".", out, groups)
        elif isinstance(value, str):
            out.append((path, value))
        else:
            raise LocaleError(f"{path}: a text must be a JSON string")


def parse_text(key, text, settings):
    """Splits a text into segments: ("text", s), ("param", name), ("link", key), ("span", name, label, link)."""
    segments = []
    pos = 0
    for m in re.finditer(r"\{([^{}]*)\}|[{}]", text):
        if m.group(1) is None:
            raise LocaleError(f"{key}: unmatched brace at offset {m.start()}")
        if m.start() > pos:
            segments.append(("text", text[pos:m.start()]))
        body = m.group(1)
        if body.startswith("@"):
            segments.append(("link", body[1:]))
        elif body.startswith("$"):
            name = body[1:]
            if name not in settings:
                raise LocaleError(f"{key}: unknown build setting {name!r}")
            segments.append(("text", settings[name]))
        elif ":" in body:
            name, label = body.split(":", 1)
            if not PARAM_RE.match(name):
                raise LocaleError(f"{key}: invalid span builder name {name!r}")
            if label.startswith("@"):
                segments.append(("span", name, None, label[1:]))
            elif label:
                segments.append(("span", name, label, None))
            else:
                raise LocaleError(f"{key}: span builder {name!r} has an empty label")
        else:
            if not PARAM_RE.match(body):
                raise LocaleError(f"{key}: invalid parameter {{{body}}}")
            segments.append(("param", body))
        pos = m.end()
    if pos < len(text):
        segments.append(("text", text[pos:]))
    # Adjacent fixed segments (a build setting next to text) become one.
    merged = []
    for p in segments:
        if merged and p[0] == "text" and merged[-1][0] == "text":
            merged[-1] = ("text", merged[-1][1] + p[1])
        else:
            merged.append(p)
    return merged


def describe(segments):
    """Kind and the ordered, de-duplicated parameter or builder names of a text."""
    builders = [p[1] for p in segments if p[0] == "span"]
    params = [p[1] for p in segments if p[0] == "param"]
    if builders:
        if len(set(builders)) != len(builders):
            raise LocaleError("a span builder is used more than once")
        if params:
            raise LocaleError("a rich text cannot also take parameters")
        return "rich", builders
    return ("param" if params else "plain"), list(dict.fromkeys(params))


def load_locale(path, settings):
    try:
        with open(path, encoding="utf-8") as f:
            tree = json.load(f, object_pairs_hook=reject_duplicates)
    except json.JSONDecodeError as e:
        raise LocaleError(f"not valid JSON: {e}")
    leaves, groups = [], []
    flatten(tree, "", leaves, groups)
    entries = []
    for key, text in leaves:
        segments = parse_text(key, text, settings)
        try:
            kind, names = describe(segments)
        except LocaleError as e:
            raise LocaleError(f"{key}: {e}")
        entries.append({"key": key, "segments": segments, "kind": kind, "names": names})
    index = {e["key"]: i for i, e in enumerate(entries)}
    for e in entries:
        for p in e["segments"]:
            target = p[1] if p[0] == "link" else (p[3] if p[0] == "span" else None)
            if target is None:
                continue
            if target not in index:
                raise LocaleError(f"{e['key']}: links to unknown key {target!r}")
            if entries[index[target]]["kind"] != "plain":
                raise LocaleError(f"{e['key']}: links to {target!r}, which is not a plain text")
    # A chain of links must end: follow each one.
    for e in entries:
        seen, stack = set(), [e["key"]]
        while stack:
            k = stack.pop()
            if k in seen:
                raise LocaleError(f"{e['key']}: linked texts form a cycle through {k!r}")
            seen.add(k)
            for p in entries[index[k]]["segments"]:
                if p[0] == "link":
                    stack.append(p[1])
    return {"entries": entries, "index": index, "groups": groups, "tree": tree}


def compare(base, other, name):
    bkeys = [e["key"] for e in base["entries"]]
    okeys = [e["key"] for e in other["entries"]]
    missing = [k for k in bkeys if k not in other["index"]]
    extra = [k for k in okeys if k not in base["index"]]
    if missing:
        raise LocaleError(f"{name}: missing keys: {', '.join(missing)}")
    if extra:
        raise LocaleError(f"{name}: keys not in English: {', '.join(extra)}")
    if okeys != bkeys:
        first = next(i for i, (a, b) in enumerate(zip(bkeys, okeys)) if a != b)
        raise LocaleError(f"{name}: keys out of English order at {okeys[first]!r} (expected {bkeys[first]!r})")
    for b, o in zip(base["entries"], other["entries"]):
        if b["kind"] != o["kind"]:
            raise LocaleError(f"{name}: {b['key']}: kind {o['kind']} differs from English {b['kind']}")
        if set(b["names"]) != set(o["names"]):
            what = "span builders" if b["kind"] == "rich" else "parameters"
            raise LocaleError(f"{name}: {b['key']}: {what} {sorted(o['names'])} differ from English {sorted(b['names'])}")


def cpp_string(s):
    out = []
    for ch in s.encode("utf-8"):
        c = chr(ch)
        if c == "\\":
            out.append("\\\\")
        elif c == '"':
            out.append('\\"')
        elif c == "\n":
            out.append("\\n")
        elif 0x20 <= ch < 0x7F and c != "?":
            out.append(c)
        else:
            out.append(f"\\{ch:03o}")
    return '"' + "".join(out) + '"sv'


def member_name(name):
    return name + "_" if name in CPP_KEYWORDS else name


def class_name(path):
    if not path:
        return "Translations"
    return "Translations" + "".join(p[0].upper() + p[1:] for p in path.split("."))


def generate(base, locales):
    # Group tree from English: path -> (subgroups, leaves) in table order.
    children = {"": ([], [])}
    for g in base["groups"]:
        children[g] = ([], [])
    for g in base["groups"]:
        parent = g.rsplit(".", 1)[0] if "." in g else ""
        children[parent][0].append(g)
    for i, e in enumerate(base["entries"]):
        parent = e["key"].rsplit(".", 1)[0]
        children[parent][1].append(i)
    # The top group "play" is reached by key only: it gets no accessor and no class.
    hidden = {g for g in children if g == "play" or g.startswith("play.")}
    names = {}
    for path in children:
        if path in hidden:
            continue
        cls = class_name(path)
        if cls in names.values():
            raise LocaleError(f"two groups map to the class name {cls}")
        names[path] = cls
        members = [s.rsplit(".", 1)[-1] for s in children[path][0] if s not in hidden]
        members += [base["entries"][i]["key"].rsplit(".", 1)[-1] for i in children[path][1]]
        if path == "" and ROOT_MEMBERS & set(members):
            raise LocaleError(f"top group name collides with a root member: {ROOT_MEMBERS & set(members)}")
    if children[""][1]:
        raise LocaleError("texts directly at the root are not allowed")

    def leaf_decl(i, qualify=""):
        e = base["entries"][i]
        name = member_name(e["key"].rsplit(".", 1)[-1])
        if e["kind"] == "plain":
            return f"std::string {qualify}{name}() const"
        if e["kind"] == "param":
            args = ", ".join(f"const TranslationArg& {member_name(n)}" for n in e["names"])
            return f"std::string {qualify}{name}({args}) const"
        args = ", ".join(f"const SpanBuilder& {member_name(n)}" for n in e["names"])
        return f"std::vector<TextSpan> {qualify}{name}({args}) const"

    def leaf_body(i):
        e = base["entries"][i]
        if e["kind"] == "plain":
            return f"return localization::plainText(root_->localeTable(), {i});"
        if e["kind"] == "param":
            args = ", ".join(f"{{\"{n}\"sv, &{member_name(n)}}}" for n in e["names"])
            return f"return localization::formatText(root_->localeTable(), {i}, {{{args}}}).value();"
        args = ", ".join(f"{{\"{n}\"sv, &{member_name(n)}}}" for n in e["names"])
        return f"return localization::richText(root_->localeTable(), {i}, {{{args}}}).value();"

    order = [p for p in children if p not in hidden]
    h = []
    h.append("// Generated by tools/i18n/gen_translations.py from app/i18n/*.json. Do not edit.")
    h.append("// The typed translation tree: one class per group, one accessor per text. A root")
    h.append("// (`Translations` or a locale's subclass) owns its group objects, which it creates on first")
    h.append("// access; groups read their texts through the root's table. Not thread-safe: the app reads")
    h.append("// its translations on the user-interface thread only.")
    h.append("#pragma once\n")
    h.append("#include <memory>\n#include <optional>\n#include <string>\n#include <string_view>\n#include <vector>\n")
    h.append('#include "app/core/localization/app_locale.h"')
    h.append('#include "app/core/localization/locale_table.h"\n')
    h.append("namespace app::gen {\n")
    h.append("using core::localization::AppLocale;")
    h.append("using core::localization::LocaleTable;")
    h.append("using core::localization::SpanBuilder;")
    h.append("using core::localization::TextSpan;")
    h.append("using core::localization::TranslationArg;")
    h.append("using core::localization::TranslationValue;\n")
    for p in order[1:]:
        h.append(f"class {names[p]};")
    h.append("")
    for p in order:
        cls = names[p]
        subs = [s for s in children[p][0] if s not in hidden]
        if p == "":
            h.append("class Translations {\n public:")
            h.append("  // The English root.")
            h.append("  Translations();")
            h.append("  virtual ~Translations();")
            h.append("  Translations(const Translations&) = delete;")
            h.append("  Translations& operator=(const Translations&) = delete;\n")
        else:
            h.append(f"class {cls} {{\n public:")
            h.append(f"  explicit {cls}(const Translations& root);")
            h.append(f"  ~{cls}();")
            h.append(f"  {cls}(const {cls}&) = delete;")
            h.append(f"  {cls}& operator=(const {cls}&) = delete;\n")
        for s in subs:
            h.append(f"  const {names[s]}& {member_name(s.rsplit('.', 1)[-1])}() const;")
        for i in children[p][1]:
            h.append(f"  {leaf_decl(i)};")
        if p == "":
            h.append("")
            h.append("  // Lookup by key path: the text of a plain key, the function that builds a")
            h.append("  // parameterised or rich text, or nothing for any other string (group paths included).")
            h.append("  std::optional<TranslationValue> operator[](std::string_view key) const;")
            h.append("  const LocaleTable& localeTable() const { return *table_; }\n")
            h.append(" protected:")
            h.append("  explicit Translations(const LocaleTable& table);\n")
            h.append(" private:")
            h.append("  const LocaleTable* table_;")
        else:
            h.append("\n private:")
            h.append("  const Translations* root_;")
        for s in subs:
            h.append(f"  mutable std::unique_ptr<{names[s]}> {s.rsplit('.', 1)[-1]}Group_;")
        h.append("};\n")
    for stem, value, cls in LOCALES[1:]:
        if stem in locales:
            h.append(f"class {cls} final : public Translations {{\n public:\n  {cls}();\n}};\n")
    h.append("// The root of `locale` when its table is part of this build, else null.")
    h.append("std::unique_ptr<Translations> makeGeneratedTranslations(AppLocale locale);")
    h.append("// Whether the table of `locale` is part of this build.")
    h.append("bool hasGeneratedTable(AppLocale locale);\n")
    h.append("}  // namespace app::gen")

    c = []
    c.append("// Generated by tools/i18n/gen_translations.py from app/i18n/*.json. Do not edit.")
    c.append('#include "app/gen/strings.h"\n')
    c.append("#include <array>\n")
    c.append("namespace app::gen {\n")
    c.append("using namespace std::string_view_literals;")
    c.append("namespace localization = core::localization;")
    c.append("using localization::EntryKind;\nusing localization::SegmentKind;\nusing localization::TextEntry;\nusing localization::TextSegment;\n")
    c.append("namespace {\n")
    kinds = {"plain": "EntryKind::kPlain", "param": "EntryKind::kParameterised", "rich": "EntryKind::kRich"}
    for stem, value, cls in LOCALES:
        if stem not in locales:
            continue
        loc = locales[stem]
        idx = loc["index"]
        segments, params, ents = [], [], []
        for e in loc["entries"]:
            p0, a0 = len(segments), len(params)
            for p in e["segments"]:
                if p[0] == "text":
                    segments.append(f"{{SegmentKind::kText, {cpp_string(p[1])}, {{}}, 0}}")
                elif p[0] == "param":
                    segments.append(f"{{SegmentKind::kParam, {cpp_string(p[1])}, {{}}, 0}}")
                elif p[0] == "link":
                    segments.append(f"{{SegmentKind::kLink, {{}}, {{}}, {idx[p[1]]}}}")
                else:
                    label = cpp_string(p[2]) if p[2] is not None else "{}"
                    link = idx[p[3]] if p[3] is not None else "localization::kNoLink"
                    segments.append(f"{{SegmentKind::kSpan, {cpp_string(p[1])}, {label}, {link}}}")
            for n in e["names"]:
                params.append(cpp_string(n))
            ents.append((e, p0, len(segments) - p0, a0, len(params) - a0))
        c.append(f"// Locale {value}: {len(ents)} texts.")
        c.append(f"constexpr std::array<TextSegment, {len(segments)}> k{value}Segments{{{{")
        c.extend(f"    {x}," for x in segments)
        c.append("}};")
        c.append(f"constexpr std::array<std::string_view, {max(len(params), 1)}> k{value}Names{{{{")
        c.extend(f"    {x}," for x in params or ['""sv'])
        c.append("}};")
        c.append(f"constexpr std::array<TextEntry, {len(ents)}> k{value}Entries{{{{")
        for e, p0, pn, a0, an in ents:
            c.append(f"    {{{cpp_string(e['key'])}, {kinds[e['kind']]}, "
                     f"{{k{value}Segments.data() + {p0}, {pn}}}, {{k{value}Names.data() + {a0}, {an}}}}},")
        c.append("}};")
        c.append(f"constexpr LocaleTable k{value}Table{{\"{value}\"sv, {{k{value}Entries.data(), k{value}Entries.size()}}}};\n")
    c.append("}  // namespace\n")
    c.append("Translations::Translations() : Translations(kenTable) {}")
    c.append("Translations::Translations(const LocaleTable& table) : table_(&table) {}")
    c.append("Translations::~Translations() = default;\n")
    c.append("std::optional<TranslationValue> Translations::operator[](std::string_view key) const {")
    c.append("  return localization::lookup(*table_, key);\n}\n")
    for stem, value, cls in LOCALES[1:]:
        if stem in locales:
            c.append(f"{cls}::{cls}() : Translations(k{value}Table) {{}}\n")
    for p in order:
        cls = names[p]
        if p:
            c.append(f"{cls}::{cls}(const Translations& root) : root_(&root) {{}}")
            c.append(f"{cls}::~{cls}() = default;")
        self_root = "*this" if p == "" else "*root_"
        for s in children[p][0]:
            if s in hidden:
                continue
            m = s.rsplit(".", 1)[-1]
            c.append(f"const {names[s]}& {cls}::{member_name(m)}() const {{")
            c.append(f"  if (!{m}Group_) {m}Group_ = std::make_unique<{names[s]}>({self_root});")
            c.append(f"  return *{m}Group_;\n}}")
        for i in children[p][1]:
            c.append(f"{leaf_decl(i, cls + '::')} {{\n  {leaf_body(i)}\n}}")
        c.append("")
    c.append("std::unique_ptr<Translations> makeGeneratedTranslations(AppLocale locale) {")
    c.append("  switch (locale) {")
    for stem, value, cls in LOCALES:
        if stem in locales:
            c.append(f"    case AppLocale::{value}:\n      return std::make_unique<{cls}>();")
    c.append("    default:\n      return nullptr;\n  }\n}\n")
    c.append("bool hasGeneratedTable(AppLocale locale) {")
    c.append("  switch (locale) {")
    for stem, value, cls in LOCALES:
        if stem in locales:
            c.append(f"    case AppLocale::{value}:")
    c.append("      return true;\n    default:\n      return false;\n  }\n}\n")
    c.append("}  // namespace app::gen")
    return "\n".join(h) + "\n", "\n".join(c) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--input-dir", required=True)
    ap.add_argument("--output-dir")
    ap.add_argument("--setting", action="append", default=[], metavar="NAME=VALUE")
    args = ap.parse_args(argv)
    settings = {}
    for s in args.setting:
        name, sep, value = s.partition("=")
        if not sep:
            ap.error(f"--setting needs NAME=VALUE, got {s!r}")
        settings[name] = value
    known = {stem for stem, _, _ in LOCALES}
    files = sorted(f for f in os.listdir(args.input_dir) if f.endswith(".json"))
    locales = {}
    try:
        for f in files:
            stem = f[: -len(".json")]
            if stem not in known:
                raise LocaleError(f"{f}: not a locale of the app (expected one of {', '.join(sorted(known))})")
            try:
                locales[stem] = load_locale(os.path.join(args.input_dir, f), settings)
            except LocaleError as e:
                raise LocaleError(f"{f}: {e}")
        if "en" not in locales:
            raise LocaleError("en.json, the base locale, is missing")
        for stem, loc in locales.items():
            if stem != "en":
                compare(locales["en"], loc, stem + ".json")
        header, source = generate(locales["en"], locales)
    except LocaleError as e:
        print(f"gen_translations: error: {e}", file=sys.stderr)
        return 1
    if args.output_dir:
        os.makedirs(args.output_dir, exist_ok=True)
        write_if_changed(os.path.join(args.output_dir, "strings.h"), header)
        write_if_changed(os.path.join(args.output_dir, "strings.cpp"), source)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
