#!/usr/bin/env python3
"""Typography lints of the locale files. They only warn: each warning names a text for a reviewer
to look at, and the run always succeeds.

- French: a blank before ":" "?" "!" and the typographic apostrophe (U+2019) in elisions.
- Thai: no closing full stop (an ellipsis "..." is fine).
- Chinese: the simplified table is unchanged by OpenCC's traditional-to-simplified conversion and
  the traditional one by its simplified-to-traditional (Taiwan) conversion, so neither holds a
  character of the other script. Skipped with a note when `opencc` is not installed.

A text equal to the English one is not linted: it is English on purpose.

Usage: lint_locales.py LOCALE_DIR
"""

import re
import shutil
import subprocess
import sys

import locale_files

# What the lints must not read as prose: placeholders, spans, links and Markdown link targets.
NOT_PROSE_RE = re.compile(r"\{[^{}]*\}|\]\([^)]*\)")

# Texts whose form is fixed differently on purpose.
FRENCH_PLAIN_APOSTROPHE = {"home.emptyProfilesMsg"}
THAI_CLOSING_STOP = {"home.emptyProfilesMsg"}


def prose(text):
    return NOT_PROSE_RE.sub(" ", text)


def lint_french(texts, english, warn):
    for key, text in texts.items():
        if text == english.get(key):
            continue
        p = prose(text)
        for m in re.finditer(r"(?<=\S)[:?!]", p):
            # "3:00", "http:" and the like are not punctuation.
            if m.group() == ":" and m.end() < len(p) and not p[m.end()].isspace():
                continue
            warn("fr", key, f"no blank before {m.group()!r}")
            break
        if "'" in p and key not in FRENCH_PLAIN_APOSTROPHE:
            warn("fr", key, "plain apostrophe; French texts use \u2019")


def lint_thai(texts, english, warn):
    thai = re.compile("[\u0e00-\u0e7f]")
    for key, text in texts.items():
        if text == english.get(key) or key in THAI_CLOSING_STOP or not thai.search(text):
            continue
        for line in text.split("\n"):
            line = line.rstrip()
            if line.endswith(".") and not line.endswith("..."):
                warn("th", key, f"closing full stop: {line[-20:]!r}")
                break


def lint_chinese(locale_dir, warn):
    opencc = shutil.which("opencc")
    if not opencc:
        print("lint_locales: opencc is not installed; the Chinese script lint is skipped")
        return
    for stem, config in (("zh_CN", "t2s.json"), ("zh_TW", "s2tw.json")):
        texts = locale_files.load(locale_dir, stem)
        if texts is None:
            continue
        keys = list(texts)
        # One text a line: no text holds a line feed except the store description, which is
        # converted alone.
        joined = "\n".join(texts[k].replace("\n", "\u2028") for k in keys) + "\n"
        out = subprocess.run([opencc, "-c", config], input=joined, capture_output=True,
                             text=True, check=True).stdout
        for key, before, after in zip(keys, joined.split("\n"), out.split("\n")):
            if before != after:
                warn(stem, key, f"{config} changes {before!r} to {after!r}")


def main(argv):
    if len(argv) != 1:
        print(__doc__, file=sys.stderr)
        return 2
    locale_dir = argv[0]
    english = locale_files.load(locale_dir, "en")
    warnings = []

    def warn(stem, key, what):
        warnings.append(f"warning: {stem}.json: {key}: {what}")

    fr = locale_files.load(locale_dir, "fr")
    if fr is not None:
        lint_french(fr, english, warn)
    th = locale_files.load(locale_dir, "th")
    if th is not None:
        lint_thai(th, english, warn)
    lint_chinese(locale_dir, warn)
    for w in warnings:
        print(f"lint_locales: {w}")
    print(f"lint_locales: {len(warnings)} warnings")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
