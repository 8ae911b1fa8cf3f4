// Usage kept from deleted logs: the page marks it per tool under the headline figures, shows
// nothing when nothing is kept, and the settings' 保留历史 and 清除历史 reach the service.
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

function payload(retained) {
  const p = syntheticPayload(120, { today: TODAY, days: 60, agents: 2, models: 3 });
  p.agent_names = { 'agent-0': 'Claude Code', 'agent-1': 'Codex' };
  p.history = { enabled: true, records: 5000, sources: 40, retained, mark: '已保留（源文件已删除）' };
  if (!retained.length) p.generated_at = `${TODAY}T13:00:00+08:00`; // a later build

  return p;
}

describe('history', () => {
  let withKept = true;
  let failed = false;
  const kept = [
    { agent: 'agent-0', records: 1200, sessions: 14, tokens: 48_300_000 },
    { agent: 'agent-1', records: 3, sessions: 1, tokens: 9100 },
  ];
  let page;
  let problems;
  let stub;
  const opened = pageOnStub(
    {
      summaries: () => {
        const p = payload(withKept ? kept : []);
        if (failed) Object.assign(p.history, { error: 'database is locked', retained: [] });
        if (failed) p.generated_at = `${TODAY}T14:00:00+08:00`;
        return p;
      },
      update: { ms: 10 },
    },
    { ready: () => window.vireonStats.renders > 0 },
  );
  before(() => ({ page, problems, stub } = opened));

  it('marks the usage kept from deleted logs', async () => {
    const note = page.locator('#historyNote');
    await note.waitFor({ state: 'visible' });
    const text = await note.textContent();
    assert.match(text, /^已保留（源文件已删除） /);
    assert.match(
      text,
      /Claude Code 48\.3M Token（14 个会话，1200 条记录）；Codex 9\.1K Token（1 个会话，3 条记录）/,
    );
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-history-retained.png'), fullPage: false });
    await page.setViewportSize({ width: 760, height: 900 });
    await page.screenshot({
      path: path.join(SHOTS, 'dashboard-history-retained-narrow.png'),
      fullPage: false,
    });
    await page.setViewportSize({ width: 1400, height: 900 });
    assert.deepEqual(problems, []);
  });

  it('clears the history and turns it off from the settings', async () => {
    await page.click('#settingsBtn');
    await page.locator('#keepHistory').waitFor({ state: 'visible' });
    assert.equal(await page.isChecked('#keepHistory'), true);
    await page.locator('#clearHistory').scrollIntoViewIfNeeded();
    await page.screenshot({ path: path.join(SHOTS, 'settings-history.png') });
    page.once('dialog', (d) => d.accept());
    withKept = false;
    await page.click('#clearHistory');
    await page.waitForFunction(() =>
      document.getElementById('historyStatus').textContent.includes('历史已清除'),
    );
    assert.equal(stub.state.historyClears, 1);
    // A dismissed confirmation clears nothing.
    page.once('dialog', (d) => d.dismiss());
    await page.click('#clearHistory');
    assert.equal(stub.state.historyClears, 1);

    await page.click('#keepHistory');
    await page.waitForFunction(() =>
      document.getElementById('historyStatus').textContent.startsWith('已关闭'),
    );
    assert.equal(stub.state.settings.keep_history, false);
    assert.equal(await page.isChecked('#keepHistory'), false);

    // The next summary keeps nothing: the mark goes.
    await page.keyboard.press('Escape');
    await page.evaluate(() => window.vireonFollowBuild());
    await page.locator('#historyNote').waitFor({ state: 'hidden' });

    // A build that could not use the history says so instead of quietly counting less.
    failed = true;
    await page.evaluate(() => window.vireonFollowBuild());
    await page.locator('#historyNote').waitFor({ state: 'visible' });
    assert.match(await page.textContent('#historyNote'), /^历史未能使用 .*database is locked$/);
    assert.deepEqual(problems, []);
  });
});
