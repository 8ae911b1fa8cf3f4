#!/usr/bin/env python3
"""Refuses includes that go against the module stack, and two-way include ties inside a module.

The stack, bottom to top: platform, core, pricing, collect, then the audit, the server, the history and the sync, then the
refresher, then the update component, then the shell (src/main) beside the report. A file may
include its own module and the modules below it.
Inside a module, no two units and no two rooms (the collection's scanners/, logs/, db/, run/) may
include each other, directly or around a loop. A unit is a header and its source file together
(x.hpp + x.cpp): x.cpp including y.hpp while y.cpp includes x.hpp ties x and y as surely as two
headers including each other, though no file includes another twice round.

Usage: check-layers.py [SRC]   (SRC defaults to the repository's src/; the tests point it at a
planted tree)
"""
import re
import sys
from pathlib import Path

RANK = {"platform": 0, "core": 1, "pricing": 2, "collect": 3, "audit": 4, "server": 4, "history": 4, "sync": 4, "refresher": 5, "update": 6, "main": 7, "report": 7}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module_of(rel: str) -> str:
    parts = rel.split("/")
    if parts[0] == "collect" and len(parts) > 2 and parts[1] == "audit":
        return "audit"
    return parts[0]


def unit_of(rel: str) -> str:
    """The unit a file belongs to: its path without the .hpp / .cpp suffix."""
    return rel.rsplit(".", 1)[0]


def room_of(rel: str) -> str:
    parts = rel.split("/")
    return "/".join(parts[:2]) if len(parts) > 2 else parts[0]


def strongly_connected(graph):
    """Tarjan's algorithm; the components of more than one node."""
    index, low, stack, on, out = {}, {}, [], set(), []
    counter = [0]

    def visit(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in graph.get(v, ()):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            if len(comp) > 1:
                out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def main(argv) -> int:
    root = Path(argv[1]).resolve() if len(argv) > 1 else Path(__file__).resolve().parent.parent / "src"
    files = {p.relative_to(root).as_posix(): p for p in root.rglob("*") if p.suffix in (".cpp", ".hpp")}
    problems = []
    unit_graph, room_graph = {}, {}
    for rel, path in sorted(files.items()):
        mod = module_of(rel)
        if mod not in RANK:
            problems.append(f"{rel}: module '{mod}' has no place in the stack (add it to RANK)")
            continue
        for inc in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            if inc not in files:
                continue  # a system or library header, or a generated one
            target = module_of(inc)
            if target != mod and RANK.get(target, 99) >= RANK[mod]:
                problems.append(f"{rel}: includes {inc}, which is not below module '{mod}'")
            if target == mod and unit_of(inc) != unit_of(rel):
                unit_graph.setdefault(unit_of(rel), set()).add(unit_of(inc))
                a, b = room_of(rel), room_of(inc)
                if a != b:
                    room_graph.setdefault(a, set()).add(b)
    for comp in strongly_connected(unit_graph):
        problems.append("units (header + source) that include each other: " + ", ".join(comp))
    for comp in strongly_connected(room_graph):
        problems.append("rooms that include each other: " + ", ".join(comp))
    if problems:
        print("module stack broken:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    units = len({unit_of(rel) for rel in files})
    print(f"check-layers: {len(files)} files ({units} units) keep to the module stack")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
