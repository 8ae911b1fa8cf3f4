// Usage without a price and usage billed by plan never look like free usage: the tables say
// "未计价" or "套餐", and the unpriced card names the models and the file that takes prices.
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
const CUSTOM = '/home/u/.config/vireon/custom-pricing.json';

const cell = (model, agent, o) => ({
  date: TODAY,
  agent,
  model,
  session: `${model}-s`,
  cost: 0,
  inp: 0,
  out: 0,
  cr: 0,
  cw: 0,
  think: 0,
  ...o,
  tokens: o.inp + o.out,
});

function payload() {
  const p = syntheticPayload(0, { today: TODAY });
  p.matrix = [
    cell('gpt-5', 'codex', { inp: 9000, out: 1000, cost: 1.5, requests: 4, priced: 4, unpriced: 0 }),
    cell('mystery-model', 'codex', { inp: 5000, out: 0, requests: 2, priced: 0, unpriced: 2 }),
    cell('odd-model', 'kimi', { inp: 300, out: 0, requests: 1, priced: 0, unpriced: 1 }),
    cell('sn-plan', 'kimi', { inp: 7000, out: 0, requests: 3, priced: 0, unpriced: 3, plan_value: 0.84 }),
  ];
  p.kpi_all.plan_models = ['sn-plan'];
  p.agent_names = { codex: 'Codex', kimi: 'Kimi CLI' };
  p.pricing = {
    custom_files: [
      { path: '/opt/vireon/custom-pricing.json', present: false },
      { path: CUSTOM, present: true },
    ],
    catalogue: 'x@1',
    catalogue_date: '2025-09-11',
  };
  return p;
}

describe('unpriced and plan usage', () => {
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: payload },
    {
      ready: () => window.vireonStats.chartsAt > 0 && window.vireonStats.pendingTables === 0,
    },
  );
  before(() => ({ page, problems } = opened));

  // Each table's rows as [first cell, cost cell].
  const costs = (id) =>
    page.$$eval(`#${id} tbody tr`, (rows) => {
      const head = [...rows[0].closest('table').querySelectorAll('th')].map((th) => th.dataset.key);
      const at = head.indexOf('cost');
      return Object.fromEntries(
        rows.map((r) => [
          r.cells[head.indexOf(head.includes('model') ? 'model' : 'name')].textContent
            .replace(/^[A-Z0-9]{1,2}(?=[a-z])/, '')
            .trim(),
          r.cells[at].textContent.trim(),
        ]),
      );
    });

  it('shows 未计价, 套餐 and mixed rows, and the unpriced models with the price file', async () => {
    assert.deepEqual(await costs('modelsTable'), {
      'gpt-5': '$1.50',
      'mystery-model': '未计价',
      'odd-model': '未计价',
      'sn-plan': '套餐 按 API 价约 $0.84',
    });
    const sessions = await costs('sessionsTable');
    assert.equal(sessions['mystery-model'], '未计价');
    assert.equal(sessions['sn-plan'], '套餐 按 API 价约 $0.84');
    // A tool with priced and unpriced models keeps its amount and says that part has no price.
    const agents = await page.$$eval('#agentsTable tbody tr', (rows) =>
      rows.map((r) => r.cells[2].textContent.trim()),
    );
    assert.deepEqual(agents, ['$1.50 部分未计价', '未计价 含套餐 按 API 价约 $0.84']);
    assert.equal(await page.textContent('#kpiPlanModels'), 'sn-plan，按 API 价约 $0.84');
    assert.equal(await page.textContent('#kpiUnpriced'), '5.3K');
    assert.match(
      await page.textContent('#kpiUnpricedSub'),
      /3 次请求没有价格：mystery-model 5K、odd-model 300$/,
    );
    assert.equal(await page.textContent('#kpiUnpricedWhere'), `补充价格：${CUSTOM}`);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({ path: path.join(SHOTS, 'dashboard-unpriced.png'), fullPage: true });
    assert.deepEqual(problems, []);
  });

  it('names the price catalogue and its date, warns when it is old, and explains 请求数', async () => {
    const costTitle = await page.getAttribute('#kpiCostLabel', 'title');
    assert.match(costTitle, /x@1，发布于 2025-09-11/);
    assert.match(costTitle, new RegExp(CUSTOM.replace(/[.]/g, '\\.')));
    const requests = await page.getAttribute('#kpiRequestsLabel', 'title');
    assert.match(requests, /Codex：6，每个回合计 1 次/);
    assert.match(requests, /Kimi CLI：4，每条用量记录计 1 次/);
    assert.deepEqual(problems, []);
    // The settings view (the stub has no update service: its 404s are not the page's fault).
    await page.click('#settingsBtn');
    const facts = await page.textContent('#priceFacts');
    assert.match(facts, /价格表发布日期2025-09-11/);
    const old = Date.parse(TODAY) - Date.parse('2025-09-11') > 180 * 86400000;
    assert.equal(await page.isVisible('#priceWarn'), old);
    await page.screenshot({ path: path.join(SHOTS, 'settings-prices.png') });
  });

  it('shows every amount in the display currency at the rate the user sets', async () => {
    if (!(await page.isVisible('#settingsView'))) await page.click('#settingsBtn');
    await page.selectOption('#currencySelect', 'JPY');
    await page.fill('#currencyRate', '');
    await page.click('#saveCurrency');
    assert.match(await page.textContent('#currencyStatus'), /请填写汇率：1 美元折合多少 JPY/);
    assert.equal(await page.textContent('#kpiCost'), '$1.50'); // nothing changed
    await page.selectOption('#currencySelect', 'EUR');
    await page.fill('#currencyRate', '0.9');
    await page.click('#saveCurrency');
    await page.waitForFunction(() => document.getElementById('kpiCost').textContent === '€1.35');
    assert.equal(await page.textContent('#kpiCostCny'), '≈ $1.50（1 美元 = 0.9 EUR）');
    assert.equal((await costs('modelsTable'))['gpt-5'], '€1.35');
    assert.equal((await costs('modelsTable'))['sn-plan'], '套餐 按 API 价约 €0.76');
    assert.match(await page.getAttribute('#kpiCostLabel', 'title'), /1 美元 = 0\.9 EUR/);
    await page.screenshot({ path: path.join(SHOTS, 'settings-currency.png') });
    await page.selectOption('#currencySelect', 'JPY');
    await page.fill('#currencyRate', '150');
    await page.click('#saveCurrency');
    await page.waitForFunction(() => document.getElementById('kpiCost').textContent === 'JP¥225');
    await page.selectOption('#currencySelect', 'USD');
    await page.click('#saveCurrency');
    await page.waitForFunction(() => document.getElementById('kpiCost').textContent === '$1.50');
    assert.match(await page.textContent('#kpiCostCny'), /≈ ¥10\.65（汇率 7\.1）/);
    // The stub has no update service: the settings view's 404s are not the page's fault.
    assert.deepEqual(
      problems.filter((p) => !p.includes('404')),
      [],
    );
  });
});
