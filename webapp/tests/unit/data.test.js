import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  chartDays,
  choices,
  costKind,
  dayLabel,
  filterRows,
  indexMatrix,
  rangeBounds,
  selectRows,
  sortBy,
  summarize,
  summarizeSelected,
  topRows,
  topSessions,
  topSessionsSelected,
} from '../../static/js/data.js';

const row = (date, agent, model, session, o = {}) => {
  const r = {
    date,
    agent,
    model,
    session,
    tokens: 0,
    cost: 0,
    requests: 1,
    inp: 0,
    out: 0,
    cr: 0,
    cw: 0,
    think: 0,
    priced: 1,
    unpriced: 0,
    ...o,
  };
  r.tokens = r.inp + r.cw + r.cr + r.out;
  return r;
};

const MATRIX = [
  row('2025-01-30', 'claude-code', 'claude-sonnet-4', 's1', {
    inp: 100,
    cr: 300,
    out: 50,
    cost: 0.5,
    requests: 2,
    priced: 2,
  }),
  row('2025-01-31', 'codex', 'gpt-5', 's2', {
    inp: 1000,
    cw: 0,
    out: 10,
    cost: 0,
    requests: 3,
    priced: 0,
    unpriced: 3,
  }),
  row('2025-01-31', 'claude-code', 'claude-max', 's3', {
    inp: 10,
    cw: 20,
    out: 5,
    think: 7,
    requests: 1,
    priced: 0,
    unpriced: 1,
  }),
  row('unknown', 'claude-code', 'claude-sonnet-4', 'unknown', { inp: 1, out: 1, cost: 0.01 }),
  row('2024-12-15', 'codex', 'gpt-5', 's4', { inp: 5, out: 5, cost: 0.02 }),
];

test('range bounds for every choice', () => {
  const today = '2025-01-31';
  assert.deepEqual(rangeBounds('today', today), { from: today, to: today });
  assert.deepEqual(rangeBounds('7d', today), { from: '2025-01-25', to: today });
  assert.deepEqual(rangeBounds('30d', today), { from: '2025-01-02', to: today });
  assert.deepEqual(rangeBounds('month', '2024-02-29'), { from: '2024-02-01', to: '2024-02-29' });
  assert.equal(rangeBounds('all', today), null);
  assert.deepEqual(rangeBounds('custom', today, { from: '2025-02-01', to: '2025-01-01' }), {
    from: '2025-01-01',
    to: '2025-02-01',
  });
  assert.deepEqual(rangeBounds('custom', today, { from: '2025-01-01', to: '' }), {
    from: '2025-01-01',
    to: '9999-12-31',
  });
});

test('filters: date bounds drop unknown dates, agent and model selections combine', () => {
  const dates = (rows) => rows.map((r) => r.session);
  assert.equal(filterRows(MATRIX, {}).length, 5);
  assert.deepEqual(dates(filterRows(MATRIX, { bounds: { from: '2025-01-01', to: '2025-01-31' } })), [
    's1',
    's2',
    's3',
  ]);
  assert.deepEqual(dates(filterRows(MATRIX, { bounds: { from: '0000-01-01', to: '9999-12-31' } })), [
    's1',
    's2',
    's3',
    's4',
  ]);
  assert.deepEqual(dates(filterRows(MATRIX, { agents: new Set(['codex']) })), ['s2', 's4']);
  assert.deepEqual(
    dates(filterRows(MATRIX, { agents: new Set(['claude-code']), models: new Set(['claude-max']) })),
    ['s3'],
  );
  assert.deepEqual(dates(filterRows(MATRIX, { agents: new Set() })), dates(MATRIX)); // empty selection = all
});

test('summary: totals, cache rate, plan and unpriced tokens', () => {
  const s = summarize(MATRIX, ['claude-max']);
  assert.equal(s.tokens, 450 + 1010 + 35 + 2 + 10);
  assert.equal(s.requests, 8);
  assert.ok(Math.abs(s.cost - 0.53) < 1e-9);
  assert.equal(s.think, 7); // counted apart, never part of the total
  assert.equal(s.cacheRate, 300 / (100 + 300 + 1000 + 10 + 20 + 1 + 5));
  assert.equal(s.planTokens, 35);
  assert.deepEqual(s.planModels, ['claude-max']);
  assert.equal(s.unpricedTokens, 1010); // the plan row's unpriced count is not an unpriced cost
  assert.equal(s.unpricedRequests, 3);
  assert.equal(s.unknownDateTokens, 2);
  assert.deepEqual(s.dates, ['2024-12-15', '2025-01-30', '2025-01-31']);
  assert.equal(s.days.get('2025-01-31').tokens, 1045);
  assert.equal(s.days.get('2025-01-31').agents.get('claude-code'), 35);
  assert.deepEqual(
    s.agents.map((g) => [g.name, g.tokens, g.requests]),
    [
      ['codex', 1020, 4],
      ['claude-code', 487, 4],
    ],
  );
  assert.ok(Math.abs(s.agents.reduce((a, g) => a + g.share, 0) - 1) < 1e-12);
});

test('summary of nothing is all zero and never divides by zero', () => {
  const s = summarize([], []);
  assert.deepEqual(
    [s.tokens, s.cost, s.requests, s.cacheRate, s.agents.length, s.dates.length],
    [0, 0, 0, 0, 0, 0],
  );
});

test('equal token sums keep the order of first appearance', () => {
  const m = [
    row('2025-01-01', 'b', 'x', 's', { inp: 5 }),
    row('2025-01-01', 'a', 'x', 's', { inp: 5 }),
    row('2025-01-01', 'c', 'x', 's', { inp: 9 }),
  ];
  assert.deepEqual(
    summarize(m).agents.map((g) => g.name),
    ['c', 'b', 'a'],
  );
  assert.deepEqual(choices(m).agents, ['c', 'b', 'a']);
});

test('chart days: a bounded range shows its whole period, "all" the span of the data', () => {
  const s = summarize(MATRIX);
  const all = chartDays(s, null);
  assert.equal(all.length, 49); // 2024-12-15 .. 2025-01-31, then the undated day
  assert.equal(all.at(-1), 'unknown');
  assert.equal(s.days.get('unknown').tokens, 2);
  assert.deepEqual(chartDays(s, { from: '2025-01-29', to: '2025-02-01' }), [
    '2025-01-29',
    '2025-01-30',
    '2025-01-31',
    '2025-02-01',
  ]);
  assert.equal(chartDays(s, { from: '2025-01-30', to: '9999-12-31' }).at(-1), '2025-01-31');
  assert.deepEqual(chartDays(summarize([]), null), []);
  assert.equal(chartDays(summarize([]), { from: '2025-01-01', to: '2025-01-07' }).length, 7); // an empty week keeps its days
  // Only undated rows: one day, the undated one; its text is the same whatever the row held.
  const undated = summarize([
    row('unknown', 'hermes', 'm', 's', { inp: 3 }),
    row('', 'hermes', 'm', 't', { inp: 4 }),
  ]);
  assert.deepEqual(chartDays(undated, null), ['unknown']);
  assert.equal(undated.days.get('unknown').tokens, 7);
  assert.deepEqual(
    [dayLabel('unknown'), dayLabel(''), dayLabel('2025-01-02')],
    ['日期未知', '日期未知', '2025-01-02'],
  );
});

test('sorting and top rows', () => {
  const list = [
    { name: 'b', tokens: 2 },
    { name: 'a', tokens: 2 },
    { name: 'c', tokens: 9 },
  ];
  assert.deepEqual(
    sortBy(list, 'tokens', -1).map((x) => x.name),
    ['c', 'b', 'a'],
  );
  assert.deepEqual(
    sortBy(list, 'tokens', 1).map((x) => x.name),
    ['b', 'a', 'c'],
  );
  assert.deepEqual(
    sortBy(list, 'name', 1).map((x) => x.name),
    ['a', 'b', 'c'],
  );
  assert.deepEqual(
    topRows(MATRIX, 2).map((r) => r.session),
    ['s2', 's1'],
  );
});

test('top sessions sum a session over its days and models; cells without a session stay apart', () => {
  const m = [
    row('2025-01-30', 'codex', 'gpt-5', 'abc', { inp: 100, cost: 1 }),
    row('2025-01-31', 'codex', 'gpt-5-mini', 'abc', { inp: 30, cost: 0.5 }),
    row('2025-01-29', 'codex', 'gpt-5', 'abc', { inp: 20 }),
    row('2025-01-31', 'claude-code', 'sonnet', 'abc', { inp: 120 }), // same prefix, other agent
    row('2025-01-31', 'codex', 'gpt-5', 'unknown', { inp: 90 }),
    row('2025-01-30', 'codex', 'gpt-5', 'unknown', { inp: 80 }),
  ];
  const top = topSessions(m, 3);
  assert.deepEqual(
    top.map((g) => [g.agent, g.session, g.date, g.model, g.models, g.tokens, g.requests]),
    [
      ['codex', 'abc', '2025-01-31', 'gpt-5', 2, 150, 3],
      ['claude-code', 'abc', '2025-01-31', 'sonnet', 1, 120, 1],
      ['codex', 'unknown', '2025-01-31', 'gpt-5', 1, 90, 1],
    ],
  );
  assert.equal(top[0].cost, 1.5);
});

test('an indexed matrix filters and sums exactly as the rows do', () => {
  // Many ties, unknown dates and sessions, and sessions that span days, models and agents, so
  // that the order of first appearance among the kept rows matters.
  let seed = 7;
  const rnd = (k) => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) % k;
  const m = [];
  for (let i = 0; i < 400; i++) {
    const date = rnd(10) === 0 ? 'unknown' : `2025-01-${String(1 + rnd(28)).padStart(2, '0')}`;
    const session = ['s1', 's2', 's3', 'unknown', '', `x${rnd(40)}`][rnd(6)];
    const requests = 1 + rnd(3);
    m.push(
      row(date, ['a', 'b', 'c'][rnd(3)], ['m1', 'm2', 'plan', 'm4'][rnd(4)], session, {
        inp: rnd(4) * 10,
        cr: rnd(3) * 10,
        cost: rnd(5) / 7,
        requests,
        unpriced: rnd(requests + 1),
        think: rnd(3),
      }),
    );
  }
  const ix = indexMatrix(m);
  const filters = [
    {},
    { bounds: { from: '2025-01-05', to: '2025-01-12' } },
    { bounds: { from: '0000-01-01', to: '9999-12-31' } },
    { agents: new Set(['b']) },
    { models: new Set(['plan', 'm4']) },
    {
      bounds: { from: '2025-01-20', to: '2025-01-20' },
      agents: new Set(['a', 'c']),
      models: new Set(['m1']),
    },
    { agents: new Set(['nobody']) },
  ];
  for (const f of filters) {
    const rows = filterRows(m, f);
    const { mask, count } = selectRows(ix, f);
    assert.equal(count, rows.length);
    assert.deepEqual(summarizeSelected(ix, mask, ['plan']), summarize(rows, ['plan']));
    assert.deepEqual(topSessionsSelected(ix, mask, 15), topSessions(rows, 15));
  }
  assert.deepEqual(choices(ix), choices(m));
});

test('cost kinds: plan, unpriced, mixed and priced groups; unpriced models most tokens first', () => {
  const cases = [
    [{ requests: 3, plan: 3, unpriced: 0 }, 'plan'],
    [{ requests: 3, plan: 1, unpriced: 2 }, 'unpriced'],
    [{ requests: 3, plan: 0, unpriced: 1 }, 'mixed'],
    [{ requests: 3, plan: 1, unpriced: 0 }, 'priced'],
    [{ requests: 0, plan: 0, unpriced: 0 }, 'priced'],
  ];
  for (const [g, kind] of cases) assert.equal(costKind(g), kind, JSON.stringify(g));
  const s = summarize(
    [
      row('2025-01-01', 'a', 'x', 's', { inp: 10, requests: 2, priced: 0, unpriced: 2 }),
      row('2025-01-01', 'a', 'y', 's', { inp: 50, requests: 1, priced: 0, unpriced: 1 }),
      row('2025-01-01', 'a', 'plan-m', 's', { inp: 99, requests: 1, priced: 0, unpriced: 1 }),
    ],
    ['plan-m'],
  );
  assert.deepEqual(s.unpricedModels, [
    { name: 'y', tokens: 50, requests: 1 },
    { name: 'x', tokens: 10, requests: 2 },
  ]);
  assert.equal(costKind(s.agents[0]), 'unpriced'); // every request is unpriced or billed by plan
});
