// The WSL parts of the page against a stand-in service: the settings view offers the setting only
// when the service says the machine has WSL distributions, and saves it; the empty page lists a
// distribution's tools with their places and a stopped distribution with its note.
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

const empty = {
  generated_at: '2025-01-31T10:00:00+08:00',
  cny_rate: 7.1,
  range: { min: null, max: null },
  matrix: [],
  agents: [],
  models: [],
  kpi_all: { plan_models: [] },
  coverage: [],
  scan_errors: [],
  places: [
    {
      name: 'Claude Code',
      places: [{ path: 'C:\\Users\\dev\\.claude\\projects', found: 'missing', files: 0 }],
    },
    {
      name: 'Claude Code（WSL: Ubuntu）',
      places: [
        { path: '\\\\wsl.localhost\\Ubuntu\\home\\dev\\.claude\\projects', found: 'files', files: 0 },
        {
          path: '\\\\wsl.localhost\\Ubuntu\\home\\dev\\.config\\claude\\projects',
          found: 'missing',
          files: 0,
        },
      ],
      wsl: 'Ubuntu',
    },
    { name: 'WSL: Debian', places: [], wsl: 'Debian', note: 'WSL 发行版 Debian 未运行，已跳过' },
  ],
  _meta: { busy: false, has_data: true, updated: '2025-01-31T10:00:00+08:00' },
};
const ready = () => !document.getElementById('emptyNote').hidden;

describe('WSL on a Windows machine', () => {
  let page;
  let stub;
  const opened = pageOnStub({ summaries: () => empty }, { ready });
  before(() => {
    ({ page, stub } = opened);
    stub.state.status.has_wsl = true;
  });

  it('lists a distribution’s places and the stopped one with its note', async () => {
    await page.waitForSelector('#emptyNote table.places');
    const rows = await page.$$eval('#emptyNote table.places tbody tr', (trs) =>
      trs.map((tr) => [...tr.querySelectorAll('td')].map((td) => td.textContent)),
    );
    assert.deepEqual(rows.at(-1), [
      'WSL: Debian',
      '\\\\wsl.localhost\\Debian',
      'WSL 发行版 Debian 未运行，已跳过',
    ]);
    assert.equal(rows[1][0], 'Claude Code（WSL: Ubuntu）');
    assert.equal(rows[1][2], '文件夹存在，但没有可读的用量文件');
    await shot(page, 'wsl-empty-places.png', { fullPage: true });
  });

  it('offers the setting and saves it off and on', async () => {
    await page.click('#settingsBtn');
    await page.waitForFunction(() => !document.getElementById('wslSection').hidden);
    assert.equal(await page.isChecked('#wslSources'), true);
    await page.uncheck('#wslSources');
    await page.waitForFunction(() => /已关闭/.test(document.getElementById('wslStatus').textContent));
    assert.equal(stub.state.settings.wsl_sources, false);
    await shot(page, 'settings-wsl-off.png');
    await page.check('#wslSources');
    await page.waitForFunction(() => /已开启/.test(document.getElementById('wslStatus').textContent));
    assert.equal(stub.state.settings.wsl_sources, true);
  });
});

describe('WSL elsewhere', () => {
  let page;
  const opened = pageOnStub({ summaries: () => empty }, { ready });
  before(() => ({ page } = opened));

  it('hides the setting when the service says nothing of WSL', async () => {
    await page.click('#settingsBtn');
    await page.waitForFunction(() => document.getElementById('refresherStatus').textContent !== '');
    assert.equal(await page.isHidden('#wslSection'), true);
  });
});
