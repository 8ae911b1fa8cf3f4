// The page against the real service on a fixture home with a few Claude Code log lines.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage } from '../support/browser.js';
import { binDir, makeHome, startVireon, until, vireonPath } from '../support/service.js';

const DAY_MS = 86400000;
const NOW = Date.now();
const TODAY = new Date(NOW).toISOString();
const EARLIER = new Date(NOW - 10 * DAY_MS).toISOString();

const line = (ts, session, id, model, inp, cw, cr, out) =>
  JSON.stringify({
    type: 'assistant',
    timestamp: ts,
    sessionId: session,
    uuid: `u-${id}`,
    message: {
      id,
      model,
      usage: {
        input_tokens: inp,
        cache_creation_input_tokens: cw,
        cache_read_input_tokens: cr,
        output_tokens: out,
      },
    },
  });

// Three usage lines (one repeated, as these logs do) in two sessions: 1,650 tokens today and
// 5,500 ten days earlier, 7,150 in all.
const LOG =
  [
    line(TODAY, 'sess-today-000001', 'msg-1', 'claude-sonnet-4-5', 100, 200, 1200, 150),
    line(TODAY, 'sess-today-000001', 'msg-1', 'claude-sonnet-4-5', 100, 200, 1200, 150),
    line(EARLIER, 'sess-older-000002', 'msg-2', 'claude-opus-4-1', 1000, 0, 4000, 500),
  ].join('\n') + '\n';
const TOTAL = 1650 + 5500;
const TODAY_TOKENS = 1650;
const OPUS_TOKENS = 5500;

const exact = (n) => n.toLocaleString('en-US');
const missing = !fs.existsSync(vireonPath());

describe(
  'dashboard on the real service',
  { skip: missing && `vireon is not built at ${vireonPath()} (set VIREON_BIN_DIR or build first)` },
  () => {
    let dirs;
    let svc;
    let browser;
    let page;
    let problems;
    const titlebar = [];

    before(async () => {
      dirs = makeHome({ '.claude/projects/demo/session.jsonl': LOG });
      svc = await startVireon(dirs);
      await until(
        async () => {
          const r = await fetch(svc.url + 'api/summary').catch(() => null);
          if (r && r.status === 404) throw new Error('the service answers no /api/summary route');
          const p = r && r.ok ? await r.json() : null;
          return p && p._meta && p._meta.has_data && !p.building;
        },
        { timeoutMs: 120000, what: 'the first full build' },
      );
      browser = await launch();
      ({ page, problems } = await openPage(browser.context));
      await page.exposeFunction('recordTitlebar', (dark) => titlebar.push(dark));
      await page.addInitScript(() => {
        window.vireon = {
          api: { set_titlebar: (dark) => window.recordTitlebar(dark), open_external: () => {} },
        };
      });
      await page.goto(svc.url);
      await page.waitForFunction(() => window.vireonStats.firstDataAt > 0 && window.vireonStats.chartsAt > 0);
    });

    after(async () => {
      await browser?.close();
      await svc?.stop();
    });

    const text = (sel) => page.locator(sel).textContent();

    it('shows the fixture totals in the headline figures and tables', async () => {
      assert.equal(await page.locator('#kpiTokens').getAttribute('title'), exact(TOTAL));
      assert.match(await text('#kpiTokensExact'), new RegExp(`^${exact(TOTAL)} `));
      assert.equal(await text('#kpiRequests'), '2');
      const payload = await (await fetch(svc.url + 'api/summary')).json();
      assert.equal(payload.kpi_all.tokens, TOTAL);
      // After the cache counters: the price facts (where the user's own prices go, and the
      // snapshot's date), where each source looked, the limits and blocks, the display zone, the
      // hours and the projects, the machines, then the history.
      assert.deepEqual(Object.keys(payload).slice(-11), [
        'cache_stats',
        'pricing',
        'places',
        'limits',
        'blocks',
        'zone',
        'hours',
        'projects',
        'devices',
        'history',
        '_meta',
      ]);
      // Without a sync folder this machine alone, holding every token.
      assert.equal(payload.devices.length, 1);
      assert.equal(payload.devices[0].local, true);
      assert.equal(payload.devices[0].tokens, TOTAL);
      assert.deepEqual(
        payload.places.find((s) => s.name === 'Claude Code').places.map((p) => [p.found, p.files]),
        [
          ['missing', 0],
          ['missing', 0],
          ['files', 1],
          ['missing', 0],
        ],
      );
      assert.equal(payload.agent_names['claude-code'], 'Claude Code');
      assert.match(payload.pricing.custom_files.at(-1).path, /custom-pricing\.json$/);
      assert.match(payload.pricing.catalogue_date, /^\d{4}-\d{2}-\d{2}$/);
      const cost = payload.kpi_all.cost_usd;
      assert.equal(
        await text('#kpiCost'),
        '$' +
          (cost < 0.01 && cost > 0
            ? cost.toFixed(4)
            : cost.toLocaleString('en-US', { minimumFractionDigits: 2, maximumFractionDigits: 2 })),
      );
      assert.equal(await text('#kpiCache'), ((5200 / 6500) * 100).toFixed(1) + '%');
      assert.equal(await page.locator('#modelsTable tbody tr').count(), 2);
      assert.equal(await page.locator('#sessionsTable tbody tr').count(), 2);
      assert.match(await text('#sessionsTable tbody'), /sess-today-0/);

      const firstModel = () => text('#modelsTable tbody tr:first-child td:first-child');
      assert.equal(await firstModel(), 'COclaude-opus-4-1');
      await page.click('#modelsTable th[data-key="tokens"]');
      assert.equal(await firstModel(), 'CSclaude-sonnet-4-5');
      assert.equal(
        await page.locator('#modelsTable th[data-key="tokens"]').getAttribute('aria-sort'),
        'ascending',
      );
    });

    it('fills the hour heatmap and the projects from the build, and refuses a zone it does not know', async () => {
      const cells = await page.$$eval('#hourHeatmap .hourmap .hc', (els) =>
        els.reduce((a, e) => a + Number(e.dataset.tokens), 0),
      );
      assert.equal(cells, TOTAL);
      // The log names no folder: all of it is the unknown project's, in two sessions.
      const rows = await page.$$eval('#projectsTable tbody tr', (trs) =>
        trs.map((r) => r.cells[0].textContent),
      );
      assert.deepEqual(rows, ['未知项目']);
      assert.equal(await text('#projectsTable tbody td:nth-child(4)'), '2');
      const before = problems.length;
      await page.click('#settingsBtn');
      await page.fill('#zoneInput', 'Mars/Olympus');
      await page.click('#saveZone');
      await page.waitForFunction(() => /保存失败/.test(document.getElementById('zoneStatus').textContent));
      assert.match(await text('#zoneStatus'), /Mars\/Olympus/);
      // The refusal is the one problem the browser reports; it is this test's own.
      assert.deepEqual(
        problems.splice(before).map((p) => /400/.test(p)),
        [true],
      );
      await page.keyboard.press('Escape');
    });

    it('filters change the figures', async () => {
      const renders = async () => Number(await page.evaluate(() => document.body.dataset.renders));
      let before = await renders();
      await page.click('#rangeSeg button[data-range="today"]');
      await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, before);
      assert.equal(await page.locator('#kpiTokens').getAttribute('title'), exact(TODAY_TOKENS));
      assert.equal(await text('#kpiRequests'), '1');

      await page.click('#rangeSeg button[data-range="all"]');
      before = await renders();
      await page.selectOption('#modelFilter', 'claude-opus-4-1');
      await page.waitForFunction((n) => Number(document.body.dataset.renders) > n, before);
      assert.equal(await page.locator('#kpiTokens').getAttribute('title'), exact(OPUS_TOKENS));
      // Tables out of view are written right after the next frame.
      await page.waitForFunction(() => window.vireonStats.pendingTables === 0);
      assert.equal(await page.locator('#sessionsTable tbody tr').count(), 1);
      await page.click('#resetFilters');
      assert.equal(await page.locator('#kpiTokens').getAttribute('title'), exact(TOTAL));
    });

    it('saves the refresh interval through the settings view', async () => {
      await page.click('#settingsBtn');
      await page.fill('#intervalInput', '17');
      await page.click('#saveInterval');
      await page.waitForFunction(() => document.getElementById('intervalStatus').textContent.includes('17'));
      const saved = JSON.parse(fs.readFileSync(path.join(dirs.dataDir, 'settings.json'), 'utf8'));
      assert.equal(saved.refresh_minutes, 17);

      await page.click('#rescanBtn');
      await page.waitForFunction(() => /扫描/.test(document.getElementById('rescanStatus').textContent));
      assert.doesNotMatch(await text('#rescanStatus'), /无法/);

      await page.fill('#intervalInput', '721');
      await page.click('#saveInterval');
      assert.match(await text('#intervalStatus'), /0 到 720/);
      assert.equal(
        JSON.parse(fs.readFileSync(path.join(dirs.dataDir, 'settings.json'), 'utf8')).refresh_minutes,
        17,
      );
    });

    it('keeps the automatic update check as a setting', async () => {
      if (!(await page.evaluate(() => document.getElementById('settingsView').open)))
        await page.click('#settingsBtn');
      await page.waitForFunction(() => document.getElementById('autoCheck').checked);
      await page.uncheck('#autoCheck');
      await page.waitForFunction(() => /已关闭/.test(document.getElementById('autoCheckStatus').textContent));
      assert.equal(
        JSON.parse(fs.readFileSync(path.join(dirs.dataDir, 'settings.json'), 'utf8')).auto_update_check,
        false,
      );
      await page.check('#autoCheck');
      await page.waitForFunction(() => /已开启/.test(document.getElementById('autoCheckStatus').textContent));
      assert.equal(
        JSON.parse(fs.readFileSync(path.join(dirs.dataDir, 'settings.json'), 'utf8')).auto_update_check,
        true,
      );
    });

    it('lists the supported tools with the places found on this home', async () => {
      const tools = await (await fetch(svc.url + 'api/tools')).json();
      assert.ok(tools.length > 50, `${tools.length} tools`);
      assert.equal(new Set(tools.map((t) => t.id)).size, tools.length);
      const claude = tools.find((t) => t.id === 'claude-code');
      assert.equal(claude.found, true);
      assert.ok(
        claude.paths.some((p) => p.found && p.path.startsWith(dirs.home)),
        JSON.stringify(claude.paths),
      );
      if (await page.evaluate(() => document.getElementById('settingsView').open))
        await page.keyboard.press('Escape');
      await page.click('#toolsBtn');
      await page.waitForFunction(
        (n) => document.querySelectorAll('#toolsBody tr').length === n,
        tools.length,
      );
      await page.fill('#toolsSearch', 'claude');
      await page.waitForFunction(() => document.querySelectorAll('#toolsBody tr.tool-found').length >= 1);
      await page.click('#toolsView .dialog-head button');
      await page.click('#settingsBtn'); // as the next test expects to find it
    });

    it('answers the update button without an error storm, with or without an update service', async () => {
      const progressCalls = [];
      page.on('request', (r) => {
        if (r.url().includes('/api/update')) progressCalls.push(r.url());
      });
      const probe = await fetch(svc.url + 'api/update/progress');
      await page.click('#updBtn');
      await page.waitForFunction(
        () =>
          document.getElementById('updStatus').textContent !== '' &&
          !document.getElementById('updBtn').disabled,
      );
      if (probe.status === 404) {
        assert.match(await text('#updStatus'), /没有可用的更新服务/);
        await page.click('#updBtn');
        await page.waitForTimeout(500);
        assert.ok(progressCalls.length <= 1, `update routes asked ${progressCalls.length} times`);
      } else {
        // The test's program cannot reach a release server: the check fails or finds no release.
        assert.match(await text('#updStatus'), /检查更新失败|当前已是最新版本/);
        assert.deepEqual(
          progressCalls.filter((u) => !u.endsWith('/api/update/progress')),
          [],
        );
      }
      await page.keyboard.press('Escape');
    });

    it('sends thrown script errors and unhandled rejections to app.log', async () => {
      const mark = `e2e-${process.pid}-${Date.now()}`;
      await page.evaluate((m) => {
        setTimeout(() => {
          throw new Error(`thrown ${m}`);
        });
        Promise.reject(new Error(`rejected ${m}`));
      }, mark);
      const log = path.join(dirs.dataDir, 'app.log');
      const found = await until(
        () => {
          const t = fs.readFileSync(log, 'utf8');
          return t.includes(`thrown ${mark}`) && t.includes(`rejected ${mark}`) && t;
        },
        { timeoutMs: 10000, what: 'the client errors in app.log' },
      );
      assert.match(found, new RegExp(`WARNING 前端异常: Uncaught Error: thrown ${mark} @ \\S+:\\d+\n`));
      assert.match(found, new RegExp(`WARNING 前端异常: 未处理的 Promise 拒绝: Error: rejected ${mark} @ `));
    });

    it('switches the theme, tells the title bar, and writes screenshots', async () => {
      const shots = path.join(path.dirname(binDir()), 'screenshots');
      fs.mkdirSync(shots, { recursive: true });
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(11, 13, 16)',
      );
      // Charts outside the viewport are drawn in idle time: wait for them before a full-page shot.
      const allDrawn = () => page.waitForFunction(() => window.vireonStats.pendingCharts === 0);
      await allDrawn();
      await page.screenshot({ path: path.join(shots, 'dashboard-dark.png'), fullPage: true });
      await page.click('#themeBtn');
      assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
      assert.equal(
        await page.evaluate(() => getComputedStyle(document.body).backgroundColor),
        'rgb(244, 245, 247)',
      );
      await allDrawn();
      await page.screenshot({ path: path.join(shots, 'dashboard-light.png'), fullPage: true });
      await page.click('#themeBtn');
      assert.deepEqual(titlebar.slice(-3), [true, false, true]);
    });

    it('loads nothing from outside the service and logs no script errors', async () => {
      const origin = new URL(svc.url).origin;
      const urls = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
      for (const u of urls) assert.ok(u.startsWith(origin) || u.startsWith('data:'), u);
      const real = problems.filter((p) => !/status of 404/.test(p) && !/e2e-\d+/.test(p));
      assert.deepEqual(real, []);
    });
  },
);
