#!/usr/bin/env python3
"""Checks the #include lines of src/: no include cycle between files (a header and its .cpp
count as one), and no folder that includes a folder above it or beside it.

    scripts/check_layers.py [SRC_DIR]

Prints every offence and exits 1 when there is one.
"""

import os
import re
import sys

# Each folder may include the folders of lower rank; splitter and rebuilder never each other.
RANK = {"platform": 0, "codecs": 1, "container": 2, "splitter": 3, "rebuilder": 3, "lib": 4, "frontend": 5}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def modules(src):
    """Maps folder/stem to the set of folder/stem it includes."""
    graph = {}
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            stem, ext = os.path.splitext(name)
            if ext not in (".h", ".cpp"):
                continue
            node = graph.setdefault(folder + "/" + stem, set())
            with open(os.path.join(path, name), encoding="utf-8", errors="replace") as f:
                for line in f:
                    m = INCLUDE.match(line)
                    if m and "/" in m.group(1):
                        node.add(os.path.splitext(m.group(1))[0])
    return graph


def cycles(graph):
    """The strongly connected components of more than one node (Tarjan)."""
    index, low, on_stack, stack, found = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph.get(v, ())):
            if w not in graph:
                continue
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            component = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                component.append(w)
                if w == v:
                    break
            if len(component) > 1:
                found.append(sorted(component))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return found


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src")
    graph = modules(src)
    problems = []
    for node, targets in sorted(graph.items()):
        folder = node.split("/")[0]
        for target in sorted(targets):
            if target not in graph:
                problems.append("%s includes %s, which is not in src/" % (node, target))
                continue
            other = target.split("/")[0]
            if other == folder:
                continue
            if folder not in RANK or other not in RANK:
                problems.append("%s includes %s: folder without a layer" % (node, target))
            elif RANK[other] >= RANK[folder]:
                problems.append("%s includes %s: %s is not below %s" % (node, target, other, folder))
    for component in cycles(graph):
        problems.append("include cycle: " + " <-> ".join(component))
    for p in problems:
        print(p)
    print("%d files checked, %d problems" % (len(graph), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
