// Filters and sums over the summary payload's matrix. Pure functions: the page calls them on every
// filter change, the unit tests import them in node.
import { addDays, daySpan, isDate } from './format.js';

export const RANGES = [
  ['today', '今天'],
  ['7d', '近 7 天'],
  ['30d', '近 30 天'],
  ['month', '本月'],
  ['all', '全部'],
  ['custom', '自定义'],
];

const OPEN_FROM = '0000-01-01';
const OPEN_TO = '9999-12-31';

// The date bounds of a range choice, inclusive, or null for "all". `today` is the current day in
// UTC+8; a custom range with a missing end is open on that side, and reversed ends are swapped.
export function rangeBounds(range, today, custom = {}) {
  switch (range) {
    case 'today':
      return { from: today, to: today };
    case '7d':
      return { from: addDays(today, -6), to: today };
    case '30d':
      return { from: addDays(today, -29), to: today };
    case 'month':
      return { from: today.slice(0, 8) + '01', to: today };
    case 'custom': {
      let from = isDate(custom.from) ? custom.from : OPEN_FROM;
      let to = isDate(custom.to) ? custom.to : OPEN_TO;
      if (from > to) [from, to] = [to, from];
      return { from, to };
    }
    default:
      return null;
  }
}

// Rows inside the date bounds (rows dated "unknown" only when there are no bounds) whose agent and
// model are selected; an empty or missing selection selects everything.
export function filterRows(matrix, { bounds = null, agents = null, models = null } = {}) {
  const useAgents = agents && agents.size > 0;
  const useModels = models && models.size > 0;
  const out = [];
  for (const r of matrix) {
    if (bounds && !(r.date >= bounds.from && r.date <= bounds.to && r.date !== 'unknown')) continue;
    if (useAgents && !agents.has(r.agent)) continue;
    if (useModels && !models.has(r.model)) continue;
    out.push(r);
  }
  return out;
}

const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);

function addGroup(map, name, r) {
  let g = map.get(name);
  if (!g) {
    g = { name, tokens: 0, cost: 0, requests: 0, share: 0 };
    map.set(name, g);
  }
  g.tokens += num(r.tokens);
  g.cost += num(r.cost);
  g.requests += num(r.requests);
}

function ranked(map, total) {
  const list = [...map.values()];
  for (const g of list) g.share = total > 0 ? g.tokens / total : 0;
  // Array sort is stable: equal token sums keep their order of first appearance.
  return list.sort((a, b) => b.tokens - a.tokens);
}

// Headline figures, per-agent, per-model and per-day sums of the given rows, in one pass.
// Plan models are billed by subscription: their tokens are plan tokens, never unpriced ones. A row
// holds one model, so its records are either all priced or all unpriced.
export function summarize(rows, planModels = []) {
  const plan = new Set(planModels);
  const s = {
    tokens: 0, cost: 0, requests: 0, inp: 0, cw: 0, cr: 0, out: 0, think: 0,
    cacheRate: 0, unpricedTokens: 0, unpricedRequests: 0, planTokens: 0, planModels: [],
    agents: [], models: [], days: new Map(), dates: [], unknownDateTokens: 0,
  };
  const agents = new Map();
  const models = new Map();
  const planSeen = new Set();
  for (const r of rows) {
    const tokens = num(r.tokens);
    const requests = num(r.requests);
    s.tokens += tokens;
    s.cost += num(r.cost);
    s.requests += requests;
    s.inp += num(r.inp);
    s.cw += num(r.cw);
    s.cr += num(r.cr);
    s.out += num(r.out);
    s.think += num(r.think);
    if (plan.has(r.model)) {
      s.planTokens += tokens;
      planSeen.add(r.model);
    } else {
      const unpriced = num(r.unpriced);
      if (unpriced > 0) {
        s.unpricedRequests += unpriced;
        s.unpricedTokens += unpriced >= requests ? tokens : Math.round((tokens * unpriced) / requests);
      }
    }
    addGroup(agents, r.agent, r);
    addGroup(models, r.model, r);
    const date = r.date;
    if (typeof date !== 'string' || date.length !== 10 || date === 'unknown') {
      s.unknownDateTokens += tokens;
      continue;
    }
    let d = s.days.get(date);
    if (!d) {
      d = { tokens: 0, cost: 0, agents: new Map() };
      s.days.set(date, d);
    }
    d.tokens += tokens;
    d.cost += num(r.cost);
    d.agents.set(r.agent, (d.agents.get(r.agent) ?? 0) + tokens);
  }
  s.cacheRate = s.cr / Math.max(1, s.inp + s.cw + s.cr);
  s.planModels = [...planSeen].sort();
  s.agents = ranked(agents, s.tokens);
  s.models = ranked(models, s.tokens);
  s.dates = [...s.days.keys()].sort();
  return s;
}

// The days a daily chart shows: the whole chosen period (empty days included) where the range
// has an end, else the span of the data.
export function chartDays(summary, bounds) {
  if (summary.dates.length === 0) return [];
  const from = bounds && bounds.from !== OPEN_FROM ? bounds.from : summary.dates[0];
  const to = bounds && bounds.to !== OPEN_TO ? bounds.to : summary.dates[summary.dates.length - 1];
  return daySpan(from, to);
}

// The `n` rows with the most tokens, most first; ties keep matrix order. One pass that keeps the
// best `n` seen so far, so a large matrix is never sorted as a whole.
export function topRows(rows, n) {
  const best = [];
  for (const r of rows) {
    const t = num(r.tokens);
    if (best.length === n && t <= num(best[n - 1].tokens)) continue;
    let i = best.length;
    while (i > 0 && num(best[i - 1].tokens) < t) i--;
    best.splice(i, 0, r);
    if (best.length > n) best.pop();
  }
  return best;
}

// Sessions with the most tokens. A session's cells (one per day and model) are summed: `date` is
// its last known day, `model` the model with the most tokens and `models` how many it used. Cells
// without a session id are not one session: each stays a row of its own.
export function topSessions(rows, n) {
  const groups = new Map();
  const list = [];
  for (const r of rows) {
    const own = r.session && r.session !== 'unknown';
    const key = own ? r.agent + '\u0000' + r.session : null;
    let g = own ? groups.get(key) : undefined;
    if (!g) {
      g = { date: 'unknown', agent: r.agent, model: r.model, session: r.session, tokens: 0, cost: 0, requests: 0, models: 0, byModel: new Map() };
      if (own) groups.set(key, g);
      list.push(g);
    }
    const t = num(r.tokens);
    g.tokens += t;
    g.cost += num(r.cost);
    g.requests += num(r.requests);
    if (r.date !== 'unknown' && (g.date === 'unknown' || r.date > g.date)) g.date = r.date;
    g.byModel.set(r.model, (g.byModel.get(r.model) ?? 0) + t);
  }
  const best = topRows(list, n);
  for (const g of best) {
    let top = -1;
    for (const [m, t] of g.byModel) {
      if (t > top) {
        top = t;
        g.model = m;
      }
    }
    g.models = g.byModel.size;
    delete g.byModel;
  }
  return best;
}

// Sorts a copy of `list` by `key`: numbers numerically, texts by character codes; `dir` is 1 for
// ascending, -1 for descending. Stable.
export function sortBy(list, key, dir = -1) {
  return [...list].sort((a, b) => {
    const x = a[key];
    const y = b[key];
    if (typeof x === 'number' && typeof y === 'number') return (x - y) * dir;
    const sx = String(x ?? '');
    const sy = String(y ?? '');
    return (sx < sy ? -1 : sx > sy ? 1 : 0) * dir;
  });
}

// Agent and model choices for the filters: every name of the matrix, most tokens first.
export function choices(matrix) {
  const s = summarize(matrix);
  return { agents: s.agents.map((g) => g.name), models: s.models.map((g) => g.name) };
}
