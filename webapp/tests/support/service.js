// Starts the real `vireon` program headless on a temporary fixture home and reads the address it
// prints. The home, roaming, local and temporary folders all live under one temporary folder that
// `stop` removes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { claimPortSlot } from './ports.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '../../..');
const START_TIMEOUT_MS = 30000;

export function binDir() {
  return process.env.VIREON_BIN_DIR
    ? path.resolve(process.env.VIREON_BIN_DIR)
    : path.join(REPO, 'build', 'bin');
}

export function vireonPath() {
  return path.join(binDir(), 'vireon');
}

// Makes the fixture folders; `files` maps paths relative to HOME to their contents.
export function makeHome(files) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vr-e2e-'));
  const dirs = {
    root,
    home: path.join(root, 'home'),
    appdata: path.join(root, 'appdata'),
    local: path.join(root, 'local'),
    tmp: path.join(root, 'tmp'),
  };
  for (const d of [dirs.home, dirs.appdata, dirs.local, dirs.tmp]) fs.mkdirSync(d, { recursive: true });
  for (const [rel, text] of Object.entries(files)) {
    const p = path.join(dirs.home, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, text);
  }
  dirs.dataDir = path.join(dirs.local, 'Vireon');
  return dirs;
}

export async function startVireon(dirs) {
  // A port range of this run's own, apart from every other test process's and from the ports a
  // dashboard the developer has open takes.
  const slot = await claimPortSlot();
  const env = {
    ...process.env,
    HOME: dirs.home,
    APPDATA: dirs.appdata,
    LOCALAPPDATA: dirs.local,
    TMPDIR: dirs.tmp,
    VIREON_PORT_BASE: String(slot.first),
  };
  // Headless: no window and no tray. The single-instance lock then lives in the fixture's
  // temporary folder, so a dashboard the developer has open does not take this run's place.
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR']) delete env[k];
  const child = spawn(vireonPath(), [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(
      () => reject(new Error(`vireon printed no address within ${START_TIMEOUT_MS} ms\n${out}\n${err}`)),
      START_TIMEOUT_MS,
    );
    child.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`vireon ended with code ${code} before printing its address\n${out}\n${err}`));
    });
  }).catch(async (e) => {
    await slot.release();
    throw e;
  });
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const gone = new Promise((r) => child.once('exit', r));
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
      await gone;
      clearTimeout(timer);
    }
    fs.rmSync(dirs.root, { recursive: true, force: true });
    await slot.release();
  };
  return { url, child, stop, stderr: () => err };
}

// Polls `fn` until it gives a true value or the time is up.
export async function until(fn, { timeoutMs = 30000, everyMs = 200, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, everyMs));
  }
}
