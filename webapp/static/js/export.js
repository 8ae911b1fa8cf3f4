// The current filtered view as a file: its matrix rows with the columns the tables show, as CSV
// (UTF-8 with a byte order mark, so spreadsheet programs read the Chinese names) or as JSON.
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

// The rows of `ix` that `mask` keeps, in matrix order. `cost_usd` is null where nothing has a price.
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
      date: dayLabel(r.date),
      agent: agentLabel(r.agent),
      model: r.model,
      session: r.session,
      tokens: ix.tokens[i],
      cost_usd: kind === 'plan' || kind === 'unpriced' ? null : ix.cost[i],
      pricing: PRICING[kind],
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

export function toCsv(rows) {
  const lines = [COLUMNS.map(([, label]) => csvField(label)).join(',')];
  for (const r of rows) lines.push(COLUMNS.map(([key]) => csvField(r[key])).join(','));
  return '\uFEFF' + lines.join('\r\n') + '\r\n';
}

export function toJson(rows, filters) {
  return JSON.stringify({ filters, columns: Object.fromEntries(COLUMNS), rows }, null, 1);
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
