// Budget bars: hidden without budgets, green below 80 %, amber from 80 %, red from 100 %, in the
// budget's currency; the settings view adds and removes budgets through the settings route.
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

const row = (period, agent, amount, spent, level, told = level) => ({
  period,
  agent,
  amount,
  start: period === 'day' ? TODAY : '2027-01-01',
  end: period === 'day' ? TODAY : '2027-01-31',
  spent,
  ratio: spent / amount,
  level,
  told,
});

// The budget state the stub answers, set by each case.
let current = { currency: 'USD', currency_rate: 1, level: 0, budgets: [] };

function payload() {
  const p = syntheticPayload(200, { today: TODAY, days: 30, agents: 3, models: 4 });
  p.matrix.push({ ...p.matrix[0], agent: 'codex', session: 'cx-1' });
  p.agent_names = { ...(p.agent_names ?? {}), codex: 'Codex' };
  return p;
}

describe('budget bars', () => {
  let page;
  let problems;
  let stub;
  const opened = pageOnStub(
    { summaries: payload, budgets: () => current },
    { ready: () => window.vireonStats.chartsAt > 0 && window.vireonStats.budgetsAt > 0 },
  );
  before(() => ({ page, problems, stub } = opened));

  const show = async (state) => {
    current = state;
    await page.evaluate(() => import('/static/js/budgets.js').then((m) => m.loadBudgets()));
  };
  const bars = () =>
    page.$$eval('#budgetBars .budget', (list) =>
      list.map((b) => [
        b.className.replace('budget ', ''),
        b.querySelector('.budget-label').textContent,
        b.querySelector('.budget-figures').textContent,
        b.querySelector('.budget-bar i').style.width,
      ]),
    );
  const shot = async (name) => {
    fs.mkdirSync(SHOTS, { recursive: true });
    const card = await page.$('#budgetCard');
    await card.screenshot({ path: path.join(SHOTS, name) });
  };

  it('shows no card without budgets, then each level in its colour', async () => {
    assert.equal(await page.isVisible('#budgetCard'), false);
    fs.mkdirSync(SHOTS, { recursive: true });
    await page.screenshot({
      path: path.join(SHOTS, 'budgets-none.png'),
      clip: { x: 0, y: 0, width: 1280, height: 420 },
    });
    await show({
      currency: 'CNY',
      currency_rate: 7.1,
      level: 0,
      budgets: [row('month', null, 500, 123.4, 0)],
    });
    assert.deepEqual(await bars(), [['budget-ok', '本月 · 全部工具', '¥123.40 / ¥500.00 · 24%', '24.7%']]);
    await shot('budgets-under.png');
    await show({
      currency: 'CNY',
      currency_rate: 7.1,
      level: 100,
      budgets: [
        row('day', 'codex', 50, 41, 80),
        row('week', null, 200, 250.5, 100),
        row('month', 'no-such-tool', 1000, 0, 0),
      ],
    });
    assert.deepEqual(await bars(), [
      ['budget-warn', '今日 · Codex', '¥41.00 / ¥50.00 · 82% 已达 80%', '82%'],
      ['budget-over', '本周 · 全部工具', '¥250.50 / ¥200.00 · 125% 已超出', '100%'],
      ['budget-ok', '本月 · no-such-tool', '¥0.00 / ¥1,000.00 · 0%', '0%'],
    ]);
    // The bar colours are the theme's amber and red.
    const colours = await page.$$eval('#budgetBars .budget-bar i', (list) =>
      list.map((i) => getComputedStyle(i).backgroundColor),
    );
    assert.equal(new Set(colours).size, 3);
    await shot('budgets-levels.png');
    await page.screenshot({
      path: path.join(SHOTS, 'budgets-dashboard.png'),
      clip: { x: 0, y: 0, width: 1280, height: 520 },
    });
    await page.setViewportSize({ width: 420, height: 900 });
    await page.waitForTimeout(200); // let the layout settle for the picture; no figure is measured
    const widths = await page.$$eval('#budgetBars .budget', (list) =>
      list.map((b) => b.getBoundingClientRect().width),
    );
    const card = await page.$eval('#budgetCard', (c) => c.getBoundingClientRect().width);
    for (const w of widths) assert.ok(w <= card, 'each bar fits the narrow card');
    await shot('budgets-narrow.png');
    await page.setViewportSize({ width: 1400, height: 900 });
    assert.deepEqual(problems, []);
  });

  it('adds and removes budgets in the settings view', async () => {
    await show({ currency: 'USD', currency_rate: 1, level: 0, budgets: [] });
    assert.equal(await page.isVisible('#budgetCard'), false);
    await page.click('#settingsBtn');
    assert.equal(await page.textContent('#budgetList'), '没有预算');
    await page.fill('#budgetAmount', '-3');
    await page.click('#addBudget');
    assert.match(await page.textContent('#budgetStatus'), /大于 0/);
    await page.selectOption('#budgetPeriod', 'week');
    await page.selectOption('#budgetAgent', 'codex');
    await page.fill('#budgetAmount', '25');
    await page.click('#addBudget');
    await page.waitForFunction(() => document.getElementById('budgetStatus').className === 'ok');
    assert.deepEqual(stub.state.settings.budgets, [{ period: 'week', agent: 'codex', amount: 25 }]);
    assert.match(await page.textContent('#budgetList'), /每周 · Codex · \$25\.00/);
    // The same period and tool again: the amount is replaced, not added twice.
    await page.fill('#budgetAmount', '30');
    await page.click('#addBudget');
    await page.waitForFunction(() => /\$30\.00/.test(document.getElementById('budgetList').textContent));
    assert.equal(stub.state.settings.budgets.length, 1);
    const section = await page.$('#budgetList');
    fs.mkdirSync(SHOTS, { recursive: true });
    await (
      await section.evaluateHandle((el) => el.closest('section'))
    ).screenshot({
      path: path.join(SHOTS, 'settings-budgets.png'),
    });
    await page.click('[data-remove-budget="0"]');
    await page.waitForFunction(() => document.getElementById('budgetList').textContent === '没有预算');
    assert.deepEqual(stub.state.settings.budgets, []);
    assert.deepEqual(
      problems.filter((p) => !p.includes('404')),
      [],
    );
  });
});
