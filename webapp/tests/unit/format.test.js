import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  addDays,
  agentName,
  badge,
  compact,
  cstDate,
  cutMiddle,
  daySpan,
  escapeHtml,
  groupThousands,
  money,
  learnAgentNames,
  parseInterval,
  percent,
  stampText,
  uniqueBadges,
} from '../../static/js/format.js';

test('numbers: separators, K/M/B, money and percentages', () => {
  const cases = [
    [groupThousands, 0, '0'],
    [groupThousands, 999, '999'],
    [groupThousands, 1234567, '1,234,567'],
    [groupThousands, -1234.6, '-1,235'],
    [groupThousands, NaN, '0'],
    [compact, 999, '999'],
    [compact, 1000, '1K'],
    [compact, 12345, '12.3K'],
    [compact, 999999, '1M'], // rounding up moves to the next unit instead of "1000K"
    [compact, 4560000000, '4.56B'],
    [compact, -2500, '-2.5K'],
    [compact, undefined, '0'],
    [money, 0, '$0.00'],
    [money, 1234.567, '$1,234.57'],
    [money, 0.004, '$0.0040'], // a small cost never shows as zero
    [percent, 0.75, '75.0%'],
    [percent, null, '0.0%'],
  ];
  for (const [fn, input, want] of cases) assert.equal(fn(input), want, `${fn.name}(${input})`);
  assert.equal(money(10, '¥'), '¥10.00');
});

test('dates are days in UTC+8', () => {
  assert.equal(cstDate(Date.parse('2025-01-31T15:59:59Z')), '2025-01-31');
  assert.equal(cstDate(Date.parse('2025-01-31T16:00:00Z')), '2025-02-01');
  assert.equal(addDays('2024-02-28', 1), '2024-02-29');
  assert.equal(addDays('2025-01-01', -1), '2024-12-31');
  assert.deepEqual(daySpan('2024-12-30', '2025-01-02'), [
    '2024-12-30',
    '2024-12-31',
    '2025-01-01',
    '2025-01-02',
  ]);
  assert.deepEqual(daySpan('2025-01-02', '2025-01-01'), []);
  assert.deepEqual(daySpan('unknown', '2025-01-01'), []);
  assert.deepEqual(daySpan('2020-01-01', '2025-01-01', 3), ['2024-12-30', '2024-12-31', '2025-01-01']);
  assert.equal(stampText('2025-01-31T14:05:09+08:00'), '2025-01-31 14:05:09');
  assert.equal(stampText(null), '—');
});

test('payload texts are escaped before they reach markup', () => {
  assert.equal(
    escapeHtml('<img src=x onerror="a()">&\''),
    '&lt;img src=x onerror=&quot;a()&quot;&gt;&amp;&#39;',
  );
  assert.equal(escapeHtml(undefined), '');
});

test('badges: two initials and a stable colour', () => {
  assert.equal(badge('claude-code').initials, 'CC');
  assert.equal(badge('gpt-4o').initials, 'G4');
  assert.equal(badge('o3').initials, 'O3');
  assert.equal(badge('').initials, '?');
  assert.equal(badge('通义-千问').initials, '通千');
  assert.equal(badge('codex').hue, badge('codex').hue);
  assert.notEqual(badge('codex').hue, badge('claude-code').hue);
});

test('badges of one list never repeat their initials', () => {
  const names = [
    'codex',
    'codebuddy',
    'code-x',
    'gpt-5',
    'gpt-5-codex',
    'gpt-5-mini',
    'kimi',
    'kiro',
    'kimi-k2',
    'cc',
    'c-c',
    'c.c',
  ];
  const got = uniqueBadges(names);
  const initials = names.map((n) => got.get(n).initials);
  assert.equal(new Set(initials).size, names.length, initials.join(' '));
  assert.equal(got.get('codex').initials, 'CO'); // the first keeps its usual initials
  assert.equal(got.get('codebuddy').hue, badge('codebuddy').hue);
});

test('names cut in the middle keep their date or version', () => {
  const cases = [
    ['gpt-4o', 10, 'gpt-4o'],
    ['claude-sonnet-4-5-20250929', 16, 'claude-…20250929'],
    ['claude-opus-4-1-20250805', 20, 'claude-opu…-20250805'],
    ['gemini-2.5-pro-preview-06-05', 14, 'gemini-…-06-05'],
    ['a-very-long-model-name-without-digits', 15, 'a-very-…-digits'],
    ['通义千问-长上下文版本-2025', 12, '通义千…-2025'],
    ['abcdef', 1, '…'],
  ];
  for (const [text, width, want] of cases) assert.equal(cutMiddle(text, width), want, text);
});

test('refresh interval input accepts whole minutes 0..720 only', () => {
  const cases = [
    ['0', 0],
    [' 15 ', 15],
    ['720', 720],
    ['721', null],
    ['-1', null],
    ['2.5', null],
    ['', null],
    ['abc', null],
  ];
  for (const [input, want] of cases) assert.equal(parseInterval(input), want, JSON.stringify(input));
});

test("agent names: the payload's agent_names, then the coverage list, else the id", () => {
  assert.equal(agentName('claude-code'), 'claude-code');
  assert.equal(agentName('qwen-coder'), 'qwen-coder');
  learnAgentNames({ 'claude-code': 'Claude Code', codex: '' }, [
    { id: 'qwen-coder', name: '通义灵码', note: 'x' },
    { id: 'claude-code', name: 'Anthropic Claude Code', note: 'z' },
    null,
  ]);
  assert.equal(agentName('claude-code'), 'Claude Code');
  assert.equal(agentName('qwen-coder'), '通义灵码');
  assert.equal(agentName('codex'), 'codex');
  learnAgentNames(null, undefined);
  assert.equal(agentName('claude-code'), 'Claude Code');
});
