// The current filtered view as a file: its matrix rows. CSV (UTF-8 with a byte order mark, so
// spreadsheet programs read the Chinese names) carries the labels the tables show and plain
// decimal numbers; JSON carries the data itself: numbers, ids and the pricing kind. Both carry the
// dollars, the tool's own cost beside the estimate, and, in another display currency, the cost in
// that currency, labelled with its code and rate.
import { costKind, dayLabel } from './data.js';
import { CURRENCIES } from './format.js';

export const COLUMNS = [
  ['date', '日期'],
  ['agent', '工具'],
  ['model', '模型'],
  ['session', '会话'],
  ['tokens', 'Token'],
  ['cost_usd', '费用（美元）'],
  ['pricing', '计价'],
  ['requests', '请求'],
  ['inp', '输入'],
  ['cw', '缓存写入'],
  ['cr', '缓存读取'],
  ['out', '输出'],
  ['think', '思考'],
  ['tool_cost_usd', '工具自报费用（美元）'],
  ['tool_diff_pct', '工具自报与估算之差（%）'],
];

const USD = { code: 'USD', rate: 1 };
// The columns for a display currency: the fixed ones, then the costs in that currency.
export function columnsFor(cur = USD) {
  if (!cur || cur.code === 'USD' || !CURRENCIES[cur.code]) return COLUMNS;
  const name = `${CURRENCIES[cur.code].name} ${cur.code}，1 美元 = ${cur.rate}`;
  return [...COLUMNS, ['cost_display', `费用（${name}）`], ['tool_cost_display', `工具自报费用（${name}）`]];
}

const PRICING = { priced: '已计价', mixed: '部分未计价', unpriced: '未计价', plan: '套餐' };
const COUNTS = new Set(['tokens', 'requests', 'inp', 'cw', 'cr', 'out', 'think']);
const MONEY = new Set(['cost_usd', 'tool_cost_usd', 'cost_display', 'tool_cost_display']);
const COST_DECIMALS = 6;
const round = (v, places) => Number(v.toFixed(places));

// The rows of `ix` that `mask` keeps, in matrix order: the matrix's own values (`date` "unknown"
// for undated usage), the agent's display name beside its id, `cost_usd` rounded to six decimals
// and null where nothing has a price, `pricing` one of priced, mixed, unpriced, plan; the tool's own
// cost (null where the row carries none) and its difference from the estimate in percent; in
// another currency `cur`, both costs converted as `cost_display` and `tool_cost_display`.
export function exportRows(ix, mask, planModels = [], agentLabel = (a) => a, cur = USD) {
  const other = cur && cur.code !== 'USD' && CURRENCIES[cur.code] && cur.rate > 0;
  const plan = new Set(planModels);
  const out = [];
  for (let i = 0; i < ix.n; i++) {
    if (mask && !mask[i]) continue;
    const r = ix.rows[i];
    const isPlan = plan.has(r.model);
    const requests = ix.requests[i];
    const kind = costKind({ requests, plan: isPlan ? requests : 0, unpriced: isPlan ? 0 : ix.unpriced[i] });
    const cost = kind === 'plan' || kind === 'unpriced' ? null : round(ix.cost[i], COST_DECIMALS);
    const tool = ix.hasTool[i] ? round(ix.toolCost[i], COST_DECIMALS) : null;
    const row = {
      date: r.date,
      agent: r.agent,
      agent_name: agentLabel(r.agent),
      model: r.model,
      session: r.session,
      tokens: ix.tokens[i],
      cost_usd: cost,
      pricing: kind,
      requests,
      inp: ix.inp[i],
      cw: ix.cw[i],
      cr: ix.cr[i],
      out: ix.out[i],
      think: ix.think[i],
      tool_cost_usd: tool,
      tool_diff_pct:
        tool !== null && ix.cost[i] > 0 ? round(((ix.toolCost[i] - ix.cost[i]) / ix.cost[i]) * 100, 1) : null,
    };
    if (other) {
      row.cost_display = cost === null ? null : round(ix.cost[i] * cur.rate, COST_DECIMALS);
      row.tool_cost_display = tool === null ? null : round(ix.toolCost[i] * cur.rate, COST_DECIMALS);
    }
    out.push(row);
  }
  return out;
}

function csvField(v) {
  if (v === null || v === undefined) return '';
  const s = String(v);
  // Quoted when needed; a leading =, +, - or @ is kept as text so a spreadsheet never runs it.
  const safe = /^[=+\-@\t\r]/.test(s) && typeof v !== 'number' ? "'" + s : s;
  return /[",\r\n]/.test(safe) || safe !== s ? `"${safe.replace(/"/g, '""')}"` : safe;
}

// A number as a plain decimal: whole numbers for counts, six places for dollars; never an
// exponent or a binary fraction's noise.
function csvCell(key, r) {
  const v = r[key];
  if (key === 'date') return csvField(dayLabel(v));
  if (key === 'agent') return csvField(r.agent_name ?? v);
  if (key === 'pricing') return csvField(PRICING[v] ?? v);
  if (MONEY.has(key)) return v === null || v === undefined ? '' : Number(v).toFixed(COST_DECIMALS);
  if (key === 'tool_diff_pct') return v === null || v === undefined ? '' : Number(v).toFixed(1);
  if (COUNTS.has(key)) return Number.isFinite(Number(v)) ? BigInt(Math.round(Number(v))).toString() : '';
  return csvField(v);
}

export function toCsv(rows, cur = USD) {
  const columns = columnsFor(cur);
  const lines = [columns.map(([, label]) => csvField(label)).join(',')];
  for (const r of rows) lines.push(columns.map(([key]) => csvCell(key, r)).join(','));
  return '\uFEFF' + lines.join('\r\n') + '\r\n';
}

export function toJson(rows, filters, generatedAt = null, cur = USD) {
  return JSON.stringify(
    {
      generated_at: generatedAt,
      filters,
      columns: Object.fromEntries([...columnsFor(cur), ['agent_name', '工具名称']]),
      rows,
      currency: { code: cur?.code ?? 'USD', rate: cur?.rate ?? 1 },
    },
    null,
    1,
  );
}

// The file name an export offers: the range it covers (or "all"), the agent when one is chosen and
// the time it was made in UTC+8, e.g. "vireon-2025-01-01_2025-01-31-codex-20250131-140509.csv".
export function exportName(kind, { range, agent, now }) {
  const stamp = new Date(now + 8 * 3600000).toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
  const span = range && range.from && range.to ? `${range.from}_${range.to}` : 'all';
  return (
    `vireon-${span}${agent ? '-' + agent : ''}-${stamp}`.replace(/[^\w.-]+/g, '_') +
    (kind === 'csv' ? '.csv' : '.json')
  );
}

// Hands `text` to the browser as a download named `name`.
export function download(name, text, type) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}
