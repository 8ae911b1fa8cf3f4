// The first-build states (placeholder, partial results with progress, then full data) served by
// the stand-in service: the real service finishes a fixture home's build before they can be seen.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import { startStub } from '../support/stub-service.js';

const meta = (o) => ({
  built_at: null,
  busy: true,
  queued: false,
  error: null,
  settings: { refresh_minutes: 5 },
  has_data: false,
  updated: null,
  ...o,
});
const row = (agent, tokens) => ({
  date: '2025-01-31',
  agent,
  model: 'm',
  session: 's',
  tokens,
  cost: 0.1,
  requests: 1,
  inp: tokens,
  out: 0,
  cr: 0,
  cw: 0,
  think: 0,
  priced: 1,
  unpriced: 0,
});
const payload = (matrix, extra) => ({
  generated_at: '2025-01-31T10:00:00+08:00',
  cny_rate: 7.1,
  range: { min: '2025-01-31', max: '2025-01-31' },
  matrix,
  agents: [],
  models: [],
  kpi_all: { plan_models: [] },
  source_notes: {},
  coverage: [],
  scan_errors: [],
  ...extra,
});

// Request 0 gets the placeholder, requests 1-2 a partial summary, then the failed rebuild's
// state: full data with an error.
const SEQUENCE = [
  { building: true, refresh_minutes: 5, _meta: meta() },
  payload([row('codex', 1000)], { partial: true, progress: { done: 3, total: 12 }, _meta: meta() }),
  payload([row('codex', 1000), row('claude-code', 500)], {
    partial: true,
    progress: { done: 9, total: 12 },
    _meta: meta(),
  }),
  payload([row('codex', 1000), row('claude-code', 500), row('dsh', 25)], {
    cache_stats: { hit: 4, miss: 1, verdict: 2 },
    coverage: [{ id: 'Foo', name: 'Foo', note: '<b>不计入</b>' }],
    _meta: meta({
      busy: false,
      has_data: true,
      updated: '2025-01-31T10:00:05+08:00',
      error: '扫描失败：磁盘错误',
    }),
  }),
];

describe('first build as the page sees it', () => {
  let stub;
  let browser;
  let page;

  before(async () => {
    stub = await startStub({ summaries: (n) => SEQUENCE[Math.min(n, SEQUENCE.length - 1)] });
    browser = await launch();
    ({ page } = await openPage(browser.context));
  });

  after(async () => {
    await browser?.close();
    await stub?.close();
  });

  it('shows the placeholder, then progress of the partial results, polling until the build ends', async () => {
    await page.goto(stub.url);
    await page.waitForFunction(() => !document.getElementById('buildBanner').hidden);
    assert.match(await page.locator('#emptyNote').textContent(), /首次扫描/);

    await page.waitForFunction(() => document.getElementById('buildText').textContent.includes('3 / 12'));
    assert.equal(await page.locator('#kpiTokens').getAttribute('title'), '1,000');
    assert.equal(await page.locator('#buildProgressBar').evaluate((e) => e.style.width), '25%');

    await page.waitForFunction(
      () => document.getElementById('buildText').textContent.includes('9 / 12'),
      null,
      { timeout: 6000 },
    );
    assert.equal(await page.locator('#kpiTokens').getAttribute('title'), '1,500');

    await page.waitForFunction(() => document.getElementById('buildBanner').hidden, null, { timeout: 6000 });
    assert.equal(await page.locator('#kpiTokens').getAttribute('title'), '1,525');
    assert.match(await page.locator('#errorBanner').textContent(), /扫描失败：磁盘错误/);
    assert.match(await page.locator('#cacheStats').textContent(), /命中 4/);
    // The note is text from another program: it shows as text, never as markup.
    assert.equal(await page.locator('#coverageList li').first().textContent(), 'Foo<b>不计入</b>');

    // Once the build is over the page stops polling every 2 s.
    const calls = stub.state.summaryCalls;
    await page.waitForTimeout(4500);
    assert.equal(stub.state.summaryCalls, calls);
  });
});
