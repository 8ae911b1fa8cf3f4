// The cards for the account limits, the current 5-hour block, the hour-of-week heatmap and the
// projects table, from the payload's `limits`, `blocks`, `hours`, `projects` and `zone` members;
// and the display zone: its labels on the page and its setting.
//
// The heatmap and the projects follow the page's filters (range, agent, model) the way the
// matrix does; the limits and the block are the account's and do not.
import { request, failureText } from './api.js';
import { filterRows } from './data.js';
import {
  agentName,
  compact,
  cutMiddle,
  escapeHtml,
  groupThousands,
  money,
  setDisplayOffset,
} from './format.js';

const $ = (id) => document.getElementById(id);
const DEFAULT_ZONE = 'UTC+8';
const DEFAULT_OFFSET_MINUTES = 480;
const WEEKDAYS = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];
const FAMILY = { 'claude-code': 'Claude Code', codex: 'Codex', other: '其他工具' };
const TOP_PROJECTS = 50;
let lastPayload = null; // the payload the cards show, also for the countdowns between builds
const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
const list = (v) => (Array.isArray(v) ? v : []);

// ---- the display zone --------------------------------------------------------------------------

// The zone's name as the labels show it: "北京时间 (UTC+8)" for the default, "系统时区 (…)" for the
// machine's own, else the name the setting gave ("Europe/Berlin", "UTC-5").
export function zoneLabel(p) {
  const z = p?.zone;
  const name = typeof z?.name === 'string' && z.name ? z.name : DEFAULT_ZONE;
  if (name === DEFAULT_ZONE) return '北京时间 (UTC+8)';
  const system = /^system(?: \((.*)\))?$/.exec(name);
  if (system) return system[1] ? `系统时区 (${system[1]})` : '系统时区';
  return name;
}

// The label set in Chinese text: a blank on the side where it meets Latin letters ("按 Europe/Berlin
// 分日", "按北京时间 (UTC+8) 分日").
export function zoneText(p) {
  const label = zoneLabel(p);
  const latin = /[\x21-\x7e]/;
  return `${latin.test(label[0]) ? ' ' : ''}${label}${latin.test(label.at(-1)) ? ' ' : ''}`;
}

// An ISO 8601 stamp of any offset as "YYYY-MM-DD HH:MM:SS" in the payload's zone.
export function zoneStamp(iso, p = lastPayload) {
  const ms = Date.parse(iso ?? '');
  if (!Number.isFinite(ms)) return '—';
  return new Date(ms + zoneOffsetMinutes(p) * 60000).toISOString().slice(0, 19).replace('T', ' ');
}

// The zone's offset now, in minutes east of UTC; UTC+8 for a payload that names none.
export function zoneOffsetMinutes(p) {
  const m = p?.zone?.offset_minutes;
  return typeof m === 'number' && Number.isFinite(m) ? m : DEFAULT_OFFSET_MINUTES;
}

// Makes the page's "today" and every zone label follow the payload's zone.
export function applyZone(p) {
  setDisplayOffset(zoneOffsetMinutes(p));
  lastPayload = p;
  const label = zoneLabel(p);
  const inText = zoneText(p);
  for (const el of document.querySelectorAll('[data-zone-label]')) {
    const template = el.dataset.zoneLabel;
    const text = (
      template === '{zone}' ? template.replace('{zone}', label) : template.replace('{zone}', inText)
    ).trim();
    if (el.textContent !== text) el.textContent = text;
  }
  const tz = document.querySelector('.filters .tz');
  if (tz) tz.title = `所有时间与日期分界都按${inText}计算`;
}

// The zone setting in the settings dialog: the current one when the dialog opens, saved on
// request, after which the page is rebuilt in the new zone.
export function initZoneSetting({ onSaved }) {
  const input = $('zoneInput');
  if (!input) return;
  const show = (text, kind = 'muted') => {
    $('zoneStatus').textContent = text;
    $('zoneStatus').className = kind;
  };
  $('settingsBtn').addEventListener('click', async () => {
    const r = await request('/api/settings');
    if (r.ok && r.data?.settings && document.activeElement !== input)
      input.value = r.data.settings.display_zone ?? DEFAULT_ZONE;
  });
  const save = async () => {
    const zone = input.value.trim();
    if (!zone) {
      show('请填写时区：UTC+8、system 或时区名（如 Europe/Berlin）。', 'bad');
      return;
    }
    $('saveZone').disabled = true;
    const r = await request('/api/settings', { method: 'POST', body: { display_zone: zone } });
    $('saveZone').disabled = false;
    if (!r.ok || !r.data?.ok) {
      show(`保存失败：${r.data?.error ?? failureText(r)}`, 'bad');
      return;
    }
    input.value = r.data.settings?.display_zone ?? DEFAULT_ZONE;
    show(`已保存：按 ${input.value} 重新汇总，日期与小时随之改变。`, 'ok');
    onSaved?.();
  };
  $('saveZone').addEventListener('click', save);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      save();
    }
  });
}

// ---- limits and the current block --------------------------------------------------------------

// "2 小时 13 分" / "3 天 4 小时" / "12 分" of a span in milliseconds: what is left rounded up, what
// has passed (`round` Math.floor) down.
export function spanText(ms, round = Math.ceil) {
  const minutes = Math.max(0, round(ms / 60000));
  if (minutes < 60) return `${minutes} 分`;
  if (minutes < 1440) return `${Math.floor(minutes / 60)} 小时 ${minutes % 60} 分`;
  return `${Math.floor(minutes / 1440)} 天 ${Math.floor((minutes % 1440) / 60)} 小时`;
}

// "2025-03-02T05:00:00+08:00" as "03-02 05:00".
const shortStamp = (iso) => {
  const m = /^\d{4}-(\d{2}-\d{2})T(\d{2}:\d{2})/.exec(iso ?? '');
  return m ? `${m[1]} ${m[2]}` : '—';
};
const windowName = (w) => (w === '5h' ? '5 小时' : w === 'weekly' ? '每周' : String(w ?? ''));
const level = (pct) => (pct >= 90 ? 'high' : pct >= 70 ? 'mid' : 'low');

function gaugeHtml(l, now) {
  const pct = Math.min(100, Math.max(0, num(l.used_percent)));
  const resets = Date.parse(l.resets_at ?? '');
  const expired = l.expired === true || (Number.isFinite(resets) && resets <= now);
  const when = expired
    ? `已过期 · 上次报告 ${shortStamp(l.seen_at)}`
    : Number.isFinite(resets)
      ? `${spanText(resets - now)}后重置（${shortStamp(l.resets_at)}）`
      : `报告于 ${shortStamp(l.seen_at)}`;
  return (
    `<div class="gauge${expired ? ' expired' : ''}" data-window="${escapeHtml(l.window)}">` +
    `<div class="gauge-head"><span>${escapeHtml(windowName(l.window))}</span>` +
    `<b>${expired ? '—' : `${pct.toFixed(pct < 10 ? 1 : 0)}%`}</b></div>` +
    `<div class="gauge-track" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${pct}" ` +
    `aria-label="${escapeHtml(windowName(l.window))} 已用"><div class="gauge-fill ${level(pct)}" style="width:${expired ? 0 : pct}%"></div></div>` +
    `<div class="gauge-sub muted">${escapeHtml(when)}</div></div>`
  );
}

export function limitsHtml(p, now = Date.now()) {
  const byAgent = new Map();
  for (const l of list(p?.limits)) {
    if (!l || typeof l !== 'object') continue;
    if (!byAgent.has(l.agent)) byAgent.set(l.agent, []);
    byAgent.get(l.agent).push(l);
  }
  if (byAgent.size === 0)
    return (
      '<p class="muted">还没有工具报告过额度。Codex 会在会话日志里记下 5 小时与每周额度的用量；' +
      'Claude Code 的额度可经状态栏命令记录（见 README）。</p>'
    );
  const order = { '5h': 0, weekly: 1 };
  return [...byAgent]
    .map(([agent, rows]) => {
      rows.sort((a, b) => (order[a.window] ?? 2) - (order[b.window] ?? 2));
      return (
        `<div class="limit-agent"><h3>${escapeHtml(agentName(agent))}</h3>` +
        `<div class="gauges">${rows.map((l) => gaugeHtml(l, now)).join('')}</div></div>`
      );
    })
    .join('');
}

export function blockHtml(p, now = Date.now()) {
  const blocks = p?.blocks && typeof p.blocks === 'object' ? p.blocks : {};
  const open = list(blocks.active).filter((a) => Date.parse(a?.end ?? '') > now);
  const parts = [];
  for (const a of open) {
    const start = Date.parse(a.start);
    const end = Date.parse(a.end);
    const share = Math.min(100, Math.max(0, ((now - start) / (end - start)) * 100));
    parts.push(
      `<div class="block-now" data-agent="${escapeHtml(a.agent)}">` +
        `<div class="gauge-head"><span>${escapeHtml(FAMILY[a.agent] ?? a.agent)}</span>` +
        `<span class="muted">${shortStamp(a.start)} – ${shortStamp(a.end).slice(6)}</span></div>` +
        `<div class="gauge-track"><div class="gauge-fill low" style="width:${share.toFixed(1)}%"></div></div>` +
        `<div class="block-figures"><span>已过 <b>${spanText(now - start, Math.floor)}</b></span>` +
        `<span>剩 <b>${spanText(end - now)}</b></span>` +
        `<span><b>${compact(num(a.tokens))}</b> Token · <b>${money(num(a.cost))}</b></span>` +
        `<span>每小时 ${compact(num(a.tokens_per_hour))} Token · ${money(num(a.cost_per_hour))}</span></div>` +
        `<div class="gauge-sub muted">按此速度到 ${shortStamp(a.end).slice(6)} 约 ${compact(num(a.projected_tokens))} Token、` +
        `${money(num(a.projected_cost))}</div></div>`,
    );
  }
  if (!open.length)
    parts.push('<p class="muted">当前没有进行中的 5 小时块：下一条带时间的用量会开启一个。</p>');
  const weekly = list(blocks.weekly);
  if (weekly.length)
    parts.push(
      '<ul class="notes weekly">' +
        weekly
          .map(
            (w) =>
              `<li><b>${escapeHtml(FAMILY[w.agent] ?? w.agent)}</b> 本周（${w.from_tool ? '按工具报告的重置' : '自周一起'}，` +
              `${shortStamp(w.start)} – ${shortStamp(w.end)}）：${compact(num(w.tokens))} Token · ${money(num(w.cost))}</li>`,
          )
          .join('') +
        '</ul>',
    );
  return parts.join('');
}

// ---- hours and projects ------------------------------------------------------------------------

// The filtered hours folded into weekday × hour: {grid[7][24] of {tokens, cost, requests}, max,
// tokens}.
export function hourGrid(rows) {
  const grid = Array.from({ length: 7 }, () =>
    Array.from({ length: 24 }, () => ({ tokens: 0, cost: 0, requests: 0 })),
  );
  let max = 0;
  let tokens = 0;
  for (const r of rows) {
    const d = r.weekday;
    const h = r.hour;
    if (!Number.isInteger(d) || !Number.isInteger(h) || d < 0 || d > 6 || h < 0 || h > 23) continue;
    const c = grid[d][h];
    c.tokens += num(r.tokens);
    c.cost += num(r.cost);
    c.requests += num(r.requests);
    max = Math.max(max, c.tokens);
    tokens += num(r.tokens);
  }
  return { grid, max, tokens };
}

export function heatmapHtml(rows, untimedTokens = 0) {
  const { grid, max, tokens } = hourGrid(rows);
  if (tokens === 0) return '<p class="muted">所选范围内没有带时间的用量。</p>';
  const head = Array.from({ length: 24 }, (_, h) => `<span class="hh">${h % 3 === 0 ? h : ''}</span>`).join(
    '',
  );
  const body = grid
    .map(
      (hours, d) =>
        `<span class="hd">${WEEKDAYS[d]}</span>` +
        hours
          .map((c, h) => {
            // A square root scale: a few busy hours would leave every other hour blank.
            const a = c.tokens > 0 ? 0.12 + 0.88 * Math.sqrt(c.tokens / max) : 0;
            const tip = `${WEEKDAYS[d]} ${String(h).padStart(2, '0')}:00–${String(h + 1).padStart(2, '0')}:00：${groupThousands(c.tokens)} Token · ${money(c.cost)} · ${groupThousands(c.requests)} 次请求`;
            return `<span class="hc" style="--a:${a.toFixed(3)}" title="${escapeHtml(tip)}" data-tokens="${c.tokens}"></span>`;
          })
          .join(''),
    )
    .join('');
  const untimed =
    untimedTokens > 0
      ? `<span>另有 ${compact(untimedTokens)} Token 没有记录时间，不计入任何小时。</span>`
      : '';
  return (
    `<div class="hourmap" role="img" aria-label="按周几与小时的用量">` +
    `<span class="hd"></span>${head}${body}</div>` +
    `<div class="hour-legend muted"><span>少</span><span class="hc" style="--a:0.12"></span>` +
    `<span class="hc" style="--a:0.5"></span><span class="hc" style="--a:1"></span><span>多</span>` +
    `<span>合计 ${compact(tokens)} Token</span>${untimed}</div>`
  );
}

// The filtered project rows folded per project, by tokens high to low: {project, tokens, cost,
// requests, sessions, agents, last}.
export function projectTotals(rows) {
  const by = new Map();
  for (const r of rows) {
    const name = typeof r.project === 'string' && r.project ? r.project : 'unknown';
    let s = by.get(name);
    if (!s) {
      s = {
        project: name,
        tokens: 0,
        cost: 0,
        requests: 0,
        sessions: new Set(),
        agents: new Set(),
        last: null,
      };
      by.set(name, s);
    }
    s.tokens += num(r.tokens);
    s.cost += num(r.cost);
    s.requests += num(r.requests);
    s.agents.add(r.agent);
    for (const id of list(r.sessions)) s.sessions.add(`${r.agent}\u001f${id}`);
    if (typeof r.last_active === 'string' && (!s.last || Date.parse(r.last_active) > Date.parse(s.last)))
      s.last = r.last_active;
  }
  return [...by.values()]
    .map((s) => ({ ...s, sessions: s.sessions.size, agents: [...s.agents] }))
    .sort((a, b) => b.tokens - a.tokens || a.project.localeCompare(b.project));
}

export function projectsHtml(totals) {
  if (!totals.length) return '<tbody><tr><td class="muted">所选范围内没有用量。</td></tr></tbody>';
  const narrow = window.innerWidth <= 1200;
  const head =
    '<thead><tr><th>项目</th><th class="num">Token</th><th class="num">费用</th>' +
    '<th class="num">会话</th><th>工具</th><th>最近活动</th></tr></thead>';
  const rows = totals
    .slice(0, TOP_PROJECTS)
    .map((t) => {
      const name = t.project === 'unknown' ? '未知项目' : t.project;
      return (
        `<tr><td title="${escapeHtml(name)}">${escapeHtml(cutMiddle(name, narrow ? 28 : 56))}</td>` +
        `<td class="num" title="${groupThousands(t.tokens)}">${compact(t.tokens)}</td>` +
        `<td class="num">${money(t.cost)}</td><td class="num">${groupThousands(t.sessions)}</td>` +
        `<td>${escapeHtml(t.agents.map((a) => agentName(a)).join('、'))}</td>` +
        `<td>${t.last ? shortStamp(t.last) : '—'}</td></tr>`
      );
    })
    .join('');
  return head + `<tbody>${rows}</tbody>`;
}

// ---- the cards ---------------------------------------------------------------------------------

let clock = 0;

function renderWindows(now = Date.now()) {
  const p = lastPayload;
  const limits = $('limitsBody');
  if (limits) limits.innerHTML = limitsHtml(p, now);
  const block = $('blockBody');
  if (block) block.innerHTML = blockHtml(p, now);
}

// Every card from the payload under the page's filters: {bounds, agent, model}; `tokens` is the
// filtered matrix's total, which tells how much of the usage has no hour.
export function renderUsageCards(p, { bounds = null, agent = '', model = '', tokens = 0 } = {}) {
  lastPayload = p;
  const card = $('usageCards');
  if (!card) return;
  const full = p && Array.isArray(p.matrix) && !p.partial;
  renderWindows();
  // The countdowns move on by themselves between builds.
  if (!clock) clock = setInterval(() => renderWindows(), 30000);
  const filters = {
    bounds,
    agents: agent ? new Set([agent]) : null,
    models: model ? new Set([model]) : null,
  };
  const hours = filterRows(list(p?.hours), filters);
  const hourTokens = hours.reduce((a, r) => a + num(r.tokens), 0);
  $('hourHeatmap').innerHTML =
    full || hours.length
      ? heatmapHtml(hours, Math.max(0, tokens - hourTokens))
      : '<p class="muted">扫描完成后显示。</p>';
  const totals = projectTotals(filterRows(list(p?.projects), filters));
  $('projectsTable').innerHTML =
    full || totals.length
      ? projectsHtml(totals)
      : '<tbody><tr><td class="muted">扫描完成后显示。</td></tr></tbody>';
  $('projectsNote').textContent =
    totals.length > TOP_PROJECTS ? `前 ${TOP_PROJECTS} 个，共 ${groupThousands(totals.length)} 个项目` : '';
}
