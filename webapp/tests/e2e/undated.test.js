// Usage without a date (a tool that keeps none, a model seen only in such records): choosing it
// must still show its own figures and tables, list it as "日期未知", and leave the charts valid.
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

function payloadWithUndated() {
  const p = syntheticPayload(200, { today: TODAY, days: 30, agents: 2, models: 3 });
  // A tool whose records carry no date, and a model of a dated tool seen only undated.
  p.matrix.push(
    {
      date: 'unknown',
      agent: 'hermes',
      model: 'hermes-model',
      session: 'h1',
      tokens: 3000,
      cost: 0,
      requests: 2,
      inp: 1000,
      out: 2000,
      cr: 0,
      cw: 0,
      think: 0,
      priced: 0,
      unpriced: 2,
    },
    {
      date: 'unknown',
      agent: 'hermes',
      model: 'hermes-model',
      session: 'h2',
      tokens: 1360,
      cost: 0,
      requests: 1,
      inp: 360,
      out: 1000,
      cr: 0,
      cw: 0,
      think: 0,
      priced: 0,
      unpriced: 1,
    },
    {
      date: 'unknown',
      agent: 'agent-0',
      model: 'unknown',
      session: 's9',
      tokens: 500,
      cost: 0.25,
      requests: 1,
      inp: 400,
      out: 100,
      cr: 0,
      cw: 0,
      think: 0,
      priced: 1,
      unpriced: 0,
    },
  );
  return p;
}

describe('undated usage', () => {
  const payload = payloadWithUndated();
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: () => payload },
    {
      ready: () => window.vireonStats.chartsAt > 0 && window.vireonStats.pendingCharts === 0,
    },
  );
  before(() => ({ page, problems } = opened));

  const settled = () =>
    page.waitForFunction(
      () => window.vireonStats.pendingCharts === 0 && window.vireonStats.pendingTables === 0,
    );
  const cells = (id) =>
    page.$$eval(`#${id} tbody tr`, (rows) => rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));

  it('shows the figures of a tool that has only undated records', async () => {
    await page.selectOption('#agentFilter', 'hermes');
    await settled();
    assert.equal(await page.textContent('#kpiTokens'), '4.36K');
    assert.equal(await page.textContent('#kpiRequests'), '3');
    const models = await cells('modelsTable');
    assert.equal(models.length, 1);
    assert.match(models[0][0], /hermes-model$/);
    const sessions = await cells('sessionsTable');
    assert.equal(sessions.length, 2);
    for (const r of sessions) assert.equal(r[0], '日期未知');
    // The daily chart lists the undated usage as a day of its own.
    const days = await page.evaluate(async () => {
      const echarts = await import('/static/vendor/echarts.esm.min.js');
      const o = echarts.getInstanceByDom(document.getElementById('chartDaily')).getOption();
      return o.xAxis[0].data;
    });
    assert.deepEqual(days, ['日期未知']);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-undated-tool.png'), fullPage: true });
    assert.deepEqual(problems, []);
  });

  it('shows the figures of a model that has only undated records', async () => {
    await page.selectOption('#agentFilter', '');
    await page.selectOption('#modelFilter', 'unknown');
    await settled();
    assert.equal(await page.textContent('#kpiTokens'), '500');
    assert.match(await page.textContent('#kpiCost'), /\$0\.25/);
    const agents = await cells('agentsTable');
    assert.equal(agents.length, 1);
    const sessions = await cells('sessionsTable');
    assert.deepEqual(
      sessions.map((r) => r[0]),
      ['日期未知'],
    );
    assert.deepEqual(problems, []);
  });
});
