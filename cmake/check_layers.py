#!/usr/bin/env python3
"""Checks every quoted #include of the repository against the layer table (cmake/layers.txt).

A file's folder is its top-level folder; below app/ and engine/ it is the folder one level down
(app/core, app/features/home: two levels for features). An include of a file in another folder is
an edge. Between top-level folders and between app/ folders only the edges the table lists are
allowed; inside engine/ every edge is allowed but those the table forbids. Test files
(*_test.cpp, *_fuzz.cpp and the testing/ folders) may also take the table's test edges.

The table itself must have no cycle among the app's folders, counting production and test edges
together (nor among the top-level folders): a folder that reaches itself is reported with the
folders of its cycle.

usage: check_layers.py SOURCE_DIR [--print-app-edges]
  --print-app-edges  prints the app/ edges the tree has now, in the table's form, and exits
"""
import collections
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
TOP = ("base", "engine", "toolkit", "tarnwick-core", "app", "runner", "corecli", "tools",
       "bench", "tests")


def folder(path):
    """The folder an edge is counted from or to, for a path relative to the source root."""
    parts = path.split("/")
    if parts[0] == "app" and len(parts) > 2:
        if parts[1] == "features" and len(parts) > 3:
            return "app/features/" + parts[2]
        return "app/" + parts[1]
    if parts[0] == "engine" and len(parts) > 2:
        return "engine/" + parts[1]
    return parts[0]


def is_test_file(path):
    name = os.path.basename(path)
    return (name.endswith(("_test.cpp", "_fuzz.cpp")) or "/testing/" in path
            or path.startswith("tests/"))


def read_table(path):
    """{section: {from: set(to)}} for the sections top, app, test and engine-forbidden."""
    table = collections.defaultdict(lambda: collections.defaultdict(set))
    section = None
    with open(path) as f:
        for number, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                section = line[1:-1]
                continue
            if section is None or ":" not in line:
                raise SystemExit(f"{path}:{number}: expected '[section]' or 'from: to ...'")
            source, targets = line.split(":", 1)
            table[section][source.strip()].update(targets.split())
    return table


def edges(root):
    """(file, line number, from folder, to folder, included path) for every cross-folder include."""
    for top in TOP:
        for directory, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = [d for d in dirs if not d.startswith(("build", "."))]
            for name in files:
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                full = os.path.join(directory, name)
                rel = os.path.relpath(full, root)
                with open(full, errors="replace") as f:
                    text = f.read()
                for match in INCLUDE.finditer(text):
                    target = match.group(1)
                    if target.split("/")[0] not in TOP:
                        continue  # a header beside the file or a generated one
                    a, b = folder(rel), folder(target)
                    if a != b:
                        line = text.count("\n", 0, match.start()) + 1
                        yield rel, line, a, b, target


def below(name):
    """The part of a folder's name below its top-level folder ("" for the top-level folder)."""
    return name.split("/", 1)[1] if "/" in name else ""


def allowed(table, rel, a, b):
    ta, tb = a.split("/")[0], b.split("/")[0]
    test = is_test_file(rel)
    if test and b in table["test"].get(ta, set()) | table["test"].get(a, set()):
        return True
    if ta == tb == "engine":
        return below(b) not in table["engine-forbidden"].get(below(a), ())
    if ta == tb == "app":
        key = below(a) or "."
        return (below(b) or ".") in table["app"].get(key, set()) | (
            table["app-test"].get(key, set()) if test else set())
    if ta == tb:
        return True
    return tb in table["top"].get(ta, ())


def cycles(graph):
    """The strongly connected components of `graph` ({node: set(node)}) with more than one node,
    each sorted, in sorted order (Tarjan's algorithm, iterative)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    nodes = sorted(set(graph) | {b for targets in graph.values() for b in targets})
    for root in nodes:
        if root in index:
            continue
        work = [(root, iter(sorted(graph.get(root, ()))))]
        index[root] = low[root] = len(index)
        stack.append(root)
        on_stack.add(root)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph.get(child, ())))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == node:
                        break
                if len(component) > 1:
                    found.append(sorted(component))
    return sorted(found)


def table_cycles(table):
    """The cycles of the table's app edges (production and test) and of its top-level edges (with
    the test edges, counted to the top-level folder they name), as lists of folder names."""
    app = collections.defaultdict(set)
    for section in ("app", "app-test"):
        for source, targets in table[section].items():
            app[source] |= targets
    top = collections.defaultdict(set)
    for section in ("top", "test"):
        for source, targets in table[section].items():
            top[source.split("/")[0]] |= {t.split("/")[0] for t in targets} - {source.split("/")[0]}
    return [["app/" + f for f in c] for c in cycles(app)] + cycles(top)


def main():
    if len(sys.argv) < 2:
        raise SystemExit(__doc__)
    root = sys.argv[1]
    if "--print-app-edges" in sys.argv:
        prod, test = collections.defaultdict(set), collections.defaultdict(set)
        for rel, _, a, b, _ in edges(root):
            if a.split("/")[0] == b.split("/")[0] == "app":
                (test if is_test_file(rel) else prod)[below(a) or "."].add(below(b) or ".")
        print("[app]")
        for k in sorted(prod):
            print(f"{k}: {' '.join(sorted(prod[k]))}")
        print("\n[app-test]")
        for k in sorted(test):
            extra = test[k] - prod.get(k, set())
            if extra:
                print(f"{k}: {' '.join(sorted(extra))}")
        return 0
    table = read_table(os.path.join(root, "cmake", "layers.txt"))
    bad = [e for e in edges(root) if not allowed(table, e[0], e[2], e[3])]
    for rel, line, a, b, target in bad:
        print(f"{rel}:{line}: {a} must not include {target} (no edge {a} -> {b} in cmake/layers.txt)")
    loops = table_cycles(table)
    for loop in loops:
        print(f"cmake/layers.txt: the folders {', '.join(loop)} include each other in a cycle")
    return 1 if bad or loops else 0


if __name__ == "__main__":
    sys.exit(main())
