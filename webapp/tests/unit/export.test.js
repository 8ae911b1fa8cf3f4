import test from 'node:test';
import assert from 'node:assert/strict';
import { exportName, exportRows, toCsv, toJson } from '../../static/js/export.js';
import { indexMatrix } from '../../static/js/data.js';

const base = { session: 's', inp: 1, out: 0, cr: 0, cw: 0, think: 0, tokens: 1 };
const matrix = () => [
  {
    ...base,
    date: '2025-01-02',
    agent: 'codex',
    model: '=HYPERLINK("x"),y',
    cost: 0.1 + 0.2,
    requests: 1,
    priced: 1,
    unpriced: 0,
  },
  { ...base, date: 'unknown', agent: 'hermes', model: 'm', cost: 0, requests: 2, priced: 0, unpriced: 2 },
  {
    ...base,
    date: '2025-01-02',
    agent: 'kimi',
    model: 'sn-x',
    cost: 0,
    requests: 1,
    priced: 0,
    unpriced: 1,
    tokens: 12345678901,
  },
  {
    ...base,
    date: '2025-01-03',
    agent: 'codex',
    model: 'tiny',
    cost: 1e-9,
    requests: 1,
    priced: 1,
    unpriced: 0,
  },
];

test('CSV: byte order mark, quoting, formulas kept as text, plain decimals, labels for people', () => {
  const rows = exportRows(indexMatrix(matrix()), null, ['sn-x'], (a) => (a === 'codex' ? 'Codex' : a));
  const lines = toCsv(rows).split('\r\n');
  assert.ok(lines[0].startsWith('\uFEFF日期,工具,'));
  // 0.1 + 0.2 is written as 0.300000, never 0.30000000000000004; a tiny cost never as 1e-9.
  assert.equal(lines[1], `2025-01-02,Codex,"'=HYPERLINK(""x""),y",s,1,0.300000,已计价,1,1,0,0,0,0,,`);
  assert.equal(lines[2], '日期未知,hermes,m,s,1,,未计价,2,1,0,0,0,0,,');
  assert.equal(lines[3], '2025-01-02,kimi,sn-x,s,12345678901,,套餐,1,1,0,0,0,0,,');
  assert.equal(lines[4], '2025-01-03,Codex,tiny,s,1,0.000000,已计价,1,1,0,0,0,0,,');
  assert.equal(lines.at(-1), '');
});

test('JSON: numbers, ids and the pricing kind, not display strings', () => {
  const rows = exportRows(indexMatrix(matrix()), null, ['sn-x'], (a) => (a === 'codex' ? 'Codex' : a));
  const doc = JSON.parse(toJson(rows, { range: 'all' }, '2025-01-04T00:00:00+08:00'));
  assert.equal(doc.generated_at, '2025-01-04T00:00:00+08:00');
  assert.deepEqual(
    doc.rows.map((r) => [r.date, r.agent, r.agent_name, r.cost_usd, r.pricing, typeof r.tokens]),
    [
      ['2025-01-02', 'codex', 'Codex', 0.3, 'priced', 'number'],
      ['unknown', 'hermes', 'hermes', null, 'unpriced', 'number'],
      ['2025-01-02', 'kimi', 'kimi', null, 'plan', 'number'],
      ['2025-01-03', 'codex', 'Codex', 0, 'priced', 'number'],
    ],
  );
});

// In another display currency both costs come converted and labelled with the code and rate; the
// tool's own cost stands beside the estimate with the difference in percent, never replacing it.
test('exports: the display currency and the tool cost beside the estimate', () => {
  const m = [
    {
      ...base,
      date: '2025-01-02',
      agent: 'opencode',
      model: 'a',
      cost: 2,
      tool_cost: 2.5,
      requests: 1,
      priced: 1,
      unpriced: 0,
    },
    {
      ...base,
      date: '2025-01-02',
      agent: 'opencode',
      model: 'u',
      cost: 0,
      tool_cost: 0.4,
      requests: 1,
      priced: 0,
      unpriced: 1,
    },
    { ...base, date: '2025-01-02', agent: 'codex', model: 'b', cost: 1, requests: 1, priced: 1, unpriced: 0 },
  ];
  const cur = { code: 'CNY', rate: 7.1 };
  const rows = exportRows(indexMatrix(m), null, [], (a) => a, cur);
  assert.deepEqual(
    rows.map((r) => [r.cost_usd, r.tool_cost_usd, r.tool_diff_pct, r.cost_display, r.tool_cost_display]),
    [
      [2, 2.5, 25, 14.2, 17.75],
      [null, 0.4, null, null, 2.84], // unpriced: the tool's cost stands alone, the estimate stays empty
      [1, null, null, 7.1, null],
    ],
  );
  const lines = toCsv(rows, cur).split('\r\n');
  assert.match(
    lines[0],
    /,工具自报费用（美元）,工具自报与估算之差（%）,费用（人民币 CNY，1 美元 = 7.1）,工具自报费用（人民币 CNY，1 美元 = 7.1）$/,
  );
  assert.equal(
    lines[1],
    '2025-01-02,opencode,a,s,1,2.000000,已计价,1,1,0,0,0,0,2.500000,25.0,14.200000,17.750000',
  );
  assert.equal(lines[2], '2025-01-02,opencode,u,s,1,,未计价,1,1,0,0,0,0,0.400000,,,2.840000');
  const doc = JSON.parse(toJson(rows, {}, null, cur));
  assert.deepEqual(doc.currency, { code: 'CNY', rate: 7.1 });
  assert.match(doc.columns.cost_display, /人民币 CNY/);
  // In dollars there are no converted columns.
  assert.ok(!toCsv(exportRows(indexMatrix(m), null)).includes('cost_display'));
  assert.equal(exportRows(indexMatrix(m), null)[0].cost_display, undefined);
});

test('file names carry the range, the agent and the time in UTC+8', () => {
  const now = Date.parse('2025-01-31T06:05:09Z'); // 14:05:09 in UTC+8
  assert.equal(
    exportName('csv', { range: { from: '2025-01-01', to: '2025-01-31' }, agent: 'codex', now }),
    'vireon-2025-01-01_2025-01-31-codex-20250131-140509.csv',
  );
  assert.equal(exportName('json', { range: null, agent: '', now }), 'vireon-all-20250131-140509.json');
  assert.equal(
    exportName('csv', { range: null, agent: '../x y', now }),
    'vireon-all-.._x_y-20250131-140509.csv',
  );
});
