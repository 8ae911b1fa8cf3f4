// The page at its minimum width with a very long model name, an empty date range, and scan
// errors: every table column stays in view, empty charts keep their axes, and errors show up top.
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
const LONG = 'accounts/fireworks/models/qwen3-coder-480b-a35b-instruct-extra-long-variant-name';

function payload() {
  const p = syntheticPayload(300, { today: TODAY, days: 20, agents: 3, models: 4 });
  for (const r of p.matrix.slice(0, 40)) r.model = LONG;
  p.scan_errors = [{ agent: 'opencode', error: 'database is locked: opencode.db' }];
  return p;
}

describe('layout at 1000 px', () => {
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: payload },
    {
      viewport: { width: 1000, height: 800 },
      ready: () => window.vireonStats.chartsAt > 0 && window.vireonStats.pendingTables === 0,
    },
  );
  before(() => ({ page, problems } = opened));

  it('keeps every table column in view with a long model name', async () => {
    const overflow = await page.evaluate(() =>
      ['agentsTable', 'modelsTable', 'sessionsTable'].map((id) => {
        const wrap = document.getElementById(id).parentElement;
        return [id, wrap.scrollWidth - wrap.clientWidth];
      }),
    );
    for (const [id, extra] of overflow) assert.ok(extra <= 1, `${id} overflows by ${extra} px`);
    assert.equal(await page.getAttribute(`#modelsTable .nm[title="${LONG}"]`, 'title'), LONG);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-narrow.png'), fullPage: true });
  });

  it('shows scan errors as a header chip with a plain explanation above the raw text', async () => {
    assert.equal(await page.textContent('#errorsChip'), '1 个扫描错误');
    assert.equal(await page.getAttribute('#errorsChip', 'href'), '#coverageCard');
    const item = await page.textContent('#scanErrors li');
    assert.match(item, /数据库正被对应程序占用.*database is locked: opencode\.db/s);
  });

  it('keeps the daily axis over an empty range', async () => {
    await page.click('#rangeSeg button[data-range="custom"]');
    await page.fill('#fromDate', '2001-01-01');
    await page.fill('#toDate', '2001-01-07');
    await page.dispatchEvent('#toDate', 'change');
    await page.waitForFunction(() => window.vireonStats.pendingCharts === 0);
    const daily = await page.evaluate(async () => {
      const echarts = await import('/static/vendor/echarts.esm.min.js');
      const o = echarts.getInstanceByDom(document.getElementById('chartDaily')).getOption();
      return {
        days: o.xAxis[0].data.length,
        tokens: o.series
          .filter((x) => x && x.type === 'bar')
          .reduce((a, x) => a + x.data.reduce((b, v) => b + v, 0), 0),
      };
    });
    assert.deepEqual(daily, { days: 7, tokens: 0 });
    assert.match(await page.textContent('#emptyNote'), /所选范围内没有用量记录/);
    assert.equal(await page.textContent('#kpiTokens'), '0');
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-empty-range.png'), fullPage: true });
    assert.deepEqual(problems, []);
  });
});
