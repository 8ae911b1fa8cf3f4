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
// The day of records that carry no date. The daily views list it as a day of its own, after the
// dated ones, so that usage without a date is never missing from a per-day view.
export const UNDATED = 'unknown';
export const UNDATED_LABEL = '日期未知';
export const dayLabel = (d) => (d === UNDATED || !isDate(d) ? UNDATED_LABEL : d);
const OPEN_TO = '9999-12-31';

// The date bounds of a range choice, inclusive, or null for "all". `today` is the current day in
// the display zone; a custom range with a missing end is open on that side, and reversed ends are
// swapped.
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

// A matrix prepared once per payload for the filters: dates, agents and models interned (codes
// in order of first appearance), the numbers in typed arrays, and each row's session group. A
// filter change then costs one pass over flat arrays instead of one over the row objects.
export function indexMatrix(matrix) {
  const n = matrix.length;
  const intern = (values, codes) => (v) => {
    let c = codes.get(v);
    if (c === undefined) {
      c = values.length;
      codes.set(v, c);
      values.push(v);
    }
    return c;
  };
  const dates = [];
  const agents = [];
  const models = [];
  const dateOf = intern(dates, new Map());
  const agentOf = intern(agents, new Map());
  const modelOf = intern(models, new Map());
  const ix = {
    n,
    rows: matrix,
    dates,
    agents,
    models,
    date: new Int32Array(n),
    agent: new Int32Array(n),
    model: new Int32Array(n),
    tokens: new Float64Array(n),
    cost: new Float64Array(n),
    requests: new Float64Array(n),
    inp: new Float64Array(n),
    cw: new Float64Array(n),
    cr: new Float64Array(n),
    out: new Float64Array(n),
    think: new Float64Array(n),
    unpriced: new Float64Array(n),
    unpricedTokens: new Float64Array(n),
    planValue: new Float64Array(n),
    // The tool's own cost of the row (tool_cost; 0 and hasTool 0 where the row carries none).
    toolCost: new Float64Array(n),
    hasTool: new Uint8Array(n),
    group: new Int32Array(n),
    groups: 0,
    groupStart: null,
    groupRows: new Int32Array(n),
    isDay: null,
  };
  const groupOf = new Map();
  const groupSize = [];
  for (let i = 0; i < n; i++) {
    const r = matrix[i];
    ix.date[i] = dateOf(r.date);
    ix.agent[i] = agentOf(r.agent);
    ix.model[i] = modelOf(r.model);
    const tokens = num(r.tokens);
    const requests = num(r.requests);
    const unpriced = num(r.unpriced);
    ix.tokens[i] = tokens;
    ix.cost[i] = num(r.cost);
    ix.requests[i] = requests;
    ix.inp[i] = num(r.inp);
    ix.cw[i] = num(r.cw);
    ix.cr[i] = num(r.cr);
    ix.out[i] = num(r.out);
    ix.think[i] = num(r.think);
    ix.unpriced[i] = unpriced;
    ix.planValue[i] = num(r.plan_value);
    if (typeof r.tool_cost === 'number' && Number.isFinite(r.tool_cost)) {
      ix.toolCost[i] = r.tool_cost;
      ix.hasTool[i] = 1;
    }
    ix.unpricedTokens[i] =
      unpriced <= 0 ? 0 : unpriced >= requests ? tokens : Math.round((tokens * unpriced) / requests);
    // A session's cells (one per day and model) form one group; cells without a session id are
    // not one session, so each is a group of its own.
    const key = r.session && r.session !== 'unknown' ? r.agent + '\u0000' + r.session : null;
    let g = key === null ? undefined : groupOf.get(key);
    if (g === undefined) {
      g = groupSize.length;
      groupSize.push(0);
      if (key !== null) groupOf.set(key, g);
    }
    ix.group[i] = g;
    groupSize[g]++;
  }
  // The rows of each group, in matrix order.
  ix.groups = groupSize.length;
  ix.groupStart = new Int32Array(ix.groups + 1);
  for (let g = 0; g < ix.groups; g++) ix.groupStart[g + 1] = ix.groupStart[g] + groupSize[g];
  const fill = ix.groupStart.slice(0, ix.groups);
  for (let i = 0; i < n; i++) ix.groupRows[fill[ix.group[i]]++] = i;
  ix.isDay = Uint8Array.from(dates, (d) =>
    typeof d === 'string' && d.length === 10 && d !== 'unknown' ? 1 : 0,
  );
  return ix;
}

// The rows of an indexed matrix that `filterRows` would keep, as a mask (1 = kept) and a count.
export function selectRows(ix, { bounds = null, agents = null, models = null } = {}) {
  const pick = (names, set) =>
    set && set.size > 0 ? Uint8Array.from(names, (v) => (set.has(v) ? 1 : 0)) : null;
  const dateOk = bounds
    ? Uint8Array.from(ix.dates, (d) => (d >= bounds.from && d <= bounds.to && d !== 'unknown' ? 1 : 0))
    : null;
  const agentOk = pick(ix.agents, agents);
  const modelOk = pick(ix.models, models);
  const mask = new Uint8Array(ix.n);
  let count = 0;
  for (let i = 0; i < ix.n; i++) {
    if (dateOk && !dateOk[ix.date[i]]) continue;
    if (agentOk && !agentOk[ix.agent[i]]) continue;
    if (modelOk && !modelOk[ix.model[i]]) continue;
    mask[i] = 1;
    count++;
  }
  return { mask, count };
}

// `unpriced` counts the requests without a price (plan requests apart), `plan` those billed by plan.
function ranked(names, order, sums, total) {
  const list = order.map((c) => ({
    name: names[c],
    tokens: sums.tokens[c],
    cost: sums.cost[c],
    requests: sums.requests[c],
    unpriced: sums.unpriced[c],
    plan: sums.plan[c],
    planValue: sums.planValue[c],
    ...toolFigures(sums, c),
    share: 0,
  }));
  for (const g of list) g.share = total > 0 ? g.tokens / total : 0;
  // Array sort is stable: equal token sums keep their order of first appearance.
  return list.sort((a, b) => b.tokens - a.tokens);
}

const groupSums = (size) => ({
  tokens: new Float64Array(size),
  cost: new Float64Array(size),
  requests: new Float64Array(size),
  unpriced: new Float64Array(size),
  plan: new Float64Array(size),
  unpricedTokens: new Float64Array(size),
  planValue: new Float64Array(size),
  toolCost: new Float64Array(size),
  // The priced rows among those that carry a tool's cost: their own cost and their estimate.
  toolCompared: new Float64Array(size),
  toolEstimate: new Float64Array(size),
  hasTool: new Uint8Array(size),
  seen: new Uint8Array(size),
  order: [],
});

// A group's tool cost beside the estimate: null without any row that carries one; `toolDiff` is
// how far the tools' own cost lies from the estimate of the same rows (the priced ones), as a
// fraction of it (null where that estimate is 0).
function toolFigures(sums, c) {
  if (!sums.hasTool[c]) return { toolCost: null, toolEstimate: null, toolDiff: null };
  const est = sums.toolEstimate[c];
  return {
    toolCost: sums.toolCost[c],
    toolEstimate: est,
    toolDiff: est > 0 ? (sums.toolCompared[c] - est) / est : null,
  };
}

function addTool(sums, c, ix, i) {
  if (!ix.hasTool[i]) return;
  sums.hasTool[c] = 1;
  sums.toolCost[c] += ix.toolCost[i];
  if (ix.unpriced[i] > 0) return;
  sums.toolCompared[c] += ix.toolCost[i];
  sums.toolEstimate[c] += ix.cost[i];
}

function addTo(sums, c, tokens, cost, requests, unpriced = 0, plan = 0, unpricedTokens = 0, planValue = 0) {
  if (!sums.seen[c]) {
    sums.seen[c] = 1;
    sums.order.push(c);
  }
  sums.tokens[c] += tokens;
  sums.cost[c] += cost;
  sums.requests[c] += requests;
  sums.unpriced[c] += unpriced;
  sums.plan[c] += plan;
  sums.unpricedTokens[c] += unpricedTokens;
  sums.planValue[c] += planValue;
}

const planFlags = (ix, planModels) => {
  const plan = new Set(planModels);
  return Uint8Array.from(ix.models, (m) => (plan.has(m) ? 1 : 0));
};

// Headline figures, per-agent, per-model and per-day sums of the rows of `ix` that `mask` keeps
// (all rows without a mask), in one pass in matrix order.
// Plan models are billed by subscription: their tokens are plan tokens, never unpriced ones. A row
// holds one model, so its records are either all priced or all unpriced.
export function summarizeSelected(ix, mask = null, planModels = []) {
  const isPlan = planFlags(ix, planModels);
  const s = {
    tokens: 0,
    cost: 0,
    requests: 0,
    inp: 0,
    cw: 0,
    cr: 0,
    out: 0,
    think: 0,
    cacheRate: 0,
    unpricedTokens: 0,
    unpricedRequests: 0,
    planTokens: 0,
    planValue: 0,
    planModels: [],
    agents: [],
    models: [],
    days: new Map(),
    dates: [],
    unknownDateTokens: 0,
    unpricedModels: [],
  };
  const agents = groupSums(ix.agents.length);
  const models = groupSums(ix.models.length);
  const planSeen = new Uint8Array(ix.models.length);
  const days = new Array(ix.dates.length);
  for (let i = 0; i < ix.n; i++) {
    if (mask && !mask[i]) continue;
    const tokens = ix.tokens[i];
    const cost = ix.cost[i];
    const requests = ix.requests[i];
    const m = ix.model[i];
    const a = ix.agent[i];
    s.tokens += tokens;
    s.cost += cost;
    s.requests += requests;
    s.inp += ix.inp[i];
    s.cw += ix.cw[i];
    s.cr += ix.cr[i];
    s.out += ix.out[i];
    s.think += ix.think[i];
    let unpriced = 0;
    let unpricedTokens = 0;
    // What plan usage would cost at list price, where its model has one.
    const planValue = isPlan[m] ? ix.planValue[i] : 0;
    if (isPlan[m]) {
      s.planTokens += tokens;
      s.planValue += planValue;
      planSeen[m] = 1;
    } else if (ix.unpriced[i] > 0) {
      unpriced = ix.unpriced[i];
      unpricedTokens = ix.unpricedTokens[i];
      s.unpricedRequests += unpriced;
      s.unpricedTokens += unpricedTokens;
    }
    const plan = isPlan[m] ? requests : 0;
    addTo(agents, a, tokens, cost, requests, unpriced, plan, unpricedTokens, planValue);
    addTo(models, m, tokens, cost, requests, unpriced, plan, unpricedTokens, planValue);
    addTool(agents, a, ix, i);
    addTool(models, m, ix, i);
    const dc = ix.date[i];
    const dated = ix.isDay[dc];
    if (!dated) s.unknownDateTokens += tokens;
    // Every undated row goes to the one undated day, whatever text stands in for its date.
    let d = dated ? days[dc] : s.days.get(UNDATED);
    if (!d) {
      d = { tokens: 0, cost: 0, agents: new Map() };
      if (dated) days[dc] = d;
      s.days.set(dated ? ix.dates[dc] : UNDATED, d);
    }
    d.tokens += tokens;
    d.cost += cost;
    const name = ix.agents[a];
    d.agents.set(name, (d.agents.get(name) ?? 0) + tokens);
  }
  s.cacheRate = s.cr / Math.max(1, s.inp + s.cw + s.cr);
  s.planModels = ix.models.filter((_, c) => planSeen[c]).sort();
  s.agents = ranked(ix.agents, agents.order, agents, s.tokens);
  s.models = ranked(ix.models, models.order, models, s.tokens);
  // Models with unpriced usage, most unpriced tokens first.
  s.unpricedModels = models.order
    .filter((c) => models.unpricedTokens[c] > 0)
    .map((c) => ({ name: ix.models[c], tokens: models.unpricedTokens[c], requests: models.unpriced[c] }))
    .sort((x, y) => y.tokens - x.tokens);
  s.dates = [...s.days.keys()].filter((d) => d !== UNDATED).sort();
  return s;
}

// The same sums for a plain list of rows.
export function summarize(rows, planModels = []) {
  return summarizeSelected(indexMatrix(rows), null, planModels);
}

// The days a daily chart shows: the whole chosen period (empty days included) where the range
// has an end, else the span of the data; then the undated day when the selection holds undated
// rows and the view has no date bounds.
export function chartDays(summary, bounds) {
  const undated = !bounds && summary.days.has(UNDATED) ? [UNDATED] : [];
  // A period with both ends keeps its days even when it holds no usage, so the axis stays.
  if (summary.dates.length === 0)
    return bounds && bounds.from !== OPEN_FROM && bounds.to !== OPEN_TO
      ? daySpan(bounds.from, bounds.to)
      : undated;
  const from = bounds && bounds.from !== OPEN_FROM ? bounds.from : summary.dates[0];
  const to = bounds && bounds.to !== OPEN_TO ? bounds.to : summary.dates[summary.dates.length - 1];
  return [...daySpan(from, to), ...undated];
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

// Sessions with the most tokens among the rows `mask` keeps (all without a mask). A session's
// cells (one per day and model) are summed: `date` is its last known day, `model` the model with
// the most tokens and `models` how many it used. Cells without a session id are not one session:
// each stays a row of its own. Ties keep the order in which the sessions first appear.
export function topSessionsSelected(ix, mask, n, planModels = []) {
  const isPlan = planFlags(ix, planModels);
  const sums = groupSums(ix.groups);
  for (let i = 0; i < ix.n; i++) {
    if (mask && !mask[i]) continue;
    const plan = isPlan[ix.model[i]];
    addTo(
      sums,
      ix.group[i],
      ix.tokens[i],
      ix.cost[i],
      ix.requests[i],
      plan ? 0 : ix.unpriced[i],
      plan ? ix.requests[i] : 0,
      0,
      plan ? ix.planValue[i] : 0,
    );
    addTool(sums, ix.group[i], ix, i);
  }
  // The best `n` groups in one pass, as `topRows` does for rows.
  const best = [];
  for (const g of sums.order) {
    const t = sums.tokens[g];
    if (best.length === n && t <= sums.tokens[best[n - 1]]) continue;
    let i = best.length;
    while (i > 0 && sums.tokens[best[i - 1]] < t) i--;
    best.splice(i, 0, g);
    if (best.length > n) best.pop();
  }
  return best.map((g) => {
    let date = 'unknown';
    let first = -1;
    const byModel = new Map();
    for (let k = ix.groupStart[g]; k < ix.groupStart[g + 1]; k++) {
      const i = ix.groupRows[k];
      if (mask && !mask[i]) continue;
      if (first < 0) first = i;
      const d = ix.dates[ix.date[i]];
      if (d !== 'unknown' && (date === 'unknown' || d > date)) date = d;
      const m = ix.models[ix.model[i]];
      byModel.set(m, (byModel.get(m) ?? 0) + ix.tokens[i]);
    }
    let model = ix.models[ix.model[first]];
    let top = -1;
    for (const [m, t] of byModel) {
      if (t > top) {
        top = t;
        model = m;
      }
    }
    const r = ix.rows[first];
    return {
      date,
      agent: r.agent,
      model,
      session: r.session,
      tokens: sums.tokens[g],
      cost: sums.cost[g],
      requests: sums.requests[g],
      unpriced: sums.unpriced[g],
      plan: sums.plan[g],
      planValue: sums.planValue[g],
      ...toolFigures(sums, g),
      models: byModel.size,
    };
  });
}

// The same for a plain list of rows.
export function topSessions(rows, n, planModels = []) {
  return topSessionsSelected(indexMatrix(rows), null, n, planModels);
}

// How a table shows a group's cost: 'plan' when every request is billed by plan, 'unpriced' when
// every other request has no price, else 'priced' ('mixed' when some requests have no price).
export function costKind(g) {
  const req = g.requests ?? 0;
  const plan = g.plan ?? 0;
  const unpriced = g.unpriced ?? 0;
  if (req > 0 && plan >= req) return 'plan';
  if (unpriced > 0 && unpriced + plan >= req) return 'unpriced';
  if (unpriced > 0) return 'mixed';
  return 'priced';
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

// Agent and model choices for the filters: every name of the matrix (rows or an indexed matrix),
// most tokens first.
export function choices(matrix) {
  const s = matrix && !Array.isArray(matrix) ? summarizeSelected(matrix) : summarize(matrix);
  return { agents: s.agents.map((g) => g.name), models: s.models.map((g) => g.name) };
}
