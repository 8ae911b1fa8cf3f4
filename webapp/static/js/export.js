// The current filtered view as a file: its matrix rows. CSV (UTF-8 with a byte order mark, so
// spreadsheet programs read the Chinese names) carries the labels the tables show and plain
// decimal numbers; JSON carries the data itself: numbers, ids and the pricing kind.
import { costKind, dayLabel } from './data.js';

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
];

const PRICING = { priced: '已计价', mixed: '部分未计价', unpriced: '未计价', plan: '套餐' };
const COUNTS = new Set(['tokens', 'requests', 'inp', 'cw', 'cr', 'out', 'think']);
const COST_DECIMALS = 6;

// The rows of `ix` that `mask` keeps, in matrix order: the matrix's own values (`date` "unknown"
// for undated usage), the agent's display name beside its id, `cost_usd` rounded to six decimals
// and null where nothing has a price, `pricing` one of priced, mixed, unpriced, plan.
export function exportRows(ix, mask, planModels = [], agentLabel = (a) => a) {
  const plan = new Set(planModels);
  const out = [];
  for (let i = 0; i < ix.n; i++) {
    if (mask && !mask[i]) continue;
    const r = ix.rows[i];
    const isPlan = plan.has(r.model);
    const requests = ix.requests[i];
    const kind = costKind({ requests, plan: isPlan ? requests : 0, unpriced: isPlan ? 0 : ix.unpriced[i] });
    out.push({
      date: r.date,
      agent: r.agent,
      agent_name: agentLabel(r.agent),
      model: r.model,
      session: r.session,
      tokens: ix.tokens[i],
      cost_usd: kind === 'plan' || kind === 'unpriced' ? null : Number(ix.cost[i].toFixed(COST_DECIMALS)),
      pricing: kind,
      requests,
      inp: ix.inp[i],
      cw: ix.cw[i],
      cr: ix.cr[i],
      out: ix.out[i],
      think: ix.think[i],
    });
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
  if (key === 'cost_usd') return v === null || v === undefined ? '' : Number(v).toFixed(COST_DECIMALS);
  if (COUNTS.has(key)) return Number.isFinite(Number(v)) ? BigInt(Math.round(Number(v))).toString() : '';
  return csvField(v);
}

export function toCsv(rows) {
  const lines = [COLUMNS.map(([, label]) => csvField(label)).join(',')];
  for (const r of rows) lines.push(COLUMNS.map(([key]) => csvCell(key, r)).join(','));
  return '\uFEFF' + lines.join('\r\n') + '\r\n';
}

export function toJson(rows, filters, generatedAt = null) {
  return JSON.stringify(
    {
      generated_at: generatedAt,
      filters,
      columns: Object.fromEntries([...COLUMNS, ['agent_name', '工具名称']]),
      rows,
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
