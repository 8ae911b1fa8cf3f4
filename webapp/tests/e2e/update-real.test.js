// The page's update flow against the real program (its update component pointed at an HTTPS
// release server on loopback with a certificate made here): check, download, confirm, apply, and
// the swap script booting the new version. A second run shows a failed download.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import path from 'node:path';
import { launch, openPage } from '../support/browser.js';
import { binDir, makeHome, until } from '../support/service.js';

const HARNESS = path.join(binDir(), '..', 'tests', 'vireon-update-harness');
const SHOTS = path.resolve(binDir(), '../screenshots');
const PROGRAM = 'vireon-update-harness';
const missing = !fs.existsSync(HARNESS);

// A self-signed certificate for localhost, made for this run only.
function makeCert(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'rsa:2048',
      '-nodes',
      '-days',
      '2',
      '-subj',
      '/CN=localhost',
      '-addext',
      'subjectAltName=DNS:localhost,IP:127.0.0.1',
      '-keyout',
      key,
      '-out',
      cert,
    ],
    { stdio: 'ignore' },
  );
  return { key, cert };
}

// The new version's program folder as a tarball: a program that passes its self-check and, on a
// real start, writes the boot stamp; random padding keeps it above the 1 MiB floor.
function makeRelease(dir) {
  const pkg = path.join(dir, 'pkg');
  fs.mkdirSync(pkg, { recursive: true });
  fs.writeFileSync(
    path.join(pkg, PROGRAM),
    '#!/bin/sh\n[ "$1" = --selfcheck ] && exit 0\n' +
      'mkdir -p "$LOCALAPPDATA/Vireon" && date +%s > "$LOCALAPPDATA/Vireon/boot.stamp"\n' +
      'echo started > "$(dirname "$0")/new-started"\n',
    { mode: 0o755 },
  );
  fs.writeFileSync(path.join(pkg, 'blob.bin'), crypto.randomBytes(1048576 + 100));
  const out = path.join(dir, 'release.tar.gz');
  execFileSync('tar', ['-czf', out, '-C', pkg, '.']);
  return fs.readFileSync(out);
}

async function releaseServer(tls, tarball, { brokenAsset = false } = {}) {
  const server = https.createServer(
    { key: fs.readFileSync(tls.key), cert: fs.readFileSync(tls.cert) },
    (req, res) => {
      const base = `https://localhost:${server.address().port}`;
      if (req.url === '/repos/owner/name/releases/latest') {
        res.setHeader('Content-Type', 'application/json');
        res.end(
          JSON.stringify({
            tag_name: 'v9.9.9',
            body: '本次更新：更快的扫描。',
            published_at: '2026-01-02T00:00:00Z',
            assets: [
              {
                name: 'vireon-linux.tar.gz',
                size: tarball.length,
                browser_download_url: `${base}/files/vireon-linux.tar.gz`,
              },
              {
                name: 'vireon-linux.tar.gz.sha256',
                size: 85,
                browser_download_url: `${base}/files/vireon-linux.tar.gz.sha256`,
              },
            ],
          }),
        );
      } else if (req.url === '/files/vireon-linux.tar.gz.sha256') {
        // The checksum the program fetches from the release itself before it downloads.
        res.end(`${crypto.createHash('sha256').update(tarball).digest('hex')}  vireon-linux.tar.gz\n`);
      } else if (req.url.endsWith('/files/vireon-linux.tar.gz') && !brokenAsset) {
        res.setHeader('Content-Length', tarball.length);
        res.end(tarball);
      } else {
        res.statusCode = 404;
        res.end('not found');
      }
    },
  );
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    base: `https://localhost:${server.address().port}`,
    close: () => new Promise((r) => server.close(r)),
  };
}

// Copies the program into a folder of its own and starts it headless against the release server.
async function startProgram(dirs, release, tls) {
  const app = path.join(dirs.root, 'app');
  fs.mkdirSync(app, { recursive: true });
  fs.copyFileSync(HARNESS, path.join(app, PROGRAM));
  fs.chmodSync(path.join(app, PROGRAM), 0o755);
  const env = {
    ...process.env,
    HOME: dirs.home,
    APPDATA: dirs.appdata,
    LOCALAPPDATA: dirs.local,
    TMPDIR: dirs.tmp,
    VIREON_RESOURCE_DIR: binDir(),
  };
  for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'XDG_RUNTIME_DIR']) delete env[k];
  const child = spawn(path.join(app, PROGRAM), ['--e2e-api', release.base, '--e2e-cert', tls.cert], {
    env,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  const exited = new Promise((r) => child.once('exit', (code) => r(code)));
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no address printed\n${out}`)), 30000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:\d+\//.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
  });
  return { app, child, url, exited };
}

describe(
  'update flow on the real program',
  { skip: missing && `the update harness is not built at ${HARNESS}` },
  () => {
    let dirs;
    let tls;
    let tarball;
    let browser;

    before(async () => {
      dirs = makeHome({});
      tls = makeCert(dirs.root);
      tarball = makeRelease(dirs.root);
      browser = await launch();
      fs.mkdirSync(SHOTS, { recursive: true });
    });

    after(async () => {
      await browser?.close();
      if (dirs) fs.rmSync(dirs.root, { recursive: true, force: true });
    });

    it('checks, downloads, confirms and applies; the new version boots', async () => {
      const release = await releaseServer(tls, tarball);
      const prog = await startProgram(dirs, release, tls);
      try {
        const { page, problems } = await openPage(browser.context);
        await page.goto(prog.url);
        await page.click('#settingsBtn');
        await page.waitForFunction(
          () => document.getElementById('versionFacts').textContent.includes('9.9.9'),
          null,
          { timeout: 30000 },
        );
        assert.match(await page.locator('#versionFacts').textContent(), /有新版本/);
        assert.equal(await page.locator('#releaseNotes').textContent(), '本次更新：更快的扫描。');
        await page.click('#updBtn');
        await page
          .waitForFunction(() => !document.getElementById('updConfirm').hidden, null, { timeout: 60000 })
          .catch(async (e) => {
            throw new Error(`${e.message}: ${await page.locator('#updStatus').textContent()}`);
          });
        assert.match(await page.locator('#updConfirmText').textContent(), /9\.9\.9/);
        await page.screenshot({ path: path.join(SHOTS, 'update-confirm.png') });
        await page.click('#updApply');
        await page.waitForFunction(() =>
          document.getElementById('updStatus').textContent.includes('即将退出'),
        );
        await page.screenshot({ path: path.join(SHOTS, 'update-applying.png') });
        assert.equal(await prog.exited, 0);
        // The update's files are in the program's private folder in the temporary folder.
        const staging = fs.readdirSync(dirs.tmp).find((n) => n.startsWith('vireon-update-'));
        assert.ok(staging, 'a private update folder in the temporary folder');
        const log = path.join(dirs.tmp, staging, 'vireon-update.log');
        await until(() => fs.existsSync(log) && fs.readFileSync(log, 'utf8').includes('boot confirmed'), {
          timeoutMs: 60000,
          what: 'the swap script to confirm the boot',
        });
        // After that line the script still removes the old folder and then itself.
        await until(() => !fs.existsSync(path.join(dirs.tmp, staging, 'vireon-update.sh')), {
          timeoutMs: 30000,
          what: 'the swap script to finish',
        });
        assert.ok(fs.existsSync(path.join(prog.app, 'new-started')));
        assert.ok(!fs.existsSync(`${prog.app}.old`));
        assert.deepEqual(problems, []);
        await page.close();
      } finally {
        prog.child.kill('SIGKILL');
        await release.close();
      }
    });

    it('shows a failed download and leaves the program running', async () => {
      fs.rmSync(path.join(dirs.root, 'app'), { recursive: true, force: true });
      const release = await releaseServer(tls, tarball, { brokenAsset: true });
      const prog = await startProgram(dirs, release, tls);
      try {
        const { page } = await openPage(browser.context);
        await page.goto(prog.url);
        await page.click('#settingsBtn');
        await page.waitForFunction(
          () => document.getElementById('versionFacts').textContent.includes('9.9.9'),
          null,
          { timeout: 30000 },
        );
        await page.click('#updBtn');
        await page.waitForFunction(
          () => document.getElementById('updStatus').textContent.includes('下载更新失败'),
          null,
          { timeout: 60000 },
        );
        assert.match(await page.locator('#updStatus').textContent(), /HTTP 错误 404/);
        await page.screenshot({ path: path.join(SHOTS, 'update-failed.png') });
        assert.equal(prog.child.exitCode, null);
        await page.close();
      } finally {
        prog.child.kill('SIGKILL');
        await release.close();
      }
    });
  },
);
