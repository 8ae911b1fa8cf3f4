// Several machines on the page: the device filter and the per-device table appear once a sync
// folder brings other machines, the filter narrows every figure, and the settings view keeps the
// sync folder and this machine's name.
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
const ME = 'aaaaaaaaaaaaaaaa';
const DESK = 'bbbbbbbbbbbbbbbb';

const cell = (agent, model, tokens, cost, device) => ({
  date: TODAY,
  agent,
  model,
  session: `${agent}-${device ?? 'x'}`,
  tokens,
  cost,
  requests: 2,
  inp: tokens,
  out: 0,
  cr: 0,
  cw: 0,
  think: 0,
  priced: 2,
  unpriced: 0,
  tool_cost: null,
  ...(device ? { device } : {}),
});

function payload(devices) {
  const p = syntheticPayload(0, { today: TODAY });
  if (!devices) {
    p.matrix = [cell('codex', 'gpt-5', 4000, 0.4)];
    p.devices = [
      { id: ME, name: 'laptop', local: true, tokens: 4000, cost: 0.4, requests: 2, last_written: null },
    ];
    return p;
  }
  p.matrix = [
    cell('codex', 'gpt-5', 4000, 0.4, ME),
    cell('claude-code', 'claude-sonnet-4', 9000, 2.5, DESK),
    cell('codex', 'gpt-5', 1000, 0.1, DESK),
  ];
  p.devices = [
    {
      id: ME,
      name: 'laptop',
      local: true,
      tokens: 4000,
      cost: 0.4,
      requests: 2,
      last_written: `${TODAY}T10:00:00+08:00`,
    },
    {
      id: DESK,
      name: '书房台式机',
      local: false,
      tokens: 10000,
      cost: 2.6,
      requests: 4,
      last_written: `${TODAY}T09:30:00+08:00`,
    },
  ];
  p.coverage = [
    {
      id: 'sync:cccccccccccccccc.vireon',
      name: '同步文件夹中的 cccccccccccccccc.vireon',
      note: '设备文件格式 2 比本程序支持的 1 新，请更新本机的程序，已跳过',
    },
  ];
  return p;
}

const tableRows = (page) =>
  page.$$eval('#devicesTable tbody tr', (rows) =>
    rows.map((r) => [...r.cells].slice(0, 2).map((c) => c.textContent.trim())),
  );

describe('one machine', () => {
  let page;
  const opened = pageOnStub(
    { summaries: () => payload(false) },
    { ready: () => window.vireonStats.renders > 0 },
  );
  before(() => ({ page } = opened));

  it('shows neither the device filter nor the device table', async () => {
    await page.waitForFunction(() => document.getElementById('kpiTokens').textContent !== '—');
    assert.equal(await page.isVisible('#deviceFilter'), false);
    assert.equal(await page.isVisible('#devicesCard'), false);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'devices-one.png'), fullPage: true });
  });
});

describe('two machines', () => {
  let page;
  let stub;
  const opened = pageOnStub(
    { summaries: () => payload(true) },
    { ready: () => window.vireonStats.renders > 0 },
  );
  before(() => ({ page, stub } = opened));

  it('lists both machines, this one as 本机, and filters every figure by device', async () => {
    await page.waitForFunction(() => !document.getElementById('devicesCard').hidden);
    assert.deepEqual(await tableRows(page), [
      ['书房台式机', '10K'],
      ['本机', '4K'],
    ]);
    assert.equal(await page.getAttribute('#kpiTokens', 'title'), '14,000');
    assert.deepEqual(await page.$$eval('#deviceFilter option', (o) => o.map((x) => x.textContent)), [
      '全部设备',
      '本机',
      '书房台式机',
    ]);
    assert.match(await page.textContent('#coverageList'), /格式 2 比本程序支持的 1 新/);
    await page.screenshot({ path: path.join(SHOTS, 'devices-two.png'), fullPage: true });

    await page.selectOption('#deviceFilter', DESK);
    await page.waitForFunction(() => document.getElementById('kpiTokens').title === '10,000');
    assert.match(await page.textContent('#filterNote'), /已筛选 2 \/ 3/);
    await page.selectOption('#deviceFilter', '');
    await page.waitForFunction(() => document.getElementById('kpiTokens').title === '4,000');
    // The table keeps every machine beside the filter, so the others stay in view.
    assert.equal((await tableRows(page)).length, 2);
    await page.screenshot({ path: path.join(SHOTS, 'devices-filtered.png'), fullPage: true });
    await page.click('#resetFilters');
    await page.waitForFunction(() => document.getElementById('kpiTokens').title === '14,000');
  });

  it('keeps the sync folder and the name in the settings view', async () => {
    await page.click('#settingsBtn');
    await page.fill('#syncFolder', '/home/me/Sync/vireon');
    await page.fill('#deviceName', 'laptop');
    await page.click('#saveSync');
    await page.waitForFunction(() => document.getElementById('syncStatus').className === 'ok');
    assert.equal(stub.state.settings.sync_folder, '/home/me/Sync/vireon');
    assert.equal(stub.state.settings.device_name, 'laptop');
    await page.screenshot({ path: path.join(SHOTS, 'devices-settings.png') });
    await page.keyboard.press('Escape');
  });

  it('fits a narrow window', async () => {
    await page.setViewportSize({ width: 420, height: 900 });
    await page.waitForTimeout(300);
    await page.locator('#devicesCard').scrollIntoViewIfNeeded();
    // The table fits its card without a scroll bar of its own.
    const overflow = await page.$eval(
      '#devicesTable',
      (t) => t.parentElement.scrollWidth - t.parentElement.clientWidth,
    );
    assert.ok(overflow <= 0, `device table wider than its card by ${overflow}px`);
    await page.screenshot({ path: path.join(SHOTS, 'devices-narrow.png'), fullPage: true });
  });
});
