// What a daily user meets beyond the figures, against a stand-in service: the list of supported
// tools with its search, the page following a rescan the tray started, the export in the desktop
// window through the bridge's save dialog, model names cut in the middle at 1000 px, and the
// update check that runs only when asked once its setting is off.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageOnStub } from '../support/stub-page.js';
import { syntheticPayload } from '../support/stub-service.js';

const TODAY = new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);
const SHOTS = path.resolve(
  process.env.VIREON_BIN_DIR ?? path.resolve(import.meta.dirname, '../../../build/bin'),
  '../screenshots',
);
const shot = async (page, name, options = {}) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name), ...options });
};
const ready = () => window.vireonStats.renders > 0 && window.vireonStats.pendingTables === 0;

const TOOLS = [
  {
    id: 'kimi',
    name: '月之暗面 Kimi',
    en: 'Kimi',
    vendor: 'Moonshot AI',
    region: 'CN',
    form: 'cli-desktop',
    format: 'jsonl_generic',
    status: 'verified',
    note: '',
    paths: [
      { template: '{home}/.kimi/sessions', path: '/home/u/.kimi/sessions', found: true },
      { template: '{home}/.kimi-code/sessions', path: '/home/u/.kimi-code/sessions', found: false },
    ],
    found: true,
  },
  {
    id: 'trae',
    name: '字节 TRAE',
    en: 'TRAE',
    vendor: 'ByteDance',
    region: 'CN',
    form: 'ide',
    format: 'sqlcipher_encrypted',
    status: 'encrypted',
    note: '',
    paths: [{ template: '{home}/.trae-cn', path: '/home/u/.trae-cn', found: false }],
    found: false,
  },
  {
    id: 'ark',
    name: '字节 火山方舟',
    en: 'Volcano Ark',
    vendor: 'ByteDance',
    region: 'CN',
    form: 'api',
    format: 'api_sync',
    status: 'api_only',
    note: '',
    paths: [],
    found: false,
  },
];

describe('supported tools', () => {
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: () => syntheticPayload(50, { today: TODAY, days: 10 }), tools: TOOLS },
    { ready },
  );
  before(() => ({ page, problems } = opened));

  it('lists every tool with its places here and searches them', async () => {
    await page.click('#toolsBtn');
    await page.waitForFunction(() => document.querySelectorAll('#toolsBody tr').length === 3);
    assert.equal(await page.textContent('#toolsCount'), '共 3 个工具，本机找到 1 个的数据位置');
    const kimi = await page.textContent('#toolsBody tr:first-child');
    assert.match(kimi, /月之暗面 Kimi.*kimi.*Moonshot AI.*命令行 \/ 桌面.*已验证/s);
    assert.match(kimi, /\/home\/u\/\.kimi\/sessions ✓ 找到/);
    assert.match(await page.textContent('#toolsBody tr:last-child'), /没有本地数据/);
    await shot(page, 'dashboard-tools.png');

    await page.fill('#toolsSearch', 'bytedance ide');
    await page.waitForFunction(() => document.querySelectorAll('#toolsBody tr').length === 1);
    assert.match(await page.textContent('#toolsBody'), /字节 TRAE.*本地数据加密/s);
    assert.match(await page.textContent('#toolsCount'), /显示 1 个/);
    await page.fill('#toolsSearch', 'nothing-like-this');
    await page.waitForFunction(() => /没有与/.test(document.getElementById('toolsBody').textContent));
    await shot(page, 'dashboard-tools-no-match.png');
    await page.click('#toolsView .dialog-head button');
    assert.equal(await page.evaluate(() => document.getElementById('toolsView').open), false);
    assert.deepEqual(problems, []);
  });
});

describe('a rescan started by the tray', () => {
  let page;
  let problems;
  let stub;
  let build = 1;
  const payloads = {
    1: syntheticPayload(30, { today: TODAY, days: 5, agents: 2, models: 2 }),
    2: syntheticPayload(300, { today: TODAY, days: 5, agents: 2, models: 2 }),
  };
  const opened = pageOnStub({ summaries: () => payloads[build] }, { ready });
  before(() => ({ page, problems, stub } = opened));

  it('is followed at once, not at the next idle poll', async () => {
    const before = await page.getAttribute('#kpiTokens', 'title');
    const calls = stub.state.summaryCalls;
    build = 2;
    // What the tray runs in the page with the service's reply.
    await page.evaluate(() =>
      window.vireonFollowBuild({ ok: true, started: true, queued: false, built_at: null }),
    );
    // The idle poll would come after 30 s; the followed build is there well before.
    await page.waitForFunction((old) => document.getElementById('kpiTokens').title !== old, before, {
      timeout: 15000,
    });
    assert.ok(stub.state.summaryCalls > calls);
    assert.deepEqual(problems, []);
  });
});

describe('export in the desktop window', () => {
  let page;
  let problems;
  const opened = pageOnStub({ summaries: () => syntheticPayload(60, { today: TODAY, days: 10 }) }, { ready });
  before(() => ({ page, problems } = opened));

  // The window's bridge offers save_file; here it is played by the test.
  const bridge = (answer) =>
    page.evaluate((a) => {
      window.__saves = [];
      const api = {
        save_file: (name, text, kind) => (window.__saves.push({ name, text, kind }), Promise.resolve(a)),
      };
      if (!window.vireon) Object.defineProperty(window, 'vireon', { value: { api }, configurable: true });
      else window.vireon.api = api;
    }, answer);

  it('asks the save dialog with a name carrying the range and time, and says where it went', async () => {
    await bridge({ ok: true, path: '/home/u/文档/vireon-export.csv' });
    await page.click('#rangeSeg button[data-range="7d"]');
    await page.click('#exportCsv');
    await page.waitForFunction(() => !document.getElementById('noticeBanner').hidden);
    const [save] = await page.evaluate(() => window.__saves);
    assert.equal(save.kind, 'csv');
    assert.match(save.name, /^vireon-\d{4}-\d{2}-\d{2}_\d{4}-\d{2}-\d{2}-\d{8}-\d{6}\.csv$/);
    assert.ok(save.text.startsWith('\uFEFF日期,'));
    assert.match(
      await page.textContent('#noticeBanner'),
      /^已导出 \d+ 行到 \/home\/u\/文档\/vireon-export\.csv$/,
    );
    await shot(page, 'dashboard-export-saved.png', { clip: { x: 0, y: 0, width: 1280, height: 200 } });
  });

  it('says why a save failed, and nothing when it was cancelled', async () => {
    await bridge({ ok: false, error: '无法写入 /home/u/x.json\nPermission denied' });
    await page.click('#exportJson');
    await page.waitForFunction(() =>
      document.getElementById('noticeBanner').className.includes('banner-error'),
    );
    assert.equal(
      await page.textContent('#noticeBanner'),
      '导出失败：无法写入 /home/u/x.json\nPermission denied',
    );
    await shot(page, 'dashboard-export-failed.png', { clip: { x: 0, y: 0, width: 1280, height: 220 } });
    await page.evaluate(() => (document.getElementById('noticeBanner').hidden = true));
    await bridge({ ok: false, cancelled: true });
    await page.click('#exportJson');
    await page.waitForFunction(() => window.__saves.length === 1);
    assert.equal(await page.isHidden('#noticeBanner'), true);
    assert.deepEqual(problems, []);
  });
});

describe('model names at 1000 px', () => {
  let page;
  let problems;
  const LONG = [
    'claude-sonnet-4-5-20250929-thinking-extended',
    'claude-opus-4-1-20250805',
    'gemini-2.5-pro-preview-06-05',
  ];
  const payload = () => {
    const p = syntheticPayload(120, { today: TODAY, days: 10, agents: 2, models: 3 });
    p.matrix.forEach((r, i) => (r.model = LONG[i % LONG.length]));
    return p;
  };
  const opened = pageOnStub({ summaries: payload }, { viewport: { width: 1000, height: 800 }, ready });
  before(() => ({ page, problems } = opened));

  it('are cut in the middle so their date or version stays', async () => {
    const names = await page.$$eval('#modelsTable .nm', (els) => els.map((e) => [e.title, e.textContent]));
    assert.equal(names.length, 3);
    for (const [full, shown] of names) {
      if (full.length <= 17) assert.equal(shown, full);
      else {
        assert.ok(shown.includes('…'), shown);
        assert.equal(full.slice(-4), shown.slice(-4), `${full} -> ${shown}`);
      }
    }
    assert.ok(names.some(([, shown]) => shown.endsWith('extended') || shown.endsWith('20250929')));
    const initials = await page.$$eval('#modelsTable .badge', (els) => els.map((e) => e.textContent));
    assert.equal(new Set(initials).size, initials.length, initials.join(' '));
    await page.evaluate(() => document.getElementById('modelsTable').scrollIntoView());
    await shot(page, 'dashboard-model-names-1000.png');
    assert.deepEqual(problems, []);
  });
});

describe('update check turned off', () => {
  let page;
  let problems;
  let stub;
  const version = (check, state) =>
    check || state.settings.auto_update_check !== false
      ? {
          version: '0.1.0',
          latest: null,
          has_update: false,
          error: '无法检查更新（网络或发布服务不可用）\nconnect: Connection refused',
        }
      : { version: '0.1.0', latest: null, has_update: false, checking: false, auto_check: false };
  const opened = pageOnStub(
    { summaries: () => syntheticPayload(20, { today: TODAY, days: 3 }), version, update: { ms: 10 } },
    { ready },
  );
  before(async () => {
    ({ page, problems, stub } = opened);
    stub.state.settings.auto_update_check = false;
  });

  it('opens the settings without a check, and checks when the button asks', async () => {
    await page.click('#settingsBtn');
    await page.waitForFunction(() =>
      /未检查（自动检查已关闭）/.test(document.getElementById('versionFacts').textContent),
    );
    assert.equal(await page.isChecked('#autoCheck'), false);
    assert.deepEqual(stub.state.versionCalls, ['plain']);
    await shot(page, 'settings-auto-check-off.png');

    await page.click('#updBtn');
    await page.waitForFunction(() =>
      /connect: Connection refused/.test(document.getElementById('updStatus').textContent),
    );
    assert.equal(stub.state.versionCalls[1], 'check');
    assert.equal(
      await page.textContent('#updStatus'),
      '无法检查更新（网络或发布服务不可用）\nconnect: Connection refused',
    );
    await shot(page, 'settings-check-failed.png');

    await page.check('#autoCheck');
    await page.waitForFunction(() => /已开启/.test(document.getElementById('autoCheckStatus').textContent));
    assert.equal(stub.state.settings.auto_update_check, true);
    assert.deepEqual(problems, []);
  });
});
