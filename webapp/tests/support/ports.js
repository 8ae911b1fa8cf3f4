// Loopback ports for page tests that start the program, which tries the twenty ports from its
// test hook VIREON_PORT_BASE on. The same grid as the C++ tests' (tests/support/ports.hpp): a block
// of PORT_BLOCK ports from VIREON_TEST_PORT_BASE (default 10000), cut into slots of PORT_SLOT ports;
// a process owns a slot while it listens on the slot's first port, so test processes side by side
// (other stages of the CI, the C++ tests) never share a port.
import net from 'node:net';

export const PORT_BLOCK = 1000;
export const PORT_SLOT = 24;
const DEFAULT_BLOCK_BASE = 10000;

export function portBlockBase() {
  const v = process.env.VIREON_TEST_PORT_BASE;
  const n = /^\d+$/.test(v ?? '') ? Number(v) : NaN;
  return n >= 1024 && n + PORT_BLOCK <= 65536 ? n : DEFAULT_BLOCK_BASE;
}

function listenOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen({ port, host: '127.0.0.1', exclusive: true, backlog: 1 }, () => resolve(server));
  });
}

// Claims a free slot: `first` is the program's VIREON_PORT_BASE; `release` gives the slot back.
export async function claimPortSlot() {
  const slots = Math.floor(PORT_BLOCK / PORT_SLOT);
  const base = portBlockBase();
  for (let i = 0; i < slots; i++) {
    const claim = base + ((process.pid + i) % slots) * PORT_SLOT;
    const server = await listenOn(claim);
    if (server) {
      server.unref();
      return { first: claim + 1, release: () => new Promise((r) => server.close(r)) };
    }
  }
  throw new Error(`no free test port slot in ${base}-${base + PORT_BLOCK - 1}`);
}
