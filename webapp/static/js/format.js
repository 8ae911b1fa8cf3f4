// Number, date and text helpers of the page. Pure functions: the unit tests import them in node.

const GROUP_RE = /\B(?=(\d{3})+(?!\d))/g;

// Whole number with thousands separators: 1234567 -> "1,234,567".
export function groupThousands(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '0';
  const sign = v < 0 ? '-' : '';
  return sign + String(Math.round(Math.abs(v))).replace(GROUP_RE, ',');
}

const UNITS = [
  [1e12, 'T'],
  [1e9, 'B'],
  [1e6, 'M'],
  [1e3, 'K'],
];

// Large token counts in a readable form: 950 -> "950", 12345 -> "12.3K", 4560000000 -> "4.56B".
// Three significant digits; a value that would round up to the next unit moves there (999999 -> "1M").
export function compact(n) {
  const v = Number(n);
  if (!Number.isFinite(v)) return '0';
  const a = Math.abs(v);
  const sign = v < 0 ? '-' : '';
  if (a < 1000) return sign + String(Math.round(a));
  let i = UNITS.findIndex(([base]) => a >= base);
  for (;;) {
    const [base, unit] = UNITS[i];
    const x = a / base;
    const text = trimZeros(x.toFixed(x >= 100 ? 0 : x >= 10 ? 1 : 2));
    if (Number(text) >= 1000 && i > 0) {
      i--;
      continue;
    }
    return sign + text + unit;
  }
}

function trimZeros(s) {
  return s.includes('.') ? s.replace(/\.?0+$/, '') : s;
}

// The display currency: costs are US dollars, shown converted at the user's rate (settings) and
// labelled with the currency's sign. Yen and won have no cents.
export const CURRENCIES = {
  USD: { sign: '$', name: '美元' },
  CNY: { sign: '¥', name: '人民币' },
  EUR: { sign: '€', name: '欧元' },
  JPY: { sign: 'JP¥', name: '日元', whole: true },
  GBP: { sign: '£', name: '英镑' },
  KRW: { sign: '₩', name: '韩元', whole: true },
  HKD: { sign: 'HK$', name: '港币' },
  TWD: { sign: 'NT$', name: '新台币' },
};
const display = { code: 'USD', rate: 1 };

// Takes the settings' `currency` and `currency_rate` (missing or unusable: US dollars).
export function setCurrency(settings) {
  const code =
    typeof settings?.currency === 'string' && CURRENCIES[settings.currency] ? settings.currency : 'USD';
  const rate = Number(settings?.currency_rate);
  display.code = code !== 'USD' && Number.isFinite(rate) && rate > 0 ? code : 'USD';
  display.rate = display.code === 'USD' ? 1 : rate;
}

export function currency() {
  return { code: display.code, rate: display.rate, ...CURRENCIES[display.code] };
}

// Money with two decimals and separators; amounts below one cent keep four decimals so a small
// but non-zero cost never shows as 0.00. Without `symbol`, `n` is US dollars shown in the display
// currency; with it, `n` is shown as it is.
export function money(n, symbol = null) {
  const own = symbol === null;
  const v = Number(n) * (own ? display.rate : 1);
  const sign0 = own ? CURRENCIES[display.code].sign : symbol;
  const whole = own && CURRENCIES[display.code].whole;
  if (!Number.isFinite(v) || v === 0) return sign0 + (whole ? '0' : '0.00');
  const a = Math.abs(v);
  const sign = v < 0 ? '-' : '';
  if (a < 0.01) return sign + sign0 + a.toFixed(4);
  if (whole && a >= 1) return sign + sign0 + String(Math.round(a)).replace(GROUP_RE, ',');
  const [int, frac] = a.toFixed(2).split('.');
  return sign + sign0 + int.replace(GROUP_RE, ',') + '.' + frac;
}

// An amount already in the currency `code` (a budget, say), written as `money` writes the display
// currency: ("JPY", 1234.5) -> "JP¥1,235", ("CNY", 7.1) -> "¥7.10".
export function moneyAs(n, code) {
  const c = CURRENCIES[code] ?? CURRENCIES.USD;
  const v = Number(n);
  if (!Number.isFinite(v) || v === 0) return c.sign + (c.whole ? '0' : '0.00');
  const a = Math.abs(v);
  const sign = v < 0 ? '-' : '';
  if (a < 0.01) return sign + c.sign + a.toFixed(4);
  if (c.whole && a >= 1) return sign + c.sign + String(Math.round(a)).replace(GROUP_RE, ',');
  const [int, frac] = a.toFixed(2).split('.');
  return sign + c.sign + int.replace(GROUP_RE, ',') + '.' + frac;
}

// A fraction as a percentage with one decimal: 0.7512 -> "75.1%".
export function percent(fraction) {
  const v = Number(fraction);
  if (!Number.isFinite(v)) return '0.0%';
  return (v * 100).toFixed(1) + '%';
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// Every text of the payload comes from other programs' files (model names, session ids, notes):
// it is escaped before it goes into markup.
export function escapeHtml(s) {
  return String(s ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

const DAY_MS = 86400000;
const CST_OFFSET_MS = 8 * 3600000;

// The offset of the payload's display zone (UTC+8 unless the payload names another).
let displayOffsetMs = CST_OFFSET_MS;
export function setDisplayOffset(minutes) {
  displayOffsetMs = Number.isFinite(minutes) ? minutes * 60000 : CST_OFFSET_MS;
}

// The calendar day in the display zone (the zone of every date in the payload) of a time in
// milliseconds.
export function cstDate(ms = Date.now()) {
  return new Date(ms + displayOffsetMs).toISOString().slice(0, 10);
}

export function isDate(s) {
  return (
    typeof s === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(s) && !Number.isNaN(Date.parse(s + 'T00:00:00Z'))
  );
}

// Adds whole days to a YYYY-MM-DD text.
export function addDays(date, days) {
  return new Date(Date.parse(date + 'T00:00:00Z') + days * DAY_MS).toISOString().slice(0, 10);
}

// Every day from `from` to `to` inclusive; at most `limit` days (the latest ones).
export function daySpan(from, to, limit = 3660) {
  if (!isDate(from) || !isDate(to) || from > to) return [];
  const n = Math.round((Date.parse(to) - Date.parse(from)) / DAY_MS) + 1;
  const start = n > limit ? addDays(to, -(limit - 1)) : from;
  const out = [];
  for (let d = start; d <= to; d = addDays(d, 1)) out.push(d);
  return out;
}

// A local time text for ISO 8601 stamps such as "2025-01-31T14:05:09+08:00": "2025-01-31 14:05:09".
export function stampText(iso) {
  if (typeof iso !== 'string' || iso === '') return '—';
  const m = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(iso);
  return m ? `${m[1]} ${m[2]}` : iso;
}

const learnedNames = new Map();

// Display names the payload gives: `agent_names` (agent id -> name) first, then the coverage list,
// which names registry sources and whose entries never replace a name from `agent_names`.
export function learnAgentNames(names, coverage) {
  if (names && typeof names === 'object' && !Array.isArray(names)) {
    for (const [id, name] of Object.entries(names))
      if (typeof name === 'string' && name) learnedNames.set(id, name);
  }
  if (!Array.isArray(coverage)) return;
  for (const c of coverage) {
    if (
      c &&
      typeof c.id === 'string' &&
      typeof c.name === 'string' &&
      c.name &&
      c.name !== c.id &&
      !learnedNames.has(c.id)
    )
      learnedNames.set(c.id, c.name);
  }
}

// Display name of an agent id; unknown ids are shown as they are.
export function agentName(id) {
  return learnedNames.get(id) ?? String(id ?? '');
}

// Badge of an agent or model: up to two initials and a colour derived from the name, so the same
// name always gets the same badge. "claude-code" -> "CC", "gpt-4o" -> "G4", "o3" -> "O3".
export function badge(name) {
  const text = String(name ?? '');
  const words = text.split(/[^\p{L}\p{N}]+/u).filter(Boolean);
  let initials;
  if (words.length >= 2) initials = first(words[0]) + first(words[1]);
  else if (words.length === 1) initials = [...words[0]].slice(0, 2).join('');
  else initials = '?';
  let h = 2166136261;
  for (const ch of text) {
    h ^= ch.codePointAt(0);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return { initials: initials.toUpperCase(), hue: h % 360 };
}

function first(word) {
  return [...word][0];
}

// Badges for a list of names with initials that do not repeat: a name whose usual initials are
// taken gets the first character with a later one of its own ("codebuddy" after "codex": "CD"),
// then with a digit. Colours stay those of `badge`. Returns a Map name -> badge.
export function uniqueBadges(names) {
  const out = new Map();
  const taken = new Set();
  for (const name of names) {
    if (out.has(name)) continue;
    const b = badge(name);
    let initials = b.initials;
    if (taken.has(initials)) {
      const chars = [...String(name ?? '').replace(/[^\p{L}\p{N}]+/gu, '')].map((c) => c.toUpperCase());
      const head = chars[0] ?? '?';
      const tried = chars
        .slice(1)
        .map((c) => head + c)
        .find((c) => !taken.has(c));
      initials = tried ?? [...'23456789'].map((d) => head + d).find((c) => !taken.has(c)) ?? initials;
    }
    taken.add(initials);
    out.set(name, { initials, hue: b.hue });
  }
  return out;
}

// Terminal-style width: East Asian wide characters count two.
function charWidth(ch) {
  const cp = ch.codePointAt(0);
  return (cp >= 0x1100 && cp <= 0x115f) ||
    (cp >= 0x2e80 && cp <= 0xa4cf) ||
    (cp >= 0xac00 && cp <= 0xd7a3) ||
    (cp >= 0xf900 && cp <= 0xfaff) ||
    (cp >= 0xfe30 && cp <= 0xfe4f) ||
    (cp >= 0xff00 && cp <= 0xff60) ||
    (cp >= 0xffe0 && cp <= 0xffe6) ||
    (cp >= 0x20000 && cp <= 0x3fffd)
    ? 2
    : 1;
}

const SEPARATORS = new Set(['-', '_', '.', ':', '/', '@', ' ']);

// A name cut to `width` columns by taking characters out of its middle, marked "…": the tail keeps
// a trailing date or version ("claude-sonnet-4-5-20250929" at 16 -> "claude-…20250929"), the same
// rule as the terminal report's.
export function cutMiddle(text, width) {
  const chars = [...String(text ?? '')];
  const total = chars.reduce((n, c) => n + charWidth(c), 0);
  if (total <= width) return chars.join('');
  if (width <= 1) return width <= 0 ? '' : '…';
  const room = width - 1;
  let seg = chars.length;
  while (seg > 0 && !SEPARATORS.has(chars[seg - 1])) seg--;
  const last = chars.slice(seg);
  const segWidth = last.reduce((n, c) => n + charWidth(c), 0);
  let tailRoom = Math.floor(room / 2);
  if (last.some((c) => c >= '0' && c <= '9') && segWidth > tailRoom && segWidth * 3 <= room * 2)
    tailRoom = segWidth;
  const headRoom = room - tailRoom;
  let headEnd = 0;
  for (let used = 0; headEnd < chars.length && used + charWidth(chars[headEnd]) <= headRoom; headEnd++)
    used += charWidth(chars[headEnd]);
  let tailBegin = chars.length;
  for (let used = 0; tailBegin > headEnd && used + charWidth(chars[tailBegin - 1]) <= tailRoom; tailBegin--)
    used += charWidth(chars[tailBegin - 1]);
  return chars.slice(0, headEnd).join('') + '…' + chars.slice(tailBegin).join('');
}

// The refresh interval typed by the user: a whole number from 0 (off) to 720 minutes, else null.
export function parseInterval(text) {
  const t = String(text ?? '').trim();
  if (!/^\d+$/.test(t)) return null;
  const n = Number(t);
  return n <= 720 ? n : null;
}
