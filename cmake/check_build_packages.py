#!/usr/bin/env python3
"""check_build_packages.py BUILD_DIR [--install-deps FILE] [--set NAME] [--drop PACKAGE]...

Checks that a fresh Debian 12 gets every package a configured build uses from the package sets
`make run` installs (scripts/install-deps build). What the build used is read from the build
tree itself: the files of its CMake cache (the pkg-config modules' .pc files and libraries, the
CMake package configuration files, the programs, the libraries and headers found) and, once it
has been built, every system header its objects included (Ninja's dependency log). Each file's
owner comes from `dpkg -S` (one call for all of them); the installed packages' Depends and
Pre-Depends (`dpkg-query`, one call) give what the sets bring in as dependencies. Exits 1 naming
each used package the sets do not bring, with the files that need it; needs no network.
--drop leaves a package out of the sets (to see the check name it).
"""

import argparse
import os
import re
import subprocess
import sys

# Files below these folders belong to packages; everything else (the trees, /usr/local) does not.
SYSTEM_ROOTS = ("/usr/", "/lib/", "/lib64/", "/bin/", "/sbin/", "/etc/")
LOCAL_ROOTS = ("/usr/local/",)
# CMake cache entries that name files the build uses.
FILE_TYPES = ("FILEPATH", "PATH", "STRING", "INTERNAL")


def packageSet(installDeps, name):
    """The packages of `name`_packages=( ... ) in scripts/install-deps."""
    text = open(installDeps, encoding="utf-8").read()
    match = re.search(r"^%s_packages=\((.*?)^\)" % re.escape(name), text, re.S | re.M)
    if not match:
        sys.exit("check_build_packages: no set '%s' in %s" % (name, installDeps))
    packages = []
    for line in match.group(1).splitlines():
        packages += line.split("#", 1)[0].split()
    return packages


def isSystemFile(path, trees):
    return (path.startswith(SYSTEM_ROOTS) and not path.startswith(LOCAL_ROOTS)
            and not any(path.startswith(tree) for tree in trees))


def cacheFiles(buildDir, trees):
    """The system files the CMake cache names: one file per entry or a ;-list of them, and the
    package configuration file inside a <Package>_DIR folder."""
    files = {}
    entry = re.compile(r"^([^#/][^:=]*):(\w+)=(.*)$")
    with open(os.path.join(buildDir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = entry.match(line.rstrip("\n"))
            if not match or match.group(2) not in FILE_TYPES:
                continue
            name, value = match.group(1), match.group(3)
            for item in value.split(";"):
                if not item.startswith("/") or not isSystemFile(item, trees):
                    continue
                if os.path.isfile(item):
                    files.setdefault(item, "cache " + name)
                elif os.path.isdir(item) and name.endswith("_DIR"):
                    for config in sorted(os.listdir(item)):
                        if config.endswith(("Config.cmake", "-config.cmake")):
                            files.setdefault(os.path.join(item, config), "cache " + name)
    return files


def pkgConfigFiles(buildDir):
    """The .pc file of every pkg-config module the configure step asked for."""
    modules = set()
    checked = re.compile(r"^__pkg_config_arguments_\w+:INTERNAL=(.*)$")
    with open(os.path.join(buildDir, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            match = checked.match(line.rstrip("\n"))
            if match:
                modules.update(word for word in match.group(1).split(";")
                               if word and word not in ("REQUIRED", "QUIET", "IMPORTED_TARGET",
                                                        "GLOBAL", "NO_CMAKE_PATH",
                                                        "NO_CMAKE_ENVIRONMENT_PATH"))
    files = {}
    for module in sorted(modules):
        name = re.split(r"[<>=\s]", module, 1)[0]
        result = subprocess.run(["pkg-config", "--path", name], capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit("check_build_packages: pkg-config finds no module '%s'" % name)
        files[result.stdout.strip()] = "pkg-config " + name
    return files


def dependencyLogFiles(buildDir, trees):
    """The system files Ninja's dependency log records for the built objects."""
    if not os.path.exists(os.path.join(buildDir, ".ninja_deps")):
        return {}
    result = subprocess.run(["ninja", "-C", buildDir, "-t", "deps"], capture_output=True,
                            text=True, check=True)
    files = {}
    target = ""
    for line in result.stdout.splitlines():
        if not line.startswith(" "):
            target = line.split(":", 1)[0]
            continue
        path = line.strip()
        if path.startswith("/") and isSystemFile(path, trees) and path not in files:
            files[path] = "included by " + target
    return files


def twins(path):
    """The names a file may be registered under: as given, the file it resolves to, and each one's
    twin across merged /usr (/lib and /usr/lib are one folder, dpkg knows the file by one)."""
    names = []
    for name in (path, os.path.realpath(path)):
        for top in ("/lib/", "/lib64/", "/bin/", "/sbin/"):
            if name.startswith(top):
                names += [name, "/usr" + name]
                break
            if name.startswith("/usr" + top):
                names += [name, name[len("/usr"):]]
                break
        else:
            names.append(name)
    return list(dict.fromkeys(names))


def owners(paths):
    """The packages owning each path, by one dpkg -S call for every name of every path."""
    asked = sorted({name for path in paths for name in twins(path)})
    result = subprocess.run(["dpkg", "-S"] + asked, capture_output=True, text=True)
    found = {}
    for line in result.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        packages, _, path = line.partition(": ")
        found[path] = [package.strip().split(":")[0] for package in packages.split(",")]
    owned = {}
    for path in paths:
        owned[path] = next((found[name] for name in twins(path) if name in found), [])
    return owned


def installedPackages():
    """Each installed package's dependency alternatives, the names it provides, and the packages
    every Debian system has (essential or of required priority: what debootstrap's minbase
    installs)."""
    result = subprocess.run(
        ["dpkg-query", "-W", "-f=${db:Status-Status}\t${Package}\t${Pre-Depends}\t${Depends}\t"
         "${Provides}\t${Essential}\t${Priority}\n"], capture_output=True, text=True, check=True)
    depends = {}
    providers = {}
    base = []
    for line in result.stdout.splitlines():
        status, package, pre, deps, provides, essential, priority = line.split("\t")
        if status != "installed":
            continue
        if essential == "yes" or priority == "required":
            base.append(package)
        alternatives = []
        for clause in filter(None, (c.strip() for c in (pre + "," + deps).split(","))):
            alternatives.append([bareName(a) for a in clause.split("|")])
        depends[package] = alternatives
        providers.setdefault(package, set()).add(package)
        for name in filter(None, (p.strip() for p in provides.split(","))):
            providers.setdefault(bareName(name), set()).add(package)
    return depends, providers, base


def bareName(relation):
    """A dependency's package name without version, architecture qualifier or spaces."""
    return re.split(r"[\s(:]", relation.strip(), 1)[0]


def closure(roots, depends, providers):
    """The installed packages the roots bring in through their dependencies."""
    brought = set()
    missing = []
    pending = []
    for root in roots:
        if root in depends:
            pending.append(root)
        else:
            missing.append(root)
    while pending:
        package = pending.pop()
        if package in brought:
            continue
        brought.add(package)
        for alternatives in depends[package]:
            for name in alternatives:
                for provider in sorted(providers.get(name, ())):
                    if provider not in brought:
                        pending.append(provider)
    return brought, missing


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    source = os.path.dirname(here)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[2])
    parser.add_argument("build_dir")
    parser.add_argument("--install-deps", default=os.path.join(source, "scripts", "install-deps"))
    parser.add_argument("--set", action="append", dest="sets", default=[])
    parser.add_argument("--drop", action="append", default=[])
    args = parser.parse_args()

    buildDir = os.path.abspath(args.build_dir)
    trees = (source + "/", buildDir + "/")
    used = {}
    for found in (pkgConfigFiles(buildDir), cacheFiles(buildDir, trees),
                  dependencyLogFiles(buildDir, trees)):
        for path, why in found.items():
            used.setdefault(path, why)

    roots = []
    for name in args.sets or ["build"]:
        roots += packageSet(args.install_deps, name)
    roots = [root for root in roots if root not in args.drop]
    depends, providers, base = installedPackages()
    brought, notInstalled = closure(roots + base, depends, providers)

    owned = owners(used)
    needed = {}
    unowned = []
    for path, packages in sorted(owned.items()):
        if not packages:
            unowned.append(path)
        elif not any(package in brought for package in packages):
            needed.setdefault(" or ".join(sorted(packages)), []).append(path)

    print("check_build_packages: %d files of %d packages checked against %d packages of the "
          "sets %s" % (len(used), len({p for ps in owned.values() for p in ps}),
                       len(brought), ", ".join(args.sets or ["build"])))
    for path in unowned:
        print("  no package owns %s (%s)" % (path, used[path]))
    for package, paths in sorted(needed.items()):
        print("missing package %s, used for:" % package)
        for path in paths[:5]:
            print("    %s (%s)" % (path, used[path]))
        if len(paths) > 5:
            print("    and %d more files" % (len(paths) - 5))
    for package in notInstalled:
        print("  %s of the sets is not installed here" % package)
    if needed or notInstalled:
        sys.exit(1)


if __name__ == "__main__":
    main()
