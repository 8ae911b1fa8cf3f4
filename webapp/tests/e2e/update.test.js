// The update flow of the settings view against the stand-in service's update routes (the real
// service does not offer them yet): progress while downloading, confirmation, then apply.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage } from '../support/browser.js';
import { startStub } from '../support/stub-service.js';

const summary = { generated_at: '2025-01-31T10:00:00+08:00', cny_rate: 7.1, range: { min: null, max: null }, matrix: [], agents: [], models: [], kpi_all: { plan_models: [] }, coverage: [], scan_errors: [], _meta: { busy: false, has_data: true, updated: '2025-01-31T10:00:00+08:00' } };
const VERSION = { version: '0.1.0', latest: '0.2.0', has_update: true, repo: 'x/y', body: '修复了 <b>若干</b> 问题', date: '2025-02-01' };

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
    await page.waitForFunction(() => {
      const w = parseFloat(document.getElementById('updProgressBar').style.width);
      return w > 0 && w < 100;
    }, null, { timeout: 5000 });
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
