#!/usr/bin/env python3
"""check_format.py SOURCE_DIR

Checks that the C++ lines a change touches are formatted as the tree's .clang-format says, with
clang-format-diff of Debian 12's clang-format (version 14, pinned: another version formats some
lines differently). The change is what the working tree holds against its merge base with the
main branch (origin/main, else main). Where that base is HEAD itself, or there is no main
branch, the change is what is not committed yet, and without any (a clean clone of the main
branch) the last commit's own lines. Lines nobody touched keep their form, so the check never
fails on what a change did not write.

Each place clang-format would change is named as FILE:LINE, then the whole diff is printed, and
the exit status is 1. Without git, outside a checkout, before the first commit or in a shallow
clone (the base is not there), the check is skipped: exit status 77 and a line saying why.
"""

import os
import re
import shutil
import subprocess
import sys

CLANG_FORMAT = "clang-format-14"
CLANG_FORMAT_DIFF = "clang-format-diff-14"
# The C++ sources of the tree; pathspec wildcards match across folders.
SOURCES = ("*.cpp", "*.h")
MAIN_BRANCHES = ("origin/main", "main")
SKIPPED = 77


def skip(why):
    print("format check skipped: " + why)
    sys.exit(SKIPPED)


def git(top, *args):
    """Runs git in `top` without a pager or an external diff program; (status, output, errors)."""
    result = subprocess.run(["git", "--no-pager", "-C", top] + list(args), capture_output=True,
                            text=True)
    return result.returncode, result.stdout.strip(), result.stderr.strip()


def checkout(source):
    """The top folder of the git checkout holding `source`, or a skip saying why there is none."""
    if shutil.which("git") is None:
        skip("git is not installed")
    status, top, errors = git(source, "rev-parse", "--show-toplevel")
    if status != 0:
        skip("%s is not a git checkout (%s)" % (source, errors.splitlines()[-1] if errors else
                                                 "git rev-parse failed"))
    if git(top, "rev-parse", "--verify", "-q", "HEAD")[0] != 0:
        skip("the checkout has no commit yet")
    if git(top, "rev-parse", "--is-shallow-repository")[1] == "true":
        skip("a shallow clone has no merge base with the main branch to compare with")
    return top


def base(top):
    """The commit the change is compared with, and a few words saying which one it is."""
    head = git(top, "rev-parse", "HEAD")[1]
    for branch in MAIN_BRANCHES:
        status, found, _ = git(top, "merge-base", "HEAD", branch)
        if status == 0 and found != head:
            return found, "the merge base with " + branch
        if status == 0:
            break
    # Nothing committed beyond the main branch: the change is what is not committed yet, or
    # else the last commit.
    if git(top, "diff", "--quiet", "--no-ext-diff", "--no-textconv", "HEAD", "--", *SOURCES)[0]:
        return head, "HEAD (the change is not committed yet)"
    status, parent, _ = git(top, "rev-parse", "--verify", "-q", "HEAD~1")
    if status == 0:
        return parent, "the last commit's parent"
    # The only commit: all its lines are its own.
    empty = subprocess.run(["git", "-C", top, "hash-object", "-t", "tree", "--stdin"],
                           input="", capture_output=True, text=True, check=True)
    return empty.stdout.strip(), "the empty tree (HEAD is the first commit)"


def places(diff):
    """(file, line) of each hunk of clang-format-diff's output: the first line it would change,
    counted in the file as it is."""
    found = []
    path = None
    line = 0
    inHunk = False
    for text in diff.splitlines():
        if text.startswith("--- "):
            path = text[4:].split("\t", 1)[0]
            inHunk = False
            continue
        if text.startswith("+++ "):
            continue
        header = re.match(r"^@@ -(\d+)(?:,\d+)? \+\d+(?:,\d+)? @@", text)
        if header:
            line = int(header.group(1))
            inHunk = True
            continue
        if not inHunk:
            continue
        if text.startswith(("-", "+")):
            found.append((path, max(line, 1)))
            inHunk = False
        else:
            line += 1
    return found


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_format.py SOURCE_DIR")
    for tool in (CLANG_FORMAT, CLANG_FORMAT_DIFF):
        if shutil.which(tool) is None:
            sys.exit("check_format: %s not found (scripts/install-deps test installs clang-format)"
                     % tool)
    top = checkout(os.path.abspath(sys.argv[1]))
    commit, which = base(top)
    status, changes, errors = git(top, "diff", "-U0", "--no-color", "--no-ext-diff",
                                  "--no-textconv", "--diff-filter=d", commit, "--", *SOURCES)
    if status != 0:
        sys.exit("check_format: git diff failed: " + errors)
    result = subprocess.run([CLANG_FORMAT_DIFF, "-p1", "-binary", CLANG_FORMAT, "-style", "file"],
                            input=changes + "\n", cwd=top, capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit("check_format: %s failed: %s" % (CLANG_FORMAT_DIFF, result.stderr.strip()))
    files = len(re.findall(r"^\+\+\+ ", changes, re.M))
    if not result.stdout:
        print("format check: the lines changed in %d file(s) against %s (%s) are formatted"
              % (files, which, commit[:12]))
        return 0
    for path, line in places(result.stdout):
        print("%s:%d: not formatted as .clang-format says" % (path, line))
    print("\nChanged lines against %s (%s); clang-format would change them so:\n" % (which,
                                                                                  commit[:12]))
    print(result.stdout)
    print("To format them: git diff -U0 %s -- %s | %s -p1 -i"
          % (commit[:12], " ".join("'%s'" % s for s in SOURCES), CLANG_FORMAT_DIFF))
    return 1


if __name__ == "__main__":
    sys.exit(main())
