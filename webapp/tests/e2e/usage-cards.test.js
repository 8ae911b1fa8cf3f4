// The limits, current block, hour-of-week and projects cards against a stand-in service: full and
// empty payloads, the page's filters carried into the heatmap and the projects, the display zone
// named by every label, the zone setting, and a narrow window. Screenshots of each state.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageOnStub } from '../support/stub-page.js';

const SHOTS = path.resolve(
  process.env.VIREON_BIN_DIR ?? path.resolve(import.meta.dirname, '../../../build/bin'),
  '../screenshots',
);
const shot = async (page, name, options = {}) => {
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, name), ...options });
};
const ready = () => window.vireonStats.renders > 0 && window.vireonStats.pendingTables === 0;

const NOW = Date.now();
const H = 3600000;
const OFFSET_MIN = 60; // the zone of the payload below, as it stands now
const day = (ms) => new Date(ms + OFFSET_MIN * 60000).toISOString().slice(0, 10);
const iso = (ms) => new Date(ms + OFFSET_MIN * 60000).toISOString().slice(0, 19) + '+01:00';
const TODAY = day(NOW);
const OLD = day(NOW - 20 * 24 * H);

const cell = (date, agent, model, session, tokens) => ({
  date,
  agent,
  model,
  session,
  tokens,
  cost: tokens / 1e6,
  requests: 1,
  inp: tokens,
  out: 0,
  cr: 0,
  cw: 0,
  think: 0,
  priced: 1,
  unpriced: 0,
  tool_cost: null,
});

function fullPayload() {
  const matrix = [
    cell(TODAY, 'claude-code', 'claude-opus-4-1', 's-app-1', 900000),
    cell(TODAY, 'codex', 'gpt-5', 's-app-2', 300000),
    cell(OLD, 'codex', 'gpt-5', 's-lib-1', 200000),
    cell('unknown', 'gemini-cli', 'gemini-2.5-pro', 'g', 5000),
  ];
  const hours = [
    {
      date: TODAY,
      hour: 9,
      weekday: 0,
      agent: 'claude-code',
      model: 'claude-opus-4-1',
      tokens: 600000,
      cost: 0.6,
      requests: 3,
    },
    {
      date: TODAY,
      hour: 14,
      weekday: 2,
      agent: 'claude-code',
      model: 'claude-opus-4-1',
      tokens: 300000,
      cost: 0.3,
      requests: 1,
    },
    {
      date: TODAY,
      hour: 14,
      weekday: 2,
      agent: 'codex',
      model: 'gpt-5',
      tokens: 300000,
      cost: 0.3,
      requests: 1,
    },
    {
      date: OLD,
      hour: 23,
      weekday: 5,
      agent: 'codex',
      model: 'gpt-5',
      tokens: 200000,
      cost: 0.2,
      requests: 1,
    },
  ];
  const projects = [
    {
      project: '/home/dev/work/vireon-dashboard',
      date: TODAY,
      agent: 'claude-code',
      model: 'claude-opus-4-1',
      tokens: 900000,
      cost: 0.9,
      requests: 4,
      sessions: ['s-app-1'],
      last_active: iso(NOW - H),
    },
    {
      project: '/home/dev/work/vireon-dashboard',
      date: TODAY,
      agent: 'codex',
      model: 'gpt-5',
      tokens: 300000,
      cost: 0.3,
      requests: 1,
      sessions: ['s-app-2'],
      last_active: iso(NOW - 2 * H),
    },
    {
      project: '/home/dev/libs/parser',
      date: OLD,
      agent: 'codex',
      model: 'gpt-5',
      tokens: 200000,
      cost: 0.2,
      requests: 1,
      sessions: ['s-lib-1'],
      last_active: iso(NOW - 20 * 24 * H),
    },
    {
      project: 'unknown',
      date: 'unknown',
      agent: 'gemini-cli',
      model: 'gemini-2.5-pro',
      tokens: 5000,
      cost: 0.005,
      requests: 1,
      sessions: ['g'],
      last_active: null,
    },
  ];
  return {
    generated_at: iso(NOW),
    cny_rate: 7.1,
    range: { min: OLD, max: TODAY },
    matrix,
    agents: [],
    models: [],
    kpi_all: {
      tokens: 1405000,
      requests: 4,
      cost_usd: 1.405,
      cache_rate: 0,
      unpriced_tokens: 0,
      unpriced_requests: 0,
      plan_tokens: 0,
      plan_models: [],
    },
    source_notes: {},
    coverage: [],
    scan_errors: [],
    agent_names: {},
    cache_stats: { hit: 1, miss: 0, verdict: 0 },
    limits: [
      {
        agent: 'codex',
        window: '5h',
        window_minutes: 300,
        used_percent: 42,
        resets_at: iso(NOW + 2 * H + 13 * 60000),
        seen_at: iso(NOW - 600000),
        expired: false,
      },
      {
        agent: 'codex',
        window: 'weekly',
        window_minutes: 10080,
        used_percent: 93.5,
        resets_at: iso(NOW + 3 * 24 * H),
        seen_at: iso(NOW - 600000),
        expired: false,
      },
      {
        agent: 'claude-code',
        window: '5h',
        window_minutes: 300,
        used_percent: 80,
        resets_at: iso(NOW - H),
        seen_at: iso(NOW - 3 * H),
        expired: true,
      },
    ],
    blocks: {
      block_hours: 5,
      rows: [],
      active: [
        {
          agent: 'claude-code',
          start: iso(NOW - 2 * H),
          end: iso(NOW + 3 * H),
          tokens: 900000,
          cost: 0.9,
          requests: 4,
          elapsed_minutes: 120,
          remaining_minutes: 180,
          tokens_per_hour: 450000,
          cost_per_hour: 0.45,
          projected_tokens: 2250000,
          projected_cost: 2.25,
          last_at: iso(NOW - H),
        },
      ],
      weekly: [
        {
          agent: 'claude-code',
          start: iso(NOW - 2 * 24 * H),
          end: iso(NOW + 5 * 24 * H),
          from_tool: false,
          tokens: 900000,
          cost: 0.9,
          requests: 4,
        },
      ],
    },
    zone: { setting: 'Europe/Berlin', name: 'Europe/Berlin', offset_minutes: OFFSET_MIN },
    hours,
    projects,
    _meta: {
      built_at: iso(NOW),
      updated: new Date(NOW).toISOString().slice(0, 19) + '+00:00',
      busy: false,
      queued: false,
      error: null,
      settings: { refresh_minutes: 5, display_zone: 'Europe/Berlin' },
      has_data: true,
    },
  };
}

function emptyPayload() {
  const p = fullPayload();
  return {
    ...p,
    matrix: [],
    limits: [],
    blocks: { block_hours: 5, rows: [], active: [], weekly: [] },
    hours: [],
    projects: [],
    kpi_all: { ...p.kpi_all, tokens: 0 },
  };
}

// What the cards show, read from the page.
const cards = (page) =>
  page.evaluate(() => {
    const cells = [...document.querySelectorAll('#hourHeatmap .hourmap .hc')];
    return {
      gauges: [...document.querySelectorAll('#limitsBody .gauge')].map((g) => ({
        window: g.dataset.window,
        expired: g.classList.contains('expired'),
        text: g.textContent,
      })),
      block: document.getElementById('blockBody').textContent,
      heatCells: cells.length,
      heatTokens: cells.reduce((a, c) => a + Number(c.dataset.tokens), 0),
      heatText: document.getElementById('hourHeatmap').textContent,
      projects: [...document.querySelectorAll('#projectsTable tbody tr')].map((r) =>
        [...r.cells].map((c) => c.textContent),
      ),
      zoneLabels: [...document.querySelectorAll('[data-zone-label]')].map((e) => e.textContent),
      dataTimes: document.getElementById('dataTimes').textContent,
    };
  });

describe('usage cards with data', () => {
  let page;
  let stub;
  const opened = pageOnStub(
    { summaries: () => fullPayload() },
    { viewport: { width: 1400, height: 1000 }, ready },
  );
  before(() => ({ page, stub } = opened));

  it('shows two gauges per agent with their resets, the open block, the hours and the projects', async () => {
    const c = await cards(page);
    assert.deepEqual(
      c.gauges.map((g) => [g.window, g.expired]),
      [
        ['5h', false],
        ['weekly', false],
        ['5h', true],
      ],
    );
    assert.match(c.gauges[0].text, /42%.*2 小时 1[23] 分后重置/);
    assert.match(c.gauges[1].text, /94%/);
    assert.match(c.gauges[2].text, /已过期/);
    assert.match(
      c.block,
      /Claude Code.*已过 2 小时 0 分.*剩 2 小时 59 分|Claude Code.*已过 2 小时 0 分.*剩 3 小时 0 分/,
    );
    assert.match(c.block, /900K Token/);
    assert.match(c.block, /约 2\.25M Token/);
    assert.equal(c.heatCells, 7 * 24);
    assert.equal(c.heatTokens, 1400000);
    // The undated gemini usage has no hour.
    assert.match(c.heatText, /另有 5K Token 没有记录时间/);
    assert.deepEqual(
      c.projects.map((r) => [r[0], r[1], r[3]]),
      [
        ['/home/dev/work/vireon-dashboard', '1.2M', '2'],
        ['/home/dev/libs/parser', '200K', '1'],
        ['未知项目', '5K', '1'],
      ],
    );
    assert.ok(
      c.zoneLabels.every((t) => t.includes('Europe/Berlin')),
      c.zoneLabels.join(' | '),
    );
    assert.match(c.dataTimes, /时间均为 Europe\/Berlin ·/);
    assert.equal(
      await page.textContent('#updated'),
      `更新于 ${day(NOW)} ${iso(NOW).slice(11, 19)}（Europe/Berlin）`,
    );
    await shot(page, 'usage-cards-full.png', { fullPage: true });
  });

  it('carries the range and agent filters into the heatmap and the projects', async () => {
    await page.click('#rangeSeg button[data-range="today"]');
    let c = await cards(page);
    assert.equal(c.heatTokens, 1200000);
    assert.deepEqual(
      c.projects.map((r) => r[0]),
      ['/home/dev/work/vireon-dashboard'],
    );
    await page.selectOption('#agentFilter', 'codex');
    c = await cards(page);
    assert.equal(c.heatTokens, 300000);
    assert.deepEqual(
      c.projects.map((r) => [r[1], r[3]]),
      [['300K', '1']],
    );
    await shot(page, 'usage-cards-filtered.png', { fullPage: true });
    await page.click('#rangeSeg button[data-range="custom"]');
    await page.fill('#fromDate', '2001-01-01');
    await page.fill('#toDate', '2001-01-02');
    await page.dispatchEvent('#toDate', 'change');
    c = await cards(page);
    assert.match(c.heatText, /所选范围内没有带时间的用量/);
    assert.deepEqual(c.projects, [['所选范围内没有用量。']]);
    await page.click('#resetFilters');
  });

  it('saves the display zone from the settings', async () => {
    stub.state.settings.display_zone = 'Europe/Berlin';
    await page.click('#settingsBtn');
    await page.waitForFunction(() => document.getElementById('zoneInput').value === 'Europe/Berlin');
    await page.fill('#zoneInput', 'America/New_York');
    await page.click('#saveZone');
    await page.waitForFunction(() => /已保存/.test(document.getElementById('zoneStatus').textContent));
    assert.equal(stub.state.settings.display_zone, 'America/New_York');
    await shot(page, 'usage-cards-zone-setting.png');
    await page.keyboard.press('Escape');
  });
});

describe('usage cards without data', () => {
  let page;
  const opened = pageOnStub(
    { summaries: () => emptyPayload() },
    { viewport: { width: 1400, height: 1000 }, ready },
  );
  before(() => ({ page } = opened));

  it('says what is missing instead of drawing empty gauges', async () => {
    const c = await cards(page);
    assert.equal(c.gauges.length, 0);
    assert.match(await page.textContent('#limitsBody'), /还没有工具报告过额度/);
    assert.match(c.block, /当前没有进行中的 5 小时块/);
    assert.match(c.heatText, /没有带时间的用量/);
    assert.deepEqual(c.projects, [['所选范围内没有用量。']]);
    await shot(page, 'usage-cards-empty.png', { fullPage: true });
  });
});

describe('usage cards in a narrow window', () => {
  let page;
  const opened = pageOnStub(
    { summaries: () => fullPayload() },
    { viewport: { width: 480, height: 900 }, ready },
  );
  before(() => ({ page } = opened));

  it('keeps every card within the window', async () => {
    const overflow = await page.evaluate(() =>
      ['usageCards', 'hoursCard', 'projectsCard']
        .map((id) => document.getElementById(id))
        .filter((el) => el.getBoundingClientRect().right > window.innerWidth + 1)
        .map((el) => el.id),
    );
    assert.deepEqual(overflow, []);
    await page.locator('#usageCards').screenshot({ path: path.join(SHOTS, 'usage-cards-narrow-limits.png') });
    await page.locator('#hoursCard').screenshot({ path: path.join(SHOTS, 'usage-cards-narrow-hours.png') });
  });
});
