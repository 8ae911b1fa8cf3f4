// The dashboard: loads the summary from the service, applies the filters to its matrix and
// renders figures, charts, tables and the coverage of the sources.
import { request, takeEarlySummary } from './api.js';
import {
  chartDays,
  choices,
  costKind,
  dayLabel,
  indexMatrix,
  RANGES,
  rangeBounds,
  selectRows,
  sortBy,
  summarizeSelected,
  topSessionsSelected,
  UNDATED_LABEL,
} from './data.js';
import {
  agentName,
  badge,
  compact,
  cstDate,
  currency,
  cutMiddle,
  escapeHtml,
  groupThousands,
  isDate,
  learnAgentNames,
  money,
  percent,
  setCurrency,
  uniqueBadges,
} from './format.js';
import { initSettings } from './settings.js';
import { initHistory, renderHistory } from './history.js';
import { download, exportName, exportRows, toCsv, toJson } from './export.js';
import { initTools } from './tools.js';
import { initBudgets, loadBudgets, showBudgetSettings } from './budgets.js';
import { deviceLabel, fillDeviceFilter, initDevices, narrowToDevice, renderDevicesTable } from './devices.js';
import {
  applyZone,
  initZoneSetting,
  renderUsageCards,
  zoneLabel,
  zoneStamp,
  zoneText,
} from './usage-cards.js';

const BUILD_POLL_MS = 2000;
const IDLE_POLL_MS = 30000;
const OFFLINE_POLL_MS = 5000;
const TOP_SESSIONS = 100;
const STORE_KEY = 'vireon.view';
const NO_ROWS = []; // the matrix of a payload without one, the same array every time
// Model names longer than this many columns are cut in the middle, keeping their date or version;
// narrow windows (the tables' own width rule is 1200 px) take fewer.
const modelColumns = () => (window.innerWidth <= 1200 ? 17 : 34);

const $ = (id) => document.getElementById(id);

const state = {
  payload: null,
  index: null, // the payload's matrix prepared for filtering, made again when the payload changes
  stamp: '',
  range: 'all',
  custom: { from: '', to: '' },
  agent: '',
  model: '',
  device: null, // '' this machine, a device id, null every device
  sort: {
    agentsTable: { key: 'tokens', dir: -1 },
    modelsTable: { key: 'tokens', dir: -1 },
    sessionsTable: { key: 'tokens', dir: -1 },
  },
  view: null,
  order: null,
  badges: { agents: new Map(), models: new Map() }, // initials that do not repeat within each list
  theme: 'dark',
  pollTimer: 0,
};

// Render statistics for diagnostics and the benchmark script.
window.vireonStats = {
  renders: 0,
  lastRenderMs: 0,
  firstDataAt: 0,
  firstPaintAt: 0,
  chartsAt: 0,
  pendingCharts: 0,
  pendingTables: 0,
};

// Calls `fn` right after the browser has produced the next frame: a task queued from inside an
// animation frame callback runs once that frame has been painted.
function afterNextPaint(fn) {
  requestAnimationFrame(() => {
    const ch = new MessageChannel();
    ch.port1.onmessage = fn;
    ch.port2.postMessage(0);
  });
}

// The chart library is large, and parsing it holds up the page's first frame in slower web
// engines: it is asked for only once the first figures (or the first state without them) have
// been painted. Charts are drawn as soon as it is there.
let charts = null;
let chartsAsked = false;
const CHART_IDS = ['chartDaily', 'chartCalendar', 'chartSplit', 'chartAgents', 'chartModels'];

// Drawn after the figures and tables, and guarded: whatever a chart does, the numbers stand.
function drawCharts() {
  if (!charts || !state.view) return;
  try {
    charts.renderCharts(state.view.summary, state.view.days);
  } catch (e) {
    window.vireonReport?.(`图表绘制失败: ${e && e.message ? e.message : e}`, 'charts.js', 0);
  }
  if (!window.vireonStats.chartsAt && state.payload?.matrix) {
    afterNextPaint(() => (window.vireonStats.chartsAt = performance.now()));
  }
}

function loadCharts() {
  if (chartsAsked) return;
  chartsAsked = true;
  import('./charts.js').then(
    (m) => {
      charts = m;
      charts.setChartTheme(state.theme);
      if (state.order) charts.setColourOrder(state.order.agents, state.order.models);
      drawCharts();
    },
    (e) => {
      for (const id of CHART_IDS) $(id).innerHTML = '<p class="muted">图表库未能加载，图表无法显示。</p>';
      window.vireonReport?.(`图表库加载失败: ${e && e.message ? e.message : e}`, 'charts.js', 0);
    },
  );
}

function restore() {
  try {
    const saved = JSON.parse(localStorage.getItem(STORE_KEY) || '{}');
    if (RANGES.some(([k]) => k === saved.range)) state.range = saved.range;
    if (saved.custom && typeof saved.custom === 'object')
      state.custom = { from: String(saved.custom.from || ''), to: String(saved.custom.to || '') };
    if (saved.theme === 'light' || saved.theme === 'dark') state.theme = saved.theme;
  } catch {
    /* a damaged entry only loses the remembered view */
  }
}

function remember() {
  try {
    localStorage.setItem(
      STORE_KEY,
      JSON.stringify({ range: state.range, custom: state.custom, theme: state.theme }),
    );
  } catch {
    /* storage may be unavailable; the view is then not remembered */
  }
}

// ---- theme -------------------------------------------------------------------------------------

function callTitlebar(dark) {
  try {
    const api = window.vireon && window.vireon.api;
    if (api && typeof api.set_titlebar === 'function') {
      const r = api.set_titlebar(dark);
      if (r && typeof r.catch === 'function') r.catch(() => {});
    }
  } catch {
    /* the native title bar is optional */
  }
}

function applyTheme(theme) {
  state.theme = theme;
  document.documentElement.dataset.theme = theme;
  $('themeBtn').textContent = theme === 'dark' ? '浅色' : '深色';
  callTitlebar(theme === 'dark');
  charts?.setChartTheme(theme);
}

// ---- filters -----------------------------------------------------------------------------------

function buildRangeButtons() {
  const seg = $('rangeSeg');
  seg.innerHTML = RANGES.map(
    ([k, label]) => `<button type="button" data-range="${k}">${label}</button>`,
  ).join('');
  seg.addEventListener('click', (ev) => {
    const b = ev.target.closest('button[data-range]');
    if (!b) return;
    state.range = b.dataset.range;
    remember();
    render();
  });
}

function syncFilterControls() {
  for (const b of $('rangeSeg').querySelectorAll('button'))
    b.setAttribute('aria-pressed', String(b.dataset.range === state.range));
  $('customRange').hidden = state.range !== 'custom';
  $('fromDate').value = state.custom.from;
  $('toDate').value = state.custom.to;
}

function fillSelect(sel, names, label, current) {
  const opts = [`<option value="">${label}</option>`];
  for (const n of names)
    opts.push(`<option value="${escapeHtml(n)}">${escapeHtml(n === '' ? '(空)' : n)}</option>`);
  sel.innerHTML = opts.join('');
  sel.value = names.includes(current) ? current : '';
}

function fillChoices() {
  learnAgentNames(state.payload?.agent_names, state.payload?.coverage);
  state.index = indexMatrix(Array.isArray(state.payload?.matrix) ? state.payload.matrix : NO_ROWS);
  const { agents, models } = choices(state.index);
  state.order = { agents, models };
  state.badges = { agents: uniqueBadges(agents), models: uniqueBadges(models) };
  charts?.setColourOrder(agents, models);
  fillSelect($('agentFilter'), agents, '全部工具', state.agent);
  for (const o of $('agentFilter').options) if (o.value) o.textContent = agentName(o.value);
  fillSelect($('modelFilter'), models, '全部模型', state.model);
  state.agent = $('agentFilter').value;
  state.model = $('modelFilter').value;
  state.device = fillDeviceFilter(state.payload, state.device);
}

function bindFilters() {
  $('agentFilter').addEventListener('change', (e) => {
    state.agent = e.target.value;
    render();
  });
  $('modelFilter').addEventListener('change', (e) => {
    state.model = e.target.value;
    render();
  });
  for (const id of ['fromDate', 'toDate']) {
    $(id).addEventListener('change', () => {
      state.custom = { from: $('fromDate').value, to: $('toDate').value };
      remember();
      render();
    });
  }
  $('resetFilters').addEventListener('click', () => {
    state.range = 'all';
    state.agent = '';
    state.model = '';
    $('agentFilter').value = '';
    $('modelFilter').value = '';
    state.device = fillDeviceFilter(state.payload, null);
    remember();
    render();
  });
}

// ---- rendering ---------------------------------------------------------------------------------

function who(name, label = name, kind = 'agents') {
  const b = state.badges[kind].get(name) ?? badge(name);
  const shown = kind === 'models' ? cutMiddle(label, modelColumns()) : label;
  return `<span class="who"><span class="badge" style="background:hsl(${b.hue} 55% 42%)" aria-hidden="true">${escapeHtml(b.initials)}</span><span class="nm" title="${escapeHtml(label)}">${escapeHtml(shown)}</span></span>`;
}

// What a group's plan usage would cost at list price, beside its plan tag.
const planValue = (r) =>
  r.planValue > 0
    ? ` <span class="muted" title="套餐用量按 API 标价估算的金额，不计入费用">按 API 价约 ${money(r.planValue)}</span>`
    : '';

// Where a missing price is added: the user's custom-pricing.json (its path from the payload).
function addPriceHint(text) {
  const file = customPricingFile();
  return `${text}。补充价格：在 ${file ?? 'custom-pricing.json'} 中按“模型名: {input, output, cache_read, cache_write}”（美元/百万 Token）写入，下次扫描生效。`;
}

// A group's cost: an amount, or what stands in for one when part or all of it has no price.
function costCell(r) {
  switch (costKind(r)) {
    case 'plan':
      return '<span class="tag tag-plan" title="按套餐计费，不按 Token 计价">套餐</span>' + planValue(r);
    case 'unpriced':
      return (
        `<span class="tag tag-unpriced" title="${escapeHtml(addPriceHint('价格表里没有这个模型的价格'))}">未计价</span>` +
        (r.plan > 0
          ? ' <span class="tag tag-plan" title="其中有按套餐计费的请求">含套餐</span>' + planValue(r)
          : '')
      );
    case 'mixed':
      return `${money(r.cost)} <span class="tag tag-unpriced" title="${escapeHtml(addPriceHint(`${groupThousands(r.unpriced)} 次请求没有价格，不计入金额`))}">部分未计价</span>`;
    default:
      return (
        money(r.cost) +
        (r.plan > 0
          ? ' <span class="tag tag-plan" title="其中有按套餐计费的请求">含套餐</span>' + planValue(r)
          : '')
      );
  }
}

// The tool's own cost beside the estimate, with how far it lies from the estimate of the same
// rows; "—" where the tool reports none. Shown only when some row of the view carries one.
function toolCostCell(r) {
  if (r.toolCost === null || r.toolCost === undefined) return '<span class="muted">—</span>';
  const diff =
    r.toolDiff === null || r.toolDiff === undefined
      ? ''
      : ` <span class="muted">${r.toolDiff >= 0 ? '+' : '−'}${Math.abs(r.toolDiff * 100).toFixed(1)}%</span>`;
  return `<span title="工具自己记录的费用；百分比是它与同一批记录的 Vireon 估算（${money(r.toolEstimate)}）之差">${money(r.toolCost)}</span>${diff}`;
}
const TOOL_COST_COL = ['toolCost', '工具自报', toolCostCell, true];
const withToolCost = (id) => ['agentsTable', 'sessionsTable'].includes(id);

const TABLES = {
  agentsTable: {
    cols: [
      ['name', '工具', (r) => who(r.name, agentName(r.name))],
      [
        'tokens',
        'Token',
        (r) => `<span title="${groupThousands(r.tokens)}">${compact(r.tokens)}</span>`,
        true,
      ],
      ['cost', '费用', costCell, true],
      ['requests', '请求', (r) => groupThousands(r.requests), true],
      [
        'share',
        '占比',
        (r) =>
          `${percent(r.share)}<span class="share"><i style="width:${(r.share * 100).toFixed(1)}%"></i></span>`,
        true,
      ],
    ],
  },
  modelsTable: {
    cols: [
      ['name', '模型', (r) => who(r.name, r.name, 'models')],
      [
        'tokens',
        'Token',
        (r) => `<span title="${groupThousands(r.tokens)}">${compact(r.tokens)}</span>`,
        true,
      ],
      ['cost', '费用', costCell, true],
      ['requests', '请求', (r) => groupThousands(r.requests), true],
      [
        'share',
        '占比',
        (r) =>
          `${percent(r.share)}<span class="share"><i style="width:${(r.share * 100).toFixed(1)}%"></i></span>`,
        true,
      ],
    ],
  },
  sessionsTable: {
    cols: [
      ['date', '日期', (r) => escapeHtml(dayLabel(r.date))],
      ['agent', '工具', (r) => who(r.agent, agentName(r.agent))],
      [
        'model',
        '模型',
        (r) =>
          `<span class="nm" title="${escapeHtml(r.model)}">${escapeHtml(cutMiddle(r.model, modelColumns()))}</span>` +
          (r.models > 1 ? `<span class="muted"> 等 ${r.models} 个</span>` : ''),
      ],
      ['session', '会话', (r) => `<span class="session">${escapeHtml(r.session)}</span>`],
      [
        'tokens',
        'Token',
        (r) => `<span title="${groupThousands(r.tokens)}">${compact(r.tokens)}</span>`,
        true,
      ],
      ['cost', '费用', costCell, true],
    ],
  },
};

function renderTable(id, rows) {
  const base = TABLES[id];
  // The tool-cost column follows the cost column where any row has a tool's own cost.
  const tableDef =
    withToolCost(id) && rows.some((r) => r.toolCost !== null && r.toolCost !== undefined)
      ? { cols: base.cols.flatMap((c) => (c[0] === 'cost' ? [c, TOOL_COST_COL] : [c])) }
      : base;
  const sort = state.sort[id];
  const sorted = sortBy(rows, sort.key, sort.dir);
  const head = tableDef.cols
    .map(([key, label, , numeric]) => {
      const aria = key === sort.key ? ` aria-sort="${sort.dir > 0 ? 'ascending' : 'descending'}"` : '';
      return `<th data-key="${key}"${numeric ? ' class="num"' : ''}${aria}>${label}</th>`;
    })
    .join('');
  const body = sorted.length
    ? sorted
        .map(
          (r) =>
            '<tr>' +
            tableDef.cols
              .map(
                ([key, , cell, numeric]) =>
                  `<td class="${numeric ? 'num' : key === 'session' ? 'session' : ''}">${cell(r)}</td>`,
              )
              .join('') +
            '</tr>',
        )
        .join('')
    : `<tr><td colspan="${tableDef.cols.length}" class="muted">没有数据</td></tr>`;
  $(id).innerHTML = `<thead><tr>${head}</tr></thead><tbody>${body}</tbody>`;
}

function bindTableSorting() {
  for (const id of Object.keys(TABLES)) {
    $(id).addEventListener('click', (ev) => {
      const th = ev.target.closest('th[data-key]');
      if (!th) return;
      const key = th.dataset.key;
      const sort = state.sort[id];
      if (sort.key === key) sort.dir = -sort.dir;
      else
        state.sort[id] = { key, dir: ['name', 'date', 'agent', 'model', 'session'].includes(key) ? 1 : -1 };
      writeTable(id);
    });
  }
}

// Tables outside the viewport are written once the frame with the new figures and charts has
// been painted, or as soon as they scroll into view: laying out a hundred table rows costs more
// than the charts, and a filter change should only wait for what the user can see.
const TABLE_IDS = Object.keys(TABLES);
const tablesInView = new Set();
let tablesReported = false; // the observer has reported the tables' visibility at least once
const tablesPending = new Set();
let tablesFlush = false;

function writeTable(id) {
  const v = state.view;
  tablesPending.delete(id);
  if (!v) return;
  if (id === 'agentsTable') renderTable(id, v.summary.agents);
  else if (id === 'modelsTable') renderTable(id, v.summary.models);
  else {
    renderTable(id, v.sessions);
    $('sessionsNote').textContent =
      v.sessions.length === TOP_SESSIONS ? `（按 Token 取前 ${TOP_SESSIONS} 个）` : '';
  }
}

function flushTables() {
  tablesFlush = false;
  for (const id of [...tablesPending]) writeTable(id);
  window.vireonStats.pendingTables = 0;
}

const tableObserver =
  typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
        for (const e of entries) {
          if (e.isIntersecting) tablesInView.add(e.target.id);
          else tablesInView.delete(e.target.id);
        }
        tablesReported = true;
        for (const id of [...tablesPending]) if (tablesInView.has(id)) writeTable(id);
        window.vireonStats.pendingTables = tablesPending.size;
      })
    : null;

// Before the first figures are on screen the tables wait for the frame that shows them: laying
// out a hundred rows would hold that frame up, and at the window's first size they lie below it.
let figuresShown = false;

function renderTables() {
  if (!state.view) return;
  for (const id of TABLE_IDS) {
    if (figuresShown && (!tableObserver || !tablesReported || tablesInView.has(id))) writeTable(id);
    else tablesPending.add(id);
  }
  window.vireonStats.pendingTables = tablesPending.size;
  if (tablesPending.size && !tablesFlush) {
    tablesFlush = true;
    afterNextPaint(flushTables);
  }
}

function setText(id, text, title) {
  const el = $(id);
  el.textContent = text;
  if (title !== undefined) el.title = title;
}

// Where the user's own prices go, from the payload's price facts when it has them.
function customPricingFile() {
  const files = state.payload?.pricing?.custom_files;
  const last = Array.isArray(files) && files.length ? files[files.length - 1] : null;
  return last && typeof last.path === 'string' ? last.path : null;
}

function customPricingHint() {
  const file = customPricingFile();
  return file ? `\n\n补充价格：写入 ${file}（每百万 Token 的美元价），下次重新扫描生效。` : '';
}

// Requests mean different things per tool; the tooltip says what each tool counts, with the
// selection's own numbers.
// What one request is in each tool's data; a tool not named here counts one per usage record.
const REQUEST_RULE = {
  'claude-code': '每条助手消息计 1 次（同一消息在多个日志里只计 1 次）',
  codex: '每个回合计 1 次（每次用量变化的 token_count 事件，分叉会话重放的父会话回合不重复计）',
  opencode: '每条助手消息计 1 次',
  'kilo-code': '每条助手消息或每个 API 请求计 1 次',
  'gemini-cli': '每条模型回复计 1 次',
  cline: '每个 API 请求计 1 次',
  hermes: '每个会话计 1 次（Hermes 只记会话的累计用量）',
  dsh: '每个会话文件计 1 次（DSH 只记会话的累计用量）',
  'openclaw-autoclaw': '每次定时任务运行计 1 次',
};
function requestsTitle(s) {
  const lines = ['请求数是各工具记录的请求次数之和，各工具计法不同：'];
  for (const g of s.agents)
    lines.push(
      `${agentName(g.name)}：${groupThousands(g.requests)}，${REQUEST_RULE[g.name] ?? '每条用量记录计 1 次'}`,
    );
  return lines.join('\n');
}

// The price catalogue's name and release date, and a warning when it is more than 180 days old.
const STALE_DAYS = 180;
function priceFacts() {
  const pr = state.payload?.pricing;
  if (!pr || typeof pr !== 'object') return null;
  const date = typeof pr.catalogue_date === 'string' && isDate(pr.catalogue_date) ? pr.catalogue_date : null;
  const age = date
    ? Math.floor((Date.parse(cstDate() + 'T00:00:00Z') - Date.parse(date + 'T00:00:00Z')) / 86400000)
    : null;
  return {
    catalogue: typeof pr.catalogue === 'string' ? pr.catalogue : null,
    date,
    age,
    stale: age !== null && age > STALE_DAYS,
    file: customPricingFile(),
  };
}

function costTitle() {
  const f = priceFacts();
  const cur = currency();
  const lines = [
    cur.code === 'USD'
      ? '按价格表估算的美元费用；套餐与未计价的请求不计入。'
      : `按价格表估算的美元费用，按 1 美元 = ${cur.rate} ${cur.code} 折成${cur.name}显示；套餐与未计价的请求不计入。`,
  ];
  if (f?.date)
    lines.push(
      `内置价格表：${f.catalogue ?? '—'}，发布于 ${f.date}` +
        (f.stale ? `（已 ${f.age} 天，价格可能已过时）` : ''),
    );
  if (f?.file) lines.push(`自定义价格：${f.file}`);
  return lines.join('\n');
}

function renderPriceFacts() {
  const f = priceFacts();
  const rows = [
    ['内置价格表', f?.catalogue ?? '—'],
    ['价格表发布日期', f?.date ?? '—'],
    ['自定义价格文件', f?.file ?? '—'],
    ['其他来源', '本机的价格缓存与 CC Switch 的价格表优先于内置价格表'],
  ];
  $('priceFacts').innerHTML = rows
    .map(([k, v]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(v)}</dd>`)
    .join('');
  const warn = $('priceWarn');
  warn.hidden = !f?.stale;
  if (f?.stale)
    warn.textContent = `内置价格表发布于 ${f.date}，已超过 ${STALE_DAYS} 天（${f.age} 天），之后的新模型可能没有价格、旧价格可能已变；可在自定义价格文件里补充。`;
}

function renderKpis(s, cnyRate) {
  setText('kpiTokens', compact(s.tokens), groupThousands(s.tokens));
  setText('kpiTokensExact', `${groupThousands(s.tokens)} · 思考 ${compact(s.think)}`);
  // Usage that has no price, or is billed by plan, never reads as $0.00.
  setText(
    'kpiCost',
    s.requests > 0 && s.cost === 0 && (s.unpricedRequests > 0 || s.planTokens > 0)
      ? s.unpricedRequests > 0
        ? '未计价'
        : '套餐'
      : money(s.cost),
  );
  // Beside the display currency: yuan at the build's rate while it is dollars, else the dollars.
  const cur = currency();
  setText(
    'kpiCostCny',
    cur.code === 'USD'
      ? `≈ ${money(s.cost * cnyRate, '¥')}（汇率 ${cnyRate}）`
      : `≈ ${money(s.cost, '$')}（1 美元 = ${cur.rate} ${cur.code}）`,
  );
  setText('kpiRequests', groupThousands(s.requests));
  $('kpiRequestsLabel').title = requestsTitle(s);
  $('kpiCostLabel').title = costTitle();
  setText('kpiRequestsSub', s.requests > 0 ? `平均每次 ${compact(s.tokens / s.requests)} Token` : '');
  setText('kpiCache', percent(s.cacheRate));
  setText('kpiCacheSub', `缓存读取 ${compact(s.cr)} / 输入侧 ${compact(s.inp + s.cw + s.cr)}`);
  setText('kpiUnpriced', compact(s.unpricedTokens), groupThousands(s.unpricedTokens));
  const top = s.unpricedModels.slice(0, 3).map((m) => `${m.name} ${compact(m.tokens)}`);
  setText(
    'kpiUnpricedSub',
    s.unpricedRequests > 0
      ? `${groupThousands(s.unpricedRequests)} 次请求没有价格：${top.join('、')}${s.unpricedModels.length > 3 ? ' 等' : ''}`
      : '所有请求都有价格',
    s.unpricedModels
      .map((m) => `${m.name}：${groupThousands(m.tokens)} Token，${groupThousands(m.requests)} 次请求`)
      .join('\n') + customPricingHint(),
  );
  const where = $('kpiUnpricedWhere');
  const file = customPricingFile();
  where.hidden = !file || s.unpricedRequests === 0;
  if (file)
    setText(
      'kpiUnpricedWhere',
      `补充价格：${file}`,
      `在 ${file} 写入每百万 Token 的美元价，下次重新扫描即生效。`,
    );
  setText('kpiPlan', compact(s.planTokens), groupThousands(s.planTokens));
  setText(
    'kpiPlanModels',
    (s.planModels.length ? s.planModels.join('、') : '无套餐模型') +
      (s.planValue > 0 ? `，按 API 价约 ${money(s.planValue)}` : ''),
  );
}

// What a look at one place found, in words: nothing there, how many files, or that it could not
// be read; a source whose scan failed says so with a plain explanation (the raw text as tooltip).
function placeResult(place, source) {
  if (source.note) return [source.note, 'none']; // a WSL distribution that was skipped or held nothing
  if (place.found === 'missing') return ['未找到', 'none'];
  if (place.found === 'unreadable') return ['无法读取（不是文件夹或没有读取权限）', 'bad'];
  const n = Number(place.files) || 0;
  if (source.error) return [`${n} 个文件，读取出错：${explainError(source.error)}`, 'bad'];
  return n > 0 ? [`${groupThousands(n)} 个文件`, 'found'] : ['文件夹存在，但没有可读的用量文件', 'none'];
}

// The empty home: every tool Vireon knows, where it looked for each and what it found there.
function placesHtml(sources) {
  const rows = [];
  for (const src of sources) {
    const places =
      Array.isArray(src.places) && src.places.length
        ? src.places
        : [{ path: src.wsl ? `\\\\wsl.localhost\\${src.wsl}` : '—', found: 'missing', files: 0 }];
    places.forEach((pl, i) => {
      const [text, kind] = placeResult(pl, src);
      const name = i === 0 ? `<td rowspan="${places.length}"><b>${escapeHtml(src.name)}</b></td>` : '';
      const title = src.error ? ` title="${escapeHtml(src.error)}"` : '';
      rows.push(
        `<tr>${name}<td><code>${escapeHtml(pl.path)}</code></td><td class="place-${kind}"${title}>${escapeHtml(text)}</td></tr>`,
      );
    });
  }
  return (
    '<p><b>没有找到任何用量记录。</b>Vireon 认识下面这些工具，逐个查看了它们存放用量的位置：</p>' +
    `<table class="places"><thead><tr><th>工具</th><th>查找位置</th><th>找到了什么</th></tr></thead><tbody>${rows.join('')}</tbody></table>` +
    '<p>用过其中的工具后点“重新扫描”即可显示用量。找到了但未计入的数据源及原因列在下方“数据源覆盖”里。' +
    '其他能读取的工具（通用规则读取的注册表工具）见 <a href="#" data-open-tools>支持的工具</a>。</p>'
  );
}

export function render() {
  const t0 = performance.now();
  syncFilterControls();
  const p = state.payload;
  const matrix = Array.isArray(p?.matrix) ? p.matrix : NO_ROWS;
  if (!state.index || state.index.rows !== matrix) state.index = indexMatrix(matrix);
  applyZone(p);
  const today = cstDate();
  const bounds = rangeBounds(state.range, today, state.custom);
  const { mask, count: selected } = selectRows(state.index, {
    bounds,
    agents: state.agent ? new Set([state.agent]) : null,
    models: state.model ? new Set([state.model]) : null,
  });
  renderDevicesTable(p, matrix, mask);
  const count = state.device === null ? selected : narrowToDevice(p, matrix, mask, state.device);
  const planModels = Array.isArray(p?.kpi_all?.plan_models) ? p.kpi_all.plan_models : [];
  const summary = summarizeSelected(state.index, mask, planModels);
  const days = chartDays(summary, bounds);
  state.view = {
    count,
    mask,
    planModels,
    bounds,
    summary,
    days,
    sessions: topSessionsSelected(state.index, mask, TOP_SESSIONS, planModels),
  };
  const cnyRate = typeof p?.cny_rate === 'number' ? p.cny_rate : 7.1;
  setCurrency(p?._meta?.settings);
  renderKpis(summary, cnyRate);

  const filtered = count !== matrix.length;
  $('filterNote').textContent = filtered
    ? `已筛选 ${groupThousands(count)} / ${groupThousands(matrix.length)} 行用量明细`
    : '';
  const empty = $('emptyNote');
  if (!p || p.matrix === undefined) {
    empty.hidden = false;
    empty.textContent = '正在首次扫描数据源，完成后这里会显示用量…';
  } else if (matrix.length === 0) {
    empty.hidden = false;
    if (Array.isArray(p.places) && p.places.length) empty.innerHTML = placesHtml(p.places);
    else empty.textContent = '没有找到任何用量记录。下方“数据源覆盖”列出了找到但未计入的数据源及原因。';
  } else if (count === 0) {
    empty.hidden = false;
    empty.textContent = '所选范围内没有用量记录，可以换一个日期范围或清除筛选。';
  } else {
    empty.hidden = summary.unknownDateTokens === 0 || state.range !== 'all';
    empty.textContent = `其中 ${compact(summary.unknownDateTokens)} Token 的日期未知，在按日图表中列为“${UNDATED_LABEL}”，不计入任何日期范围。`;
  }
  document.body.classList.toggle('loading', !Array.isArray(p?.matrix));
  renderHistory(p);
  renderTables();
  renderUsageCards(p, { bounds, agent: state.agent, model: state.model, tokens: summary.tokens });
  figuresShown = true;
  drawCharts();
  // Two frames: the one with the figures has then reached the screen, not only the page's layer.
  if (!chartsAsked) afterNextPaint(() => afterNextPaint(loadCharts));
  const ms = performance.now() - t0;
  window.vireonStats.renders++;
  window.vireonStats.lastRenderMs = ms;
  document.body.dataset.renders = String(window.vireonStats.renders);
}

// A plain explanation of a scanner's error text; the raw text is shown below it.
const ERROR_HINTS = [
  [/database is locked|SQLITE_BUSY/i, '数据库正被对应程序占用，本次未能读取；下次扫描会再试。'],
  [/not a database|file is encrypted/i, '文件不是可读的 SQLite 数据库（可能已加密或不是数据库）。'],
  [/malformed|corrupt/i, '数据库文件已损坏，无法读取其中的用量。'],
  [/unable to open|cannot open|no such file|not found/i, '无法打开这个文件：可能已被移走或没有读取权限。'],
  [/permission denied|access is denied/i, '没有读取这个文件的权限。'],
  [/no such table|no such column/i, '数据库的结构与已知版本不同，可能是程序更新后改了格式。'],
  [/json|parse|syntax/i, '文件内容不是预期的格式，无法解析。'],
];
function explainError(text) {
  const t = String(text ?? '');
  for (const [re, hint] of ERROR_HINTS) if (re.test(t)) return hint;
  return '读取这个数据源时出错，已跳过它，其余数据源不受影响。';
}

function renderStatus(p) {
  const meta = p && typeof p._meta === 'object' && p._meta ? p._meta : {};
  const building = Boolean(p?.building || p?.partial || meta.busy);
  setText(
    'updated',
    meta.updated
      ? `更新于 ${zoneStamp(meta.updated, p)}（${zoneLabel(p)}）`
      : p?.matrix
        ? '部分数据'
        : '尚无数据',
  );
  renderPriceFacts();
  $('buildingChip').hidden = !building;

  const err = $('errorBanner');
  if (meta.error) {
    err.hidden = false;
    err.textContent =
      `最近一次扫描失败：${meta.error}` + (meta.has_data ? '\n当前显示的是上一次成功扫描的数据。' : '');
  } else err.hidden = true;

  const banner = $('buildBanner');
  const prog = p?.progress;
  if (p?.partial && prog && typeof prog.total === 'number') {
    banner.hidden = false;
    const done = Number(prog.done) || 0;
    const total = Number(prog.total) || 0;
    setText('buildText', `首次扫描进行中：已完成 ${done} / ${total} 个数据源，先显示已完成部分`);
    $('buildProgress').hidden = false;
    $('buildProgressBar').style.width = `${total > 0 ? Math.min(100, (done / total) * 100) : 0}%`;
  } else if (building) {
    banner.hidden = false;
    setText(
      'buildText',
      p?.matrix ? '正在后台重新扫描，完成后自动更新；当前显示上一次的数据。' : '正在扫描数据源，请稍候…',
    );
    $('buildProgress').hidden = true;
  } else banner.hidden = true;

  const cov = Array.isArray(p?.coverage) ? p.coverage : [];
  $('coverageList').innerHTML = cov.length
    ? cov
        .map(
          (c) =>
            `<li><b>${escapeHtml(c.name)}</b>${c.name !== c.id ? `<code>${escapeHtml(c.id)}</code>` : ''}${escapeHtml(c.note)}</li>`,
        )
        .join('')
    : '<li class="muted">所有找到的数据源都已计入。</li>';
  const errs = Array.isArray(p?.scan_errors) ? p.scan_errors : [];
  $('scanErrors').innerHTML = errs.length
    ? errs
        .map(
          (e) =>
            `<li class="err"><b>${escapeHtml(agentName(e.agent))}</b>${escapeHtml(explainError(e.error))}<br><code class="raw">${escapeHtml(e.error)}</code></li>`,
        )
        .join('')
    : '<li class="muted">没有扫描错误。</li>';
  const chip = $('errorsChip');
  chip.hidden = errs.length === 0;
  chip.textContent = `${errs.length} 个扫描错误`;
  chip.title = errs.map((e) => `${agentName(e.agent)}：${explainError(e.error)}`).join('\n');
  const cs = p?.cache_stats;
  $('cacheStats').textContent =
    cs && typeof cs === 'object'
      ? `命中 ${groupThousands(cs.hit)} · 未命中 ${groupThousands(cs.miss)} · 空结果判定 ${groupThousands(cs.verdict)}`
      : p?.partial
        ? '扫描完成后显示。'
        : '无';
  const range = p?.range;
  const parts = [];
  parts.push(`时间均为${zoneText(p).trimEnd()}`);
  if (meta.updated) parts.push(`最近成功扫描：${zoneStamp(meta.updated, p)}`);
  if (p?.generated_at) parts.push(`汇总时间：${zoneStamp(p.generated_at, p)}`);
  if (range && range.min) parts.push(`数据跨度：${range.min} 至 ${range.max}`);
  if (meta.settings && typeof meta.settings.refresh_minutes === 'number')
    parts.push(
      meta.settings.refresh_minutes > 0
        ? `每 ${meta.settings.refresh_minutes} 分钟自动刷新`
        : '自动刷新已关闭',
    );
  $('dataTimes').textContent = parts.join(' · ') || '—';
}

// ---- loading -----------------------------------------------------------------------------------

function payloadStamp(p) {
  const prog = p?.progress ? `${p.progress.done}/${p.progress.total}` : '';
  return `${p?.generated_at ?? ''}|${p?._meta?.updated ?? ''}|${prog}|${Array.isArray(p?.matrix) ? p.matrix.length : -1}`;
}

export async function loadSummary() {
  clearTimeout(state.pollTimer);
  const r = (await takeEarlySummary()) ?? (await request('/api/summary'));
  let next = IDLE_POLL_MS;
  if (r.ok && r.data && typeof r.data === 'object') {
    const p = r.data;
    const stamp = payloadStamp(p);
    const changed = stamp !== state.stamp;
    state.payload = p;
    state.stamp = stamp;
    renderStatus(p);
    if (changed) {
      fillChoices();
      render();
      if (Array.isArray(p.matrix) && !p.partial) loadBudgets();
      if (!window.vireonStats.firstDataAt && Array.isArray(p.matrix)) {
        window.vireonStats.firstDataAt = performance.now();
        afterNextPaint(() => (window.vireonStats.firstPaintAt = performance.now()));
      }
    }
    if (p.building || p.partial || p._meta?.busy) next = BUILD_POLL_MS;
  } else {
    if (!window.vireonStats.renders) render();
    const err = $('errorBanner');
    err.hidden = false;
    err.textContent = r.failure
      ? `${r.failure}，稍后自动重试。`
      : `读取数据失败（HTTP ${r.status}），稍后自动重试。`;
    next = OFFLINE_POLL_MS;
  }
  state.pollTimer = setTimeout(next === IDLE_POLL_MS ? checkForNewData : loadSummary, next);
}

// While nothing is being built, the small status reply tells whether new data (or a new error)
// has appeared; only then is the summary, which can run to megabytes, fetched again.
async function checkForNewData() {
  const r = await request('/api/settings');
  const meta = state.payload?._meta ?? {};
  if (
    !r.ok ||
    !r.data ||
    r.data.busy ||
    (r.data.built_at ?? null) !== (meta.built_at ?? null) ||
    (r.data.error ?? null) !== (meta.error ?? null)
  ) {
    loadSummary();
    return;
  }
  state.pollTimer = setTimeout(checkForNewData, IDLE_POLL_MS);
}

// A rescan was asked for: poll quickly until the service reports the build as finished.
export function watchBuild() {
  clearTimeout(state.pollTimer);
  state.pollTimer = setTimeout(loadSummary, 500);
}

// The tray's rescan hands the service's reply here through the window's bridge, so the page
// follows that build at once instead of finding it at its next idle poll.
window.vireonFollowBuild = () => watchBuild();

let noticeTimer = 0;
function notice(text, kind = 'info') {
  const el = $('noticeBanner');
  el.textContent = text;
  el.className = `banner banner-${kind}`;
  el.hidden = false;
  clearTimeout(noticeTimer);
  noticeTimer = setTimeout(() => (el.hidden = true), 8000);
}

// In the desktop window the system's save dialog asks where the file goes; in a browser it is a
// download as usual.
async function exportView(kind) {
  const v = state.view;
  if (!v || !state.index) return;
  const cur = currency();
  const rows = exportRows(state.index, v.mask, v.planModels, agentName, cur);
  // The span the rows can cover: the chosen range within the dates the data has.
  const known = state.payload?.range;
  const range =
    known?.min && known?.max
      ? {
          from: v.bounds && v.bounds.from > known.min ? v.bounds.from : known.min,
          to: v.bounds && v.bounds.to < known.max ? v.bounds.to : known.max,
        }
      : v.bounds;
  const filters = {
    range: v.bounds ?? 'all',
    agent: state.agent || null,
    model: state.model || null,
    device: deviceLabel(state.payload, state.device),
    timezone: state.payload?.zone?.name ?? 'UTC+8',
  };
  const name = exportName(kind, { range, agent: state.agent, now: Date.now() });
  const text =
    kind === 'csv' ? toCsv(rows, cur) : toJson(rows, filters, state.payload?.generated_at ?? null, cur);
  const api = window.vireon && window.vireon.api;
  if (api && typeof api.save_file === 'function') {
    const r = await api.save_file(name, text, kind);
    if (r?.ok) notice(`已导出 ${rows.length} 行到 ${r.path}`, 'info');
    else if (r && !r.cancelled) notice(`导出失败：${r.error ?? '未知原因'}`, 'error');
    return;
  }
  download(name, text, kind === 'csv' ? 'text/csv;charset=utf-8' : 'application/json');
}

function init() {
  restore();
  buildRangeButtons();
  bindFilters();
  bindTableSorting();
  if (tableObserver) for (const id of TABLE_IDS) tableObserver.observe($(id));
  applyTheme(state.theme);
  $('themeBtn').addEventListener('click', () => {
    applyTheme(state.theme === 'dark' ? 'light' : 'dark');
    remember();
    render();
  });
  $('reloadBtn').addEventListener('click', async () => {
    $('reloadBtn').disabled = true;
    await request('/api/reload');
    $('reloadBtn').disabled = false;
    watchBuild();
  });
  initHistory({ onRescan: watchBuild });
  initSettings({
    onRescan: watchBuild,
    onCurrency: (settings) => {
      if (state.payload?._meta) state.payload._meta.settings = settings;
      setCurrency(settings);
      showBudgetSettings(settings);
      render();
      loadBudgets();
    },
  });
  initBudgets({ agents: () => (state.index ? choices(state.index).agents : []) });
  initTools();
  initDevices({
    onFilter: (device) => {
      state.device = device;
      render();
    },
    onSaved: watchBuild,
  });
  initZoneSetting({ onSaved: watchBuild });
  $('exportCsv').addEventListener('click', () => exportView('csv'));
  $('exportJson').addEventListener('click', () => exportView('json'));
  let resizeTimer = 0;
  let columns = modelColumns();
  window.addEventListener('resize', () => {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(() => {
      charts?.resizeCharts();
      if (modelColumns() !== columns) {
        columns = modelColumns();
        renderTables();
      }
    }, 100);
  });
  loadSummary();
}

init();
