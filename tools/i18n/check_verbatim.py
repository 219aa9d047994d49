#!/usr/bin/env python3
"""Checks the locale files against a list of texts that must appear exactly as written.

The list is a tab-separated file, one check a line: LOCALE, KIND, KEY and for most kinds a VALUE.
  text    KEY's text equals VALUE (both in the file notation; {@key} is filled in on both sides)
  same    KEY's text equals the English one; a locale with such lines differs from English in
          every other key
  prefix  KEY's text begins with VALUE
  line    one line of KEY's text equals VALUE
  length  KEY's text has VALUE characters (code points)
A locale whose file does not exist yet is skipped with a note. Exits 1 when any check fails.

Usage: check_verbatim.py LOCALE_DIR LIST
"""

import sys

import locale_files


def check_locale(stem, rows, texts, english):
    failures = []

    def fail(key, what):
        failures.append(f"{stem}.json: {key}: {what}")

    same = set()
    for kind, key, value in rows:
        if key not in texts:
            fail(key, "missing")
            continue
        got = locale_files.render(texts, key)
        if kind == "text":
            want = locale_files.LINK_RE.sub(lambda m: locale_files.render(texts, m.group(1)), value)
            if got != want:
                fail(key, f"{got!r} should be {want!r}")
        elif kind == "same":
            same.add(key)
            if texts[key] != english[key]:
                fail(key, f"{texts[key]!r} should be the English {english[key]!r}")
        elif kind == "prefix":
            if not got.startswith(value):
                fail(key, f"should begin with {value!r}")
        elif kind == "line":
            if value not in got.split("\n"):
                fail(key, f"should hold the line {value!r}")
        elif kind == "length":
            if len(got) != int(value):
                fail(key, f"has {len(got)} characters, should have {value}")
        else:
            raise ValueError(f"unknown check kind {kind!r}")
    if same:
        for key, text in texts.items():
            if key not in same and key in english and text == english[key]:
                fail(key, f"{text!r} is the English text, but this key should be translated")
    return failures


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    locale_dir, list_path = argv
    english = locale_files.load(locale_dir, "en")
    by_locale = {}
    with open(list_path, encoding="utf-8") as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            parts = line.split("\t")
            if len(parts) not in (3, 4):
                print(f"{list_path}:{n}: expected 3 or 4 tab-separated fields", file=sys.stderr)
                return 2
            stem, kind, key = parts[:3]
            by_locale.setdefault(stem, []).append((kind, key, parts[3] if len(parts) == 4 else ""))
    failures = []
    for stem, rows in by_locale.items():
        texts = locale_files.load(locale_dir, stem)
        if texts is None:
            print(f"check_verbatim: {stem}.json does not exist yet; skipped")
            continue
        failures += check_locale(stem, rows, texts, english)
        print(f"check_verbatim: {stem}.json: {len(rows)} checks")
    for f in failures:
        print(f"check_verbatim: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
