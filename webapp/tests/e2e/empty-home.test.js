// A home where no known tool left usage: the page lists every tool Vireon knows with the place it
// looked in and what it found there, on the real service.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage } from '../support/browser.js';
import { binDir, makeHome, startVireon, until, vireonPath } from '../support/service.js';

const missing = !fs.existsSync(vireonPath());

describe(
  'empty home',
  { skip: missing && `vireon is not built at ${vireonPath()} (set VIREON_BIN_DIR or build first)` },
  () => {
    let dirs;
    let svc;
    let browser;
    let page;
    let problems;

    before(async () => {
      // Claude Code's folder holds no session log, Codex has an empty sessions folder and Hermes a
      // database file of zero bytes, which its scan reports as an error; nothing else is there.
      dirs = makeHome({ '.claude/projects/demo/notes.txt': 'not a session log\n', '.hermes/state.db': '' });
      fs.mkdirSync(path.join(dirs.home, '.codex/sessions'), { recursive: true });
      svc = await startVireon(dirs);
      await until(
        async () => {
          const r = await fetch(svc.url + 'api/summary').catch(() => null);
          const p = r && r.ok ? await r.json() : null;
          return p && p._meta && p._meta.has_data && !p.building;
        },
        { timeoutMs: 120000, what: 'the first full build' },
      );
      browser = await launch();
      ({ page, problems } = await openPage(browser.context));
      await page.goto(svc.url);
      await page.waitForSelector('#emptyNote table.places');
    });

    after(async () => {
      await browser?.close();
      await svc?.stop();
    });

    it('lists each known tool with where it looked and what it found', async () => {
      const rows = await page.$$eval('#emptyNote table.places tbody tr', (trs) =>
        trs.map((tr) => [...tr.cells].map((c) => c.textContent.trim())),
      );
      // A tool with two places spans two rows; its name stands in the first.
      const tools = rows.filter((r) => r.length === 3).map((r) => r[0]);
      assert.deepEqual(tools, [
        'Claude Code',
        'Codex',
        'ZCode',
        'OpenCode',
        'Hermes',
        'Agnes',
        'OpenClaw AutoClaw',
        'MHAgent',
        'DSH',
        'WorkBuddy',
        'WorkBuddy AI',
        'Kilo',
        'Gemini CLI',
        'Cline',
      ]);
      const row = (tool) => rows.findIndex((r) => r[0] === tool);
      // Claude Code looks in ~/.config/claude before ~/.claude, each with its projects and transcripts.
      const claude = row('Claude Code');
      assert.deepEqual(rows[claude].slice(1), [path.join(dirs.home, '.config/claude/projects'), '未找到']);
      const projects = rows.findIndex((r) => r.at(-2) === path.join(dirs.home, '.claude/projects'));
      assert.equal(rows[projects].at(-1), '文件夹存在，但没有可读的用量文件');
      // The VS Code extension folders of Linux, under ~/.config.
      assert.ok(
        rows.some(
          (r) =>
            r.at(-2) === path.join(dirs.home, '.config/Code/User/globalStorage/saoudrizwan.claude-dev/tasks'),
        ),
      );
      const codex = row('Codex');
      assert.deepEqual(rows[codex].slice(1), [
        path.join(dirs.home, '.codex/sessions'),
        '文件夹存在，但没有可读的用量文件',
      ]);
      assert.deepEqual(rows[codex + 1], [path.join(dirs.home, '.codex/archived_sessions'), '未找到']);
      const hermes = rows[row('Hermes')];
      assert.equal(hermes[1], path.join(dirs.home, '.hermes/state.db'));
      assert.match(hermes[2], /^1 个文件，读取出错：/);
      assert.deepEqual(rows[row('MHAgent')].slice(1), [
        path.join(dirs.appdata, 'MHAgent/.claude/projects'),
        '未找到',
      ]);
      for (const tool of ['ZCode', 'OpenCode', 'Agnes', 'DSH', 'WorkBuddy AI'])
        assert.equal(rows[row(tool)][2], '未找到', tool);
      // The raw error text stays at hand as the cell's tooltip.
      const raw = await page.getAttribute(
        `#emptyNote tbody tr:nth-child(${row('Hermes') + 1}) td:last-child`,
        'title',
      );
      assert.ok(raw && raw.length > 0, 'the Hermes cell carries the raw error text');
      assert.equal(await page.textContent('#kpiTokens'), '0');

      const shots = path.join(path.dirname(binDir()), 'screenshots');
      fs.mkdirSync(shots, { recursive: true });
      await page.screenshot({ path: path.join(shots, 'dashboard-empty-home.png'), fullPage: true });
      await page.setViewportSize({ width: 1000, height: 700 });
      await page.screenshot({ path: path.join(shots, 'dashboard-empty-home-1000.png'), fullPage: true });
      assert.deepEqual(problems, []);
    });
  },
);
