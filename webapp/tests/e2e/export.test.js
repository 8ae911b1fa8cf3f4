// The export buttons download the filtered view: the CSV (with a byte order mark) and the JSON
// hold the same rows, and their sums per model are what the models table shows.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { pageOnStub } from '../support/stub-page.js';
import { syntheticPayload } from '../support/stub-service.js';
import { filterRows, rangeBounds } from '../../static/js/data.js';

const TODAY = new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);

// A small CSV reader: quoted fields with doubled quotes, CRLF rows.
function parseCsv(text) {
  const rows = [];
  let row = [];
  let f = '';
  let q = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i];
    if (q) {
      if (ch === '"' && text[i + 1] === '"') ((f += '"'), i++);
      else if (ch === '"') q = false;
      else f += ch;
    } else if (ch === '"') q = true;
    else if (ch === ',') (row.push(f), (f = ''));
    else if (ch === '\r') continue;
    else if (ch === '\n') (row.push(f), rows.push(row), (row = []), (f = ''));
    else f += ch;
  }
  return rows;
}

describe('export', () => {
  const payload = syntheticPayload(400, { today: TODAY, days: 40, agents: 3, models: 5 });
  payload.matrix[0].model = '=cmd|"x",y'; // a name a spreadsheet must not run, with quotes and a comma
  payload.matrix[0].agent = 'agent-1';
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: () => payload },
    {
      ready: () => window.vireonStats.renders > 0 && window.vireonStats.pendingTables === 0,
    },
  );
  before(() => ({ page, problems } = opened));

  const fetchDownload = async (button) => {
    const [dl] = await Promise.all([page.waitForEvent('download'), page.click(button)]);
    return { name: dl.suggestedFilename(), text: fs.readFileSync(await dl.path(), 'utf8') };
  };

  it('downloads the filtered rows as CSV and JSON, matching the tables', async () => {
    await page.click('#rangeSeg button[data-range="30d"]');
    await page.selectOption('#agentFilter', 'agent-1');
    await page.waitForFunction(() => window.vireonStats.pendingTables === 0);
    const want = filterRows(payload.matrix, {
      bounds: rangeBounds('30d', TODAY),
      agents: new Set(['agent-1']),
    });

    const csv = await fetchDownload('#exportCsv');
    // The name carries the range and the time it was made.
    assert.match(csv.name, /^vireon-\d{4}-\d{2}-\d{2}_\d{4}-\d{2}-\d{2}-agent-1-\d{8}-\d{6}\.csv$/);
    assert.ok(csv.text.startsWith('\uFEFF日期,工具,模型,会话,Token,'));
    const [head, ...rows] = parseCsv(csv.text.slice(1));
    assert.equal(rows.length, want.length);
    const col = (k) => head.indexOf(k);
    const json = JSON.parse((await fetchDownload('#exportJson')).text);
    assert.equal(json.rows.length, want.length);
    assert.equal(json.filters.agent, 'agent-1');
    // CSV numbers are plain decimals: whole token counts, dollars to six places.
    for (const r of rows) {
      assert.match(r[col('Token')], /^\d+$/);
      assert.match(r[col('费用（美元）')], /^(\d+\.\d{6})?$/);
    }
    // JSON holds the data: numbers, the agent's id and the pricing kind.
    for (const r of json.rows) {
      assert.equal(r.agent, 'agent-1');
      assert.equal(typeof r.tokens, 'number');
      assert.ok(['priced', 'mixed', 'unpriced', 'plan'].includes(r.pricing), r.pricing);
      assert.ok(r.cost_usd === null || typeof r.cost_usd === 'number');
    }

    // Per model: CSV, JSON and the models table agree.
    const byModel = (list, model, tokens) =>
      list.reduce((m, r) => m.set(model(r), (m.get(model(r)) ?? 0) + Number(tokens(r))), new Map());
    const fromCsv = byModel(
      rows,
      (r) => r[col('模型')],
      (r) => r[col('Token')],
    );
    const fromJson = byModel(
      json.rows,
      (r) => r.model,
      (r) => r.tokens,
    );
    const table = new Map(
      await page.$$eval('#modelsTable tbody tr', (trs) =>
        trs.map((tr) => [
          tr.querySelector('.nm').title,
          Number(tr.cells[1].querySelector('span').title.replace(/,/g, '')),
        ]),
      ),
    );
    const fromCsvClean = new Map([...fromCsv].map(([k, v]) => [k.startsWith("'") ? k.slice(1) : k, v]));
    assert.deepEqual(fromCsvClean, table);
    assert.deepEqual(fromJson, table);
    if (want.some((r) => r.model.startsWith('=')))
      assert.ok(rows.some((r) => r[col('模型')] === `'=cmd|"x",y`));
    assert.deepEqual(problems, []);
  });
});
