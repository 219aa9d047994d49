#!/usr/bin/env python3
"""Runs the translation generator on the English table and on broken copies of it as other
locales, checking that every broken copy fails with a message naming the fault.

Usage: gen_translations_test.py GENERATOR EN_JSON
"""

import copy
import json
import os
import shutil
import subprocess
import sys
import tempfile


def run(generator, files, settings=("registrationUrl=https://h/auth/register",)):
    work = tempfile.mkdtemp(prefix="i18n-gen-")
    try:
        inp = os.path.join(work, "in")
        os.mkdir(inp)
        for name, content in files.items():
            with open(os.path.join(inp, name), "w", encoding="utf-8") as f:
                f.write(content if isinstance(content, str) else json.dumps(content, ensure_ascii=False))
        cmd = [sys.executable, generator, "--input-dir", inp, "--output-dir", os.path.join(work, "out")]
        for s in settings:
            cmd += ["--setting", s]
        p = subprocess.run(cmd, capture_output=True, text=True)
        produced = os.path.exists(os.path.join(work, "out", "strings.cpp"))
        return p.returncode, p.stderr, produced
    finally:
        shutil.rmtree(work)


def edited(tree, fn):
    t = copy.deepcopy(tree)
    fn(t)
    return t


def main():
    generator, en_path = sys.argv[1], sys.argv[2]
    with open(en_path, encoding="utf-8") as f:
        en_text = f.read()
    en = json.loads(en_text)
    failures = []

    def expect_ok(label, files, **kw):
        rc, err, produced = run(generator, files, **kw)
        if rc != 0 or not produced:
            failures.append(f"{label}: expected success, got rc={rc}: {err.strip()}")

    def expect_fail(label, files, needle, **kw):
        rc, err, produced = run(generator, files, **kw)
        if rc == 0 or produced:
            failures.append(f"{label}: expected failure, got rc={rc}")
        elif needle not in err:
            failures.append(f"{label}: message {err.strip()!r} lacks {needle!r}")

    expect_ok("english alone", {"en.json": en_text})
    expect_ok("an identical French table", {"en.json": en_text, "fr.json": en_text})
    expect_ok("parameters in another order",
              {"en.json": en_text, "ru.json": edited(en, lambda t: t["profile"]["subscription"].update(
                  remainingTrafficSemanticLabel="{total} / {consumed}"))})

    bad_locales = [
        ("missing key", lambda t: t["client"].pop("accoundBanned"), "missing keys: client.accoundBanned"),
        ("missing group", lambda t: t.pop("window"), "missing keys: window.hide"),
        ("extra key", lambda t: t["general"].update(extra="Extra"), "keys not in English: general.extra"),
        ("renamed key", lambda t: t["config"]["useXrayCoreWhenPossible"].update(
            label=t["config"]["useXrayCoreWhenPossible"].pop("Label")), "config.useXrayCoreWhenPossible.Label"),
        ("wrong parameter", lambda t: t["proxies"]["delaySemantics"].update(result="Delay: {latency}ms"),
         "proxies.delaySemantics.result: parameters ['latency'] differ from English ['delay']"),
        ("dropped parameter", lambda t: t["client"].update(loginSuccess="Signed in"),
         "client.loginSuccess: kind plain differs from English param"),
        ("parameter added to a plain text", lambda t: t["general"].update(reset="Reset {what}"),
         "general.reset: kind param differs from English plain"),
        ("rich text made plain", lambda t: t["intro"].update(termsAndPolicyCaution="By Continuing"),
         "intro.termsAndPolicyCaution: kind plain"),
        ("wrong span builder", lambda t: t["config"]["warpConsent"].update(
            description="{tos:Terms} {policy:Privacy}"), "span builders ['policy', 'tos'] differ"),
        ("keys out of order", lambda t: t.update(general=dict(reversed(list(t["general"].items())))),
         "out of English order"),
        ("stray brace", lambda t: t["window"].update(close="Exit }"), "window.close: unmatched brace"),
        ("link to a missing key", lambda t: t["appUpdate"].update(updateMsg="{@general.title}"),
         "links to unknown key 'general.title'"),
        ("link to a parameterised text", lambda t: t["window"].update(close="{@client.loginSuccess}"),
         "not a plain text"),
        ("text that is not a string", lambda t: t["window"].update(close=3), "window.close: a text must be a JSON string"),
        ("unknown build setting", lambda t: t["window"].update(close="{$nowhere}"), "unknown build setting"),
    ]
    for label, fn, needle in bad_locales:
        expect_fail(label, {"en.json": en_text, "fr.json": edited(en, fn)}, needle)

    expect_fail("cyclic links", {"en.json": edited(en, lambda t: t["window"].update(
        close="{@window.remember}", remember="{@window.close}"))}, "cycle")
    expect_fail("duplicate member", {"en.json": en_text, "vi.json": en_text.replace(
        '"appTitle": "Vexlane",', '"appTitle": "Vexlane", "appTitle": "X",', 1)}, "duplicate member 'appTitle'")
    expect_fail("broken JSON", {"en.json": en_text, "th.json": en_text[:-5]}, "th.json: not valid JSON")
    expect_fail("unknown locale file", {"en.json": en_text, "de.json": en_text}, "de.json: not a locale of the app")
    expect_fail("no English", {"fr.json": en_text}, "en.json, the base locale, is missing")
    expect_fail("registration address not given", {"en.json": en_text}, "registrationUrl", settings=())

    for f in failures:
        print("FAIL", f)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
