#!/usr/bin/env python3
"""Runs check-layers.py against small planted trees: each knot it must refuse, and the shapes it
must let pass. Part of `scripts/vr check`."""
import subprocess
import sys
import tempfile
from pathlib import Path

CHECK = Path(__file__).resolve().parent / "check-layers.py"

# (name, {file: [included files]}, the text the refusal must contain, or None for a pass)
CASES = [
    ("header and source of two units tie them",
     {"core/a.hpp": [], "core/a.cpp": ["core/a.hpp", "core/b.hpp"],
      "core/b.hpp": [], "core/b.cpp": ["core/b.hpp", "core/a.hpp"]},
     "units (header + source) that include each other: core/a, core/b"),
    ("a loop of three units through their sources",
     {"server/a.hpp": [], "server/a.cpp": ["server/b.hpp"],
      "server/b.hpp": [], "server/b.cpp": ["server/c.hpp"],
      "server/c.hpp": ["server/a.hpp"]},
     "units (header + source) that include each other: server/a, server/b, server/c"),
    ("two headers that include each other",
     {"core/a.hpp": ["core/b.hpp"], "core/b.hpp": ["core/a.hpp"]},
     "units (header + source) that include each other: core/a, core/b"),
    ("an include up the stack",
     {"core/a.hpp": ["server/s.hpp"], "server/s.hpp": []},
     "core/a.hpp: includes server/s.hpp, which is not below module 'core'"),
    ("two rooms that include each other",
     {"collect/logs/a.hpp": ["collect/db/b.hpp"], "collect/db/b.hpp": [],
      "collect/db/c.hpp": ["collect/logs/d.hpp"], "collect/logs/d.hpp": []},
     "rooms that include each other: collect/db, collect/logs"),
    ("a module outside the stack",
     {"extra/a.hpp": []},
     "module 'extra' has no place in the stack"),
    ("a unit's source includes its own header and a chain goes one way",
     {"core/a.hpp": [], "core/a.cpp": ["core/a.hpp", "core/b.hpp"],
      "core/b.hpp": [], "core/b.cpp": ["core/b.hpp", "platform/p.hpp"], "platform/p.hpp": []},
     None),
]


def plant(root: Path, files) -> None:
    for rel, includes in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("".join(f'#include "{inc}"\n' for inc in includes) + "#include <vector>\n")


def main() -> int:
    failures = 0
    for name, files, refusal in CASES:
        with tempfile.TemporaryDirectory() as tmp:
            plant(Path(tmp), files)
            run = subprocess.run([sys.executable, str(CHECK), tmp], capture_output=True, text=True)
        if refusal is None:
            ok = run.returncode == 0
        else:
            ok = run.returncode == 1 and refusal in run.stderr
        if not ok:
            failures += 1
            print(f"FAILED: {name}: exit {run.returncode}\n{run.stdout}{run.stderr}", file=sys.stderr)
    if failures:
        return 1
    print(f"test-check-layers: {len(CASES)} planted trees judged as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
