#!/usr/bin/env python3
# Claims a slot of test ports for a shell-driven test, on the grid of tests/support/ports.hpp: a
# block of 1000 ports from VIREON_TEST_PORT_BASE (default 10000), slots of 24 ports, a slot owned
# while its first port is listened on. Prints the slot's first port past the claim (the program's
# VIREON_PORT_BASE) and holds the claim until its standard input ends or its parent is gone, so a
# script runs it as a coprocess and the slot goes back when the script ends:
#   coproc SLOT { python3 tests/support/port_slot.py; }
#   read -r PORT_BASE <&"${SLOT[0]}"
import os
import select
import socket
import sys

BLOCK, SLOT, DEFAULT_BASE = 1000, 24, 10000


def block_base():
    v = os.environ.get("VIREON_TEST_PORT_BASE", "")
    n = int(v) if v.isdigit() else 0
    return n if 1024 <= n and n + BLOCK <= 65536 else DEFAULT_BASE


def main():
    base, slots = block_base(), BLOCK // SLOT
    for i in range(slots):
        claim = base + ((os.getpid() + i) % slots) * SLOT
        s = socket.socket()
        try:
            s.bind(("127.0.0.1", claim))
            s.listen(1)
        except OSError:
            s.close()
            continue
        print(claim + 1, flush=True)
        parent = os.getppid()
        while os.getppid() == parent:
            ready, _, _ = select.select([sys.stdin], [], [], 1.0)
            if ready and not os.read(sys.stdin.fileno(), 4096):
                break
        return 0
    print(f"no free test port slot in {base}-{base + BLOCK - 1}", file=sys.stderr)
    return 1


sys.exit(main())
