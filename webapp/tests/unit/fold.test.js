// The page's fold against the cases the tray's and the report's fold are held to
// (tests/fixtures/fold/cases.json, read by tests/core/test_figures.cpp as well).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { costKind, filterRows, summarize } from '../../static/js/data.js';
import { compact, money } from '../../static/js/format.js';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const CASES = JSON.parse(
  fs.readFileSync(path.join(HERE, '../../../tests/fixtures/fold/cases.json'), 'utf8'),
).cases;

test('the page folds the shared cases as the tray and the report do', () => {
  assert.ok(CASES.length > 0);
  for (const c of CASES) {
    const rows = filterRows(c.matrix, { agents: c.agents ? new Set(c.agents) : null });
    const s = summarize(rows, c.plan_models);
    const plan = s.agents.reduce((n, g) => n + g.plan, 0);
    const total = { requests: s.requests, plan, unpriced: s.unpricedRequests, cost: s.cost };
    // A priced sum with plan requests in it is what the page's tables tag 含套餐.
    const kind = costKind(total) === 'priced' && plan > 0 ? 'with_plan' : costKind(total);
    const want = c.expect;
    const got = {
      tokens: s.tokens,
      cost: Math.round(s.cost * 1e9) / 1e9,
      requests: s.requests,
      unpriced: s.unpricedRequests,
      plan,
      kind,
      tokens_text: compact(s.tokens),
      money: money(s.cost),
    };
    assert.deepEqual(
      got,
      {
        tokens: want.tokens,
        cost: want.cost,
        requests: want.requests,
        unpriced: want.unpriced,
        plan: want.plan,
        kind: want.kind,
        tokens_text: want.tokens_text,
        money: want.money,
      },
      c.name,
    );
  }
});
