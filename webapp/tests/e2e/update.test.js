// The update flow of the settings view against the stand-in service's update routes: progress
// while downloading, confirmation, then apply; and an installation that updates elsewhere. The
// flow against the real program is update-real.test.js.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { launch, openPage } from '../support/browser.js';
import { startStub } from '../support/stub-service.js';

const SHOTS = path.resolve(
  process.env.VIREON_BIN_DIR ?? path.resolve(import.meta.dirname, '../../../build/bin'),
  '../screenshots',
);
const summary = {
  generated_at: '2025-01-31T10:00:00+08:00',
  cny_rate: 7.1,
  range: { min: null, max: null },
  matrix: [],
  agents: [],
  models: [],
  kpi_all: { plan_models: [] },
  coverage: [],
  scan_errors: [],
  _meta: { busy: false, has_data: true, updated: '2025-01-31T10:00:00+08:00' },
};
const VERSION = {
  version: '0.1.0',
  latest: '0.2.0',
  has_update: true,
  repo: 'x/y',
  body: '修复了 <b>若干</b> 问题',
  date: '2025-02-01',
};

describe('update flow', () => {
  let stub;
  let browser;
  let page;

  before(async () => {
    stub = await startStub({ summaries: () => summary, version: VERSION, update: { ms: 2500 } });
    browser = await launch();
    ({ page } = await openPage(browser.context));
    await page.goto(stub.url);
  });

  after(async () => {
    await browser?.close();
    await stub?.close();
  });

  it('downloads with a progress bar, asks before installing, then applies', async () => {
    await page.click('#settingsBtn');
    await page.waitForFunction(() => document.getElementById('versionFacts').textContent.includes('0.2.0'));
    assert.equal(await page.locator('#releaseNotes').textContent(), '修复了 <b>若干</b> 问题');
    // What the tray's "check for updates" entry does: two clicks in a row.
    await page.evaluate(() => {
      document.getElementById('settingsBtn').click();
      document.getElementById('updBtn').click();
    });
    await page.waitForFunction(
      () => {
        const w = parseFloat(document.getElementById('updProgressBar').style.width);
        return w > 0 && w < 100;
      },
      null,
      { timeout: 5000 },
    );
    assert.equal(await page.locator('#updBtn').isDisabled(), true);
    await page.waitForFunction(() => !document.getElementById('updConfirm').hidden, null, { timeout: 10000 });
    assert.match(await page.locator('#updConfirmText').textContent(), /0\.2\.0/);
    assert.ok(stub.state.progressCalls >= 2, `progress asked ${stub.state.progressCalls} times`);
    assert.equal(stub.state.applied, 0);
    await page.click('#updApply');
    await page.waitForFunction(() => document.getElementById('updStatus').textContent.includes('即将退出'));
    assert.equal(stub.state.applied, 1);
  });
});

describe('update flow of a program the user cannot replace', () => {
  let stub;
  let browser;
  let page;
  const NOTE = '程序安装在当前用户无法修改的位置（/usr/lib/vireon），请通过系统的软件包管理器更新';

  before(async () => {
    stub = await startStub({
      summaries: () => summary,
      version: { ...VERSION, update_note: NOTE },
      update: { ms: 100 },
    });
    browser = await launch();
    ({ page } = await openPage(browser.context));
    await page.goto(stub.url);
  });

  after(async () => {
    await browser?.close();
    await stub?.close();
  });

  it('says to update through the package manager and downloads nothing', async () => {
    const posts = [];
    page.on('request', (r) => {
      if (r.method() === 'POST' && r.url().includes('/api/update')) posts.push(r.url());
    });
    await page.click('#settingsBtn');
    await page.waitForFunction(() =>
      document.getElementById('versionFacts').textContent.includes('软件包管理器'),
    );
    await page.click('#updBtn');
    await page.waitForFunction((note) => document.getElementById('updStatus').textContent === note, NOTE);
    assert.deepEqual(posts, []);
    assert.equal(await page.locator('#updConfirm').isHidden(), true);
    await page.screenshot({ path: path.join(SHOTS, 'update-package-managed.png') });
  });
});
