// The page's charts. ECharts draws them; this module turns a filtered summary into chart options.
import * as echarts from '../vendor/echarts.esm.min.js';
import {
  agentName,
  compact,
  currency,
  escapeHtml,
  groupThousands,
  money,
  percent,
  addDays,
} from './format.js';
import { costKind, dayLabel, UNDATED } from './data.js';

const MAX_SERIES = 8;
const CALENDAR_WEEKS = 53;
const ZOOM_DAYS = 60; // a daily chart longer than this opens zoomed on its last days
const OTHERS = '其他';
const PALETTE = [
  '#4C8DFF',
  '#2BC48A',
  '#F0A33A',
  '#B36BFF',
  '#F2545B',
  '#27C2D6',
  '#E86FB0',
  '#9BB53A',
  '#5B6CFF',
  '#D98E5F',
  '#3FA7A0',
  '#C9B037',
];
const OTHERS_COLOR = '#7D8590';

// Colours follow a name's rank in the whole payload, not in the filtered view, so an agent or a
// model keeps its colour whatever the filters show.
const colourOf = { agents: new Map(), models: new Map() };

export function setColourOrder(agents, models) {
  colourOf.agents = new Map(agents.map((n, i) => [n, PALETTE[i % PALETTE.length]]));
  colourOf.models = new Map(models.map((n, i) => [n, PALETTE[i % PALETTE.length]]));
}

const charts = new Map();
let theme = 'dark';

function chart(id) {
  let c = charts.get(id);
  if (!c) {
    const el = document.getElementById(id);
    c = echarts.init(el, theme === 'dark' ? 'dark' : null, { renderer: 'canvas' });
    charts.set(id, c);
  }
  return c;
}

// Charts are made again with the other built-in theme; the caller renders them afterwards.
export function setChartTheme(next) {
  if (next === theme) return;
  theme = next;
  themeStyle = null;
  for (const c of charts.values()) c.dispose();
  charts.clear();
  drawn.clear();
}

export function resizeCharts() {
  for (const c of charts.values()) c.resize();
}

// Theme colours and font come from the style sheet; read once per theme, since reading computed
// styles in the middle of a render forces the browser to recalculate them.
let themeStyle = null;

function colors() {
  if (!themeStyle) {
    const css = getComputedStyle(document.documentElement);
    themeStyle = {
      text: css.getPropertyValue('--text').trim(),
      muted: css.getPropertyValue('--muted').trim(),
      line: css.getPropertyValue('--line').trim(),
      font: getComputedStyle(document.body).fontFamily,
    };
  }
  return themeStyle;
}

function base() {
  const c = colors();
  return {
    backgroundColor: 'transparent',
    color: PALETTE,
    textStyle: { fontFamily: c.font, color: c.text },
    animation: false,
  };
}

// A group's cost as the tables write it: the amount, or what stands in for one.
function costWords(kind, cost) {
  if (kind === 'plan') return '套餐';
  if (kind === 'unpriced') return '未计价';
  return money(cost) + (kind === 'mixed' ? '（部分未计价）' : '');
}

// The largest groups by tokens, the rest folded into one "其他" entry.
function topWithOthers(groups, label, colours) {
  const top = groups.slice(0, MAX_SERIES).map((g) => ({
    name: label(g.name),
    value: g.tokens,
    cost: g.cost,
    kind: costKind(g),
    itemStyle: { color: colours.get(g.name) },
  }));
  const rest = groups.slice(MAX_SERIES);
  if (rest.length) {
    top.push({
      itemStyle: { color: OTHERS_COLOR },
      name: OTHERS,
      value: rest.reduce((a, g) => a + g.tokens, 0),
      cost: rest.reduce((a, g) => a + g.cost, 0),
      kind: costKind({
        requests: rest.reduce((a, g) => a + g.requests, 0),
        plan: rest.reduce((a, g) => a + g.plan, 0),
        unpriced: rest.reduce((a, g) => a + g.unpriced, 0),
      }),
    });
  }
  return top;
}

function daily(summary, days) {
  const c = colors();
  const shown = summary.agents.slice(0, MAX_SERIES).map((g) => g.name);
  const shownSet = new Set(shown);
  const hasOthers = summary.agents.length > shown.length;
  // Series ids (every chart's series have one) let a redraw reuse the series that stay, instead of
  // building every one anew. Bars are drawn in the library's large mode (one path per series
  // instead of one element per bar): every bar of a series has the series' style anyway, and
  // redraws stay cheap for long periods.
  const bar = (id, name, color, data) => ({
    id,
    name,
    itemStyle: { color },
    type: 'bar',
    stack: 'tokens',
    barMaxWidth: 28,
    large: true,
    largeThreshold: 0,
    emphasis: { disabled: true },
    data,
  });
  const series = shown.map((agent) =>
    bar(
      `agent:${agent}`,
      agentName(agent),
      colourOf.agents.get(agent),
      days.map((d) => summary.days.get(d)?.agents.get(agent) ?? 0),
    ),
  );
  if (hasOthers) {
    series.push(
      bar(
        'others',
        OTHERS,
        OTHERS_COLOR,
        days.map((d) => {
          const day = summary.days.get(d);
          if (!day) return 0;
          let n = 0;
          for (const [a, v] of day.agents) if (!shownSet.has(a)) n += v;
          return n;
        }),
      ),
    );
  }
  // Symbols appear only under the axis pointer: a symbol per day is hundreds of elements to draw.
  // The cost line is drawn in the display currency, so its axis gets round steps of that currency.
  const cur = currency();
  series.push({
    id: 'cost',
    name: `费用（${cur.name}）`,
    type: 'line',
    yAxisIndex: 1,
    // Straight segments: a smoothed line swings past the real values between days. Points are
    // shown where there are few days, so a one-day view still shows its cost.
    smooth: false,
    showSymbol: days.length <= 31,
    symbolSize: 4,
    itemStyle: { color: c.text },
    lineStyle: { color: c.text, width: 1.5 },
    data: days.map((d) => Number(((summary.days.get(d)?.cost ?? 0) * cur.rate).toFixed(4))),
  });
  // The zoom components keep their ids and are only shown or hidden: made anew at every redraw
  // they cost more than the bars. A long period opens on its last 60 days.
  const zoom = days.length > ZOOM_DAYS;
  // No usage in the period: the axes stay (with a fixed scale) under a short note.
  const none = !days.some((d) => (summary.days.get(d)?.tokens ?? 0) > 0);
  const start = zoom ? Math.max(0, 100 - (ZOOM_DAYS / days.length) * 100) : 0;
  return {
    ...base(),
    grid: { left: 56, right: 56, top: 36, bottom: zoom ? 56 : 28 },
    title: {
      show: none,
      text: '所选范围内没有用量',
      left: 'center',
      top: 'middle',
      textStyle: { color: c.muted, fontSize: 13, fontWeight: 'normal' },
    },
    legend: { top: 0, type: 'scroll', textStyle: { color: c.muted } },
    tooltip: {
      trigger: 'axis',
      axisPointer: { type: 'shadow' },
      formatter: (items) => {
        const list = Array.isArray(items) ? items : [items];
        if (!list.length) return '';
        const day = list[0].axisValue;
        const lines = [`<b>${escapeHtml(day)}</b>`];
        let total = 0;
        for (const it of list) {
          if (it.seriesType === 'bar') {
            total += it.value;
            if (it.value > 0)
              lines.push(`${it.marker}${escapeHtml(it.seriesName)}：${groupThousands(it.value)}`);
          }
        }
        lines.push(`合计：${groupThousands(total)} Token`);
        const cost = list.find((it) => it.seriesType === 'line');
        // A day whose usage has no price (or is billed by plan) never reads as free.
        if (cost)
          lines.push(
            `${cost.marker}费用：${cost.value === 0 && total > 0 ? '未计价或套餐' : money(cost.value / cur.rate)}`,
          );
        return lines.join('<br>');
      },
    },
    xAxis: {
      type: 'category',
      data: days.map(dayLabel),
      axisLine: { show: true, lineStyle: { color: c.line } },
      axisLabel: { color: c.muted },
    },
    yAxis: [
      {
        type: 'value',
        min: 0,
        max: none ? 1000 : null,
        axisLabel: { formatter: (v) => compact(v), color: c.muted },
        splitLine: { lineStyle: { color: c.line } },
      },
      {
        type: 'value',
        min: 0,
        max: none ? 1 : null,
        axisLabel: { formatter: (v) => cur.sign + (v >= 1000 ? compact(v) : v), color: c.muted },
        splitLine: { show: false },
      },
    ],
    dataZoom: [
      { id: 'zoomInside', type: 'inside', disabled: !zoom, start, end: 100 },
      {
        id: 'zoomSlider',
        type: 'slider',
        show: zoom,
        height: 16,
        bottom: 8,
        showDataShadow: false,
        start,
        end: 100,
      },
    ],
    series,
  };
}

function calendar(summary, days) {
  const c = colors();
  const dated = days.filter((d) => d !== UNDATED);
  const to = dated.length ? dated[dated.length - 1] : null;
  // Nothing dated to place: a plain note on the card's own background, not an empty canvas.
  if (!to)
    return {
      ...base(),
      title: {
        text: '所选范围内没有带日期的用量',
        left: 'center',
        top: 'middle',
        textStyle: { color: c.muted, fontSize: 13, fontWeight: 'normal' },
      },
      series: [],
    };
  // Always a year of whole weeks (Monday to Sunday) ending with the week of the last day, so the
  // cells keep their size however short the chosen period is; days outside it stay empty.
  const weekday = new Date(Date.parse(to + 'T00:00:00Z')).getUTCDay(); // 0 = Sunday
  const end = addDays(to, (7 - weekday) % 7);
  const from = addDays(end, -(CALENDAR_WEEKS * 7 - 1));
  const data = [];
  let max = 0;
  for (const [d, v] of summary.days) {
    if (d === UNDATED || d < from || d > end) continue;
    data.push([d, v.tokens]);
    if (v.tokens > max) max = v.tokens;
  }
  return {
    ...base(),
    tooltip: {
      formatter: (p) => `${escapeHtml(p.value[0])}<br>${groupThousands(p.value[1])} Token`,
    },
    visualMap: {
      min: 0,
      max: Math.max(1, max),
      type: 'continuous',
      orient: 'horizontal',
      left: 'center',
      bottom: 0,
      itemHeight: 120,
      itemWidth: 10,
      text: ['多', '少'],
      textStyle: { color: c.muted },
      formatter: (v) => compact(v),
      inRange: {
        color:
          theme === 'dark'
            ? ['#16202E', '#1F4B8F', '#4C8DFF', '#9CC2FF']
            : ['#E8EEF9', '#9CC2FF', '#4C8DFF', '#1F4B8F'],
      },
    },
    calendar: {
      top: 24,
      left: 36,
      right: 28,
      bottom: 44,
      range: [from, end],
      cellSize: ['auto', 'auto'],
      splitLine: { show: false },
      itemStyle: { color: 'transparent', borderColor: c.line, borderWidth: 1 },
      dayLabel: { firstDay: 1, nameMap: 'ZH', color: c.muted, fontSize: 10 },
      // The calendar spans two years: January says its year, and so does the first month shown.
      monthLabel: {
        color: c.muted,
        formatter: (p) =>
          Number(p.M) === 1
            ? `${p.yyyy}年`
            : `${p.yyyy}-${p.MM}` === from.slice(0, 7)
              ? `${p.yyyy}年${Number(p.M)}月`
              : `${Number(p.M)}月`,
      },
      yearLabel: { show: false },
    },
    series: [
      { id: 'heat', type: 'heatmap', coordinateSystem: 'calendar', emphasis: { disabled: true }, data },
    ],
  };
}

function pie(data, { total }) {
  const c = colors();
  return {
    ...base(),
    title: {
      show: !(total > 0),
      text: '所选范围内没有用量',
      left: 'center',
      top: 'middle',
      textStyle: { color: c.muted, fontSize: 13, fontWeight: 'normal' },
    },
    tooltip: {
      trigger: 'item',
      formatter: (p) =>
        `${p.marker}${escapeHtml(p.name)}<br>${groupThousands(p.value)} Token（${percent(total > 0 ? p.value / total : 0)}）` +
        (p.data.cost !== undefined ? `<br>${costWords(p.data.kind, p.data.cost)}` : ''),
    },
    // The legend keeps to the right 40 % of the card and cuts long names at its width; the full
    // name is in the legend's tooltip. The ring stays in the left part, clear of it.
    legend: {
      type: 'scroll',
      orient: 'vertical',
      right: 4,
      top: 'middle',
      width: '40%',
      tooltip: { show: true },
      textStyle: { color: c.muted, width: 130, overflow: 'truncate' },
    },
    series: [
      {
        id: 'share',
        type: 'pie',
        radius: ['38%', '62%'],
        center: ['30%', '50%'],
        avoidLabelOverlap: true,
        showEmptyCircle: false,
        label: { show: false },
        itemStyle: { borderColor: 'transparent' },
        data,
      },
    ],
  };
}

function split(summary) {
  const c = colors();
  const parts = [
    ['输入', summary.inp],
    ['缓存写入', summary.cw],
    ['缓存读取', summary.cr],
    ['输出', summary.out],
    ['思考（不计入总量）', summary.think],
  ];
  const total = summary.tokens;
  return {
    ...base(),
    grid: { left: 120, right: 70, top: 10, bottom: 10 },
    tooltip: {
      trigger: 'item',
      formatter: (p) =>
        `${escapeHtml(p.name)}<br>${groupThousands(p.value)} Token` +
        (p.dataIndex < 4 ? `（${percent(total > 0 ? p.value / total : 0)}）` : ''),
    },
    xAxis: { type: 'value', axisLabel: { show: false }, splitLine: { lineStyle: { color: c.line } } },
    yAxis: {
      type: 'category',
      inverse: true,
      data: parts.map((p) => p[0]),
      axisLabel: { color: c.muted },
      axisLine: { lineStyle: { color: c.line } },
    },
    series: [
      {
        id: 'split',
        type: 'bar',
        barMaxWidth: 22,
        data: parts.map(([, v], i) => ({ value: v, itemStyle: { color: PALETTE[i] } })),
        label: { show: true, position: 'right', color: c.muted, formatter: (p) => compact(p.value) },
      },
    ],
  };
}

// Charts outside the viewport are drawn when the browser is idle or when they scroll into view,
// so a filter change only waits for the charts the user can see. Visibility comes from an
// intersection observer: asking for element positions in the middle of a render would force the
// browser to lay out the freshly written tables first.
const IDLE_TIMEOUT_MS = 400;
const CHART_IDS = ['chartDaily', 'chartCalendar', 'chartSplit', 'chartAgents', 'chartModels'];
const pending = new Map();
const visible = new Set();
let observed = false;
let reported = false; // the observer has reported the charts' visibility at least once
let firstView = null; // the drawing asked for before that first report
let idleHandle = 0;

const idle = window.requestIdleCallback
  ? (fn) => window.requestIdleCallback(fn, { timeout: IDLE_TIMEOUT_MS })
  : (fn) => setTimeout(fn, 50);
const cancelIdle = window.cancelIdleCallback ?? clearTimeout;

// What each chart last drew, as the text of its option (functions left out) and of `salt`, the
// values its formatting functions use beyond the option. A redraw with the same option is skipped:
// a new payload with the same numbers, or a filter change that leaves a chart as it was, costs
// no redraw.
const drawn = new Map();

// A chart that fails is replaced by a note and reported; the other charts, and everything else on
// the page, are drawn as usual. The failed chart is made anew at its next drawing.
function apply(id, make, salt) {
  const t0 = performance.now();
  try {
    const option = make();
    const key = option ? `${salt}|${JSON.stringify(option)}` : '';
    if (charts.has(id) && drawn.get(id) === key) return;
    const c = chart(id);
    if (option) c.setOption(option, { replaceMerge: ['series'], lazyUpdate: false });
    else c.clear();
    drawn.set(id, key);
  } catch (e) {
    failed(id, e);
  }
  if (window.vireonStats) (window.vireonStats.chartMs ??= {})[id] = performance.now() - t0;
}

function failed(id, e) {
  charts.get(id)?.dispose();
  charts.delete(id);
  drawn.delete(id);
  const el = document.getElementById(id);
  if (el) el.innerHTML = '<p class="muted chart-failed">这张图表无法绘制，其余数据不受影响。</p>';
  window.vireonReport?.(`图表 ${id} 绘制失败: ${e && e.message ? e.message : e}`, 'charts.js', 0);
}

function reportPending() {
  if (window.vireonStats) window.vireonStats.pendingCharts = firstView ? CHART_IDS.length : pending.size;
}

function flushPending(onlyVisible) {
  for (const [id, [make, salt]] of pending) {
    if (onlyVisible && !visible.has(id)) continue;
    pending.delete(id);
    apply(id, make, salt);
  }
  reportPending();
}

const observer =
  typeof IntersectionObserver === 'function'
    ? new IntersectionObserver((entries) => {
        for (const e of entries) {
          if (e.isIntersecting) visible.add(e.target.id);
          else visible.delete(e.target.id);
        }
        reported = true;
        if (firstView) {
          const view = firstView;
          firstView = null;
          renderCharts(view.summary, view.days);
        } else if (pending.size) flushPending(true);
      })
    : null;

function draw(id, make, salt = '') {
  if (!observer || visible.has(id)) {
    pending.delete(id);
    apply(id, make, salt);
  } else pending.set(id, [make, salt]);
}

// Draws every chart for the filtered summary; `days` are the days of the daily charts.
export function renderCharts(summary, days) {
  if (observer && !observed) {
    observed = true;
    for (const id of CHART_IDS) observer.observe(document.getElementById(id));
  }
  if (observer && !reported) {
    firstView = { summary, days };
    reportPending();
    return;
  }
  draw('chartDaily', () => daily(summary, days));
  draw('chartCalendar', () => calendar(summary, days));
  draw('chartSplit', () => split(summary), summary.tokens);
  draw(
    'chartAgents',
    () => pie(topWithOthers(summary.agents, agentName, colourOf.agents), { total: summary.tokens }),
    summary.tokens,
  );
  draw(
    'chartModels',
    () =>
      pie(
        topWithOthers(summary.models, (n) => n, colourOf.models),
        { total: summary.tokens },
      ),
    summary.tokens,
  );
  reportPending();
  cancelIdle(idleHandle);
  if (pending.size) idleHandle = idle(() => flushPending(false));
}
