#!/usr/bin/env python3
"""check_format_test.py: the format check (check_format.py) on fixture repositories made here.

Each case builds a small git repository in a temporary folder with the tree's own .clang-format
and a tidy source file on its main branch, makes a change, runs the check there and compares its
exit status and what it names. The clang-format the check runs is the one scripts/install-deps
installs.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "check_format.py")
STYLE = os.path.join(os.path.dirname(HERE), ".clang-format")

TIDY = """#include <string>

namespace fixture {

int twice(int value) { return value * 2; }

std::string name() { return "fixture"; }

}  // namespace fixture
"""
# Added after line 5 of TIDY: the first of them is line 7 of the file.
TIDY_ADDITION = "\nint thrice(int value) { return value * 3; }\n"
BAD_ADDITION = "\nint   thrice( int value ){return value*3;}\n"
BAD_LINE = 7


class Repository:
    """A fixture repository: `main` holds src/fixture.cpp (TIDY) and the tree's .clang-format."""

    def __init__(self, root, env):
        self.env = env
        self.path = os.path.join(root, "repo")
        os.makedirs(os.path.join(self.path, "src"))
        shutil.copy(STYLE, os.path.join(self.path, ".clang-format"))
        self.git("init", "-q", "-b", "main")
        self.write("src/fixture.cpp", TIDY)
        self.commit("tidy start")

    def git(self, *args, cwd=None):
        subprocess.run(["git", "-C", cwd or self.path, "-c", "user.name=fixture",
                        "-c", "user.email=fixture@localhost", "-c", "commit.gpgsign=false"]
                       + list(args), check=True, capture_output=True, env=self.env)

    def write(self, name, text, mode="w"):
        with open(os.path.join(self.path, name), mode) as out:
            out.write(text)

    def addAfterLine5(self, text):
        lines = TIDY.splitlines(keepends=True)
        self.write("src/fixture.cpp", "".join(lines[:5]) + text + "".join(lines[5:]))

    def commit(self, message):
        self.git("add", "-A")
        self.git("commit", "-q", "-m", message)


# Each arrangement changes the fixture repository and returns the folder to check.
def branchWithTidyChange(repo, _):
    repo.git("checkout", "-q", "-b", "work")
    repo.addAfterLine5(TIDY_ADDITION)
    repo.commit("tidy change")
    return repo.path


def branchWithBadChange(repo, _):
    repo.git("checkout", "-q", "-b", "work")
    repo.addAfterLine5(BAD_ADDITION)
    repo.commit("bad change")
    return repo.path


def uncommittedBadChange(repo, _):
    repo.git("checkout", "-q", "-b", "work")
    repo.addAfterLine5(BAD_ADDITION)
    return repo.path


def badLinesOnMainLeftAlone(repo, _):
    # An old badly formatted line in another file, then a tidy change on a branch.
    repo.write("src/old.cpp", "int   old( ){return 1;}\n")
    repo.commit("old lines")
    return branchWithTidyChange(repo, _)


def mainWhoseLastCommitIsBad(repo, _):
    repo.addAfterLine5(BAD_ADDITION)
    repo.commit("bad change on main")
    return repo.path


def mainWhoseLastCommitIsTidy(repo, _):
    repo.write("src/old.cpp", "int   old( ){return 1;}\n")
    repo.commit("old lines")
    repo.addAfterLine5(TIDY_ADDITION)
    repo.commit("tidy change on main")
    return repo.path


def cloneComparedWithOriginMain(repo, root):
    clone = os.path.join(root, "clone")
    repo.git("clone", "-q", repo.path, clone, cwd=root)
    repo.git("checkout", "-q", "-b", "work", cwd=clone)
    repo.git("branch", "-q", "-D", "main", cwd=clone)
    with open(os.path.join(clone, "src/fixture.cpp"), "w") as out:
        lines = TIDY.splitlines(keepends=True)
        out.write("".join(lines[:5]) + BAD_ADDITION + "".join(lines[5:]))
    repo.git("commit", "-q", "-am", "bad change", cwd=clone)
    return clone


def shallowClone(repo, root):
    mainWhoseLastCommitIsBad(repo, root)
    clone = os.path.join(root, "shallow")
    repo.git("clone", "-q", "--depth", "1", "file://" + repo.path, clone, cwd=root)
    return clone


def notACheckout(repo, root):
    plain = os.path.join(root, "plain")
    shutil.copytree(repo.path, plain, ignore=shutil.ignore_patterns(".git"))
    return plain


CASES = [
    # name, arrangement, exit status, texts the output holds
    ("a tidy change on a branch passes", branchWithTidyChange, 0,
     ["the merge base with main", "are formatted"]),
    ("a badly formatted change on a branch fails", branchWithBadChange, 1,
     ["src/fixture.cpp:%d: not formatted" % BAD_LINE, "+int thrice(int value)"]),
    ("an uncommitted badly formatted change fails", uncommittedBadChange, 1,
     ["src/fixture.cpp:%d: not formatted" % BAD_LINE, "not committed yet"]),
    ("badly formatted lines the change did not touch are left alone", badLinesOnMainLeftAlone, 0,
     ["are formatted"]),
    ("on the main branch the last commit's bad lines fail", mainWhoseLastCommitIsBad, 1,
     ["src/fixture.cpp:%d: not formatted" % BAD_LINE, "the last commit's parent"]),
    ("on the main branch only the last commit's lines count", mainWhoseLastCommitIsTidy, 0,
     ["the last commit's parent", "are formatted"]),
    ("a clone compares with origin/main", cloneComparedWithOriginMain, 1,
     ["the merge base with origin/main", "src/fixture.cpp:%d: not formatted" % BAD_LINE]),
    ("a shallow clone is skipped", shallowClone, 77, ["skipped: a shallow clone"]),
    ("a folder outside git is skipped", notACheckout, 77, ["skipped:", "not a git checkout"]),
]


class FormatCheck(unittest.TestCase):
    def test_cases(self):
        for name, arrange, status, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                # Neither the user's nor the system's git settings reach the fixtures.
                env = dict(os.environ, HOME=root, GIT_CONFIG_NOSYSTEM="1",
                           GIT_CONFIG_GLOBAL=os.devnull)
                target = arrange(Repository(root, env), root)
                result = subprocess.run([sys.executable, CHECK, target], capture_output=True,
                                        text=True, env=env)
                output = result.stdout + result.stderr
                self.assertEqual(result.returncode, status, output)
                for text in texts:
                    self.assertIn(text, output)


if __name__ == "__main__":
    unittest.main()
