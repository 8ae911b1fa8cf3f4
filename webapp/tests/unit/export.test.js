import test from 'node:test';
import assert from 'node:assert/strict';
import { exportRows, toCsv } from '../../static/js/export.js';
import { indexMatrix } from '../../static/js/data.js';

test('CSV: byte order mark, quoting, formulas kept as text, unpriced and plan rows without an amount', () => {
  const base = { session: 's', inp: 1, out: 0, cr: 0, cw: 0, think: 0, tokens: 1 };
  const ix = indexMatrix([
    { ...base, date: '2025-01-02', agent: 'codex', model: '=HYPERLINK("x"),y', cost: 0.5, requests: 1, priced: 1, unpriced: 0 },
    { ...base, date: 'unknown', agent: 'hermes', model: 'm', cost: 0, requests: 2, priced: 0, unpriced: 2 },
    { ...base, date: '2025-01-02', agent: 'kimi', model: 'sn-x', cost: 0, requests: 1, priced: 0, unpriced: 1 },
  ]);
  const rows = exportRows(ix, null, ['sn-x']);
  assert.deepEqual(rows.map((r) => [r.date, r.cost_usd, r.pricing]), [['2025-01-02', 0.5, '已计价'], ['日期未知', null, '未计价'], ['2025-01-02', null, '套餐']]);
  const lines = toCsv(rows).split('\r\n');
  assert.ok(lines[0].startsWith('\uFEFF日期,工具,'));
  assert.equal(lines[1], `2025-01-02,codex,"'=HYPERLINK(""x""),y",s,1,0.5,已计价,1,1,0,0,0,0`);
  assert.equal(lines[2], '日期未知,hermes,m,s,1,,未计价,2,1,0,0,0,0');
  assert.equal(lines.at(-1), '');
});
