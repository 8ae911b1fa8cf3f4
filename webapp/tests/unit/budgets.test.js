import { test } from 'node:test';
import assert from 'node:assert/strict';
import { budgetBars } from '../../static/js/budgets.js';
import { moneyAs } from '../../static/js/format.js';

// The page rounds amounts in a currency as the terminal report does (core/figures money_as).
test('amounts in their own currency: cents, whole yen and won, tiny amounts kept', () => {
  const cases = [
    [1234.5, 'JPY', 'JP¥1,235'],
    [0.3, 'JPY', 'JP¥0.30'],
    [0, 'KRW', '₩0'],
    [7.1, 'CNY', '¥7.10'],
    [-9.2, 'EUR', '-€9.20'],
    [0.00326, 'TWD', 'NT$0.0033'],
    [2, 'XYZ', '$2.00'],
  ];
  for (const [n, code, want] of cases) assert.equal(moneyAs(n, code), want, `${n} ${code}`);
});

test('budget bars: level classes, the bar capped at full, the budget currency and names', () => {
  const bars = budgetBars({
    currency: 'JPY',
    budgets: [
      {
        period: 'day',
        agent: null,
        amount: 1000,
        spent: 100.4,
        ratio: 0.1004,
        level: 0,
        start: 'a',
        end: 'a',
      },
      {
        period: 'week',
        agent: 'codex',
        amount: 1000,
        spent: 812,
        ratio: 0.812,
        level: 80,
        start: 'a',
        end: 'b',
      },
      {
        period: 'month',
        agent: null,
        amount: 1000,
        spent: 2500,
        ratio: 2.5,
        level: 100,
        start: 'a',
        end: 'b',
      },
    ],
  });
  assert.deepEqual(
    bars.map((b) => [b.cls, b.label, b.spent, b.percent, b.width, b.words, b.span]),
    [
      ['ok', '今日 · 全部工具', 'JP¥100', '10%', '10.0%', '', 'a'],
      ['warn', '本周 · codex', 'JP¥812', '81%', '81.2%', '已达 80%', 'a 至 b'],
      ['over', '本月 · 全部工具', 'JP¥2,500', '250%', '100.0%', '已超出', 'a 至 b'],
    ],
  );
  assert.deepEqual(budgetBars(null), []);
  assert.deepEqual(budgetBars({ budgets: 'x' }), []);
});
