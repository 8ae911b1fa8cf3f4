// The tools' own costs stand beside the estimate in the tools and sessions tables, with their
// difference from the estimate of the same rows; usage without any price never reads as $0.00.
import { before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { pageOnStub } from '../support/stub-page.js';
import { syntheticPayload } from '../support/stub-service.js';

const TODAY = new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);
const SHOTS = path.resolve(
  process.env.VIREON_BIN_DIR ?? path.resolve(import.meta.dirname, '../../../build/bin'),
  '../screenshots',
);

const cell = (agent, model, session, o) => ({
  date: TODAY,
  agent,
  model,
  session,
  inp: 1000,
  out: 100,
  cr: 0,
  cw: 0,
  think: 0,
  tokens: 1100,
  requests: 1,
  priced: 1,
  unpriced: 0,
  tool_cost: null,
  ...o,
});

function payload() {
  const p = syntheticPayload(0, { today: TODAY });
  p.matrix = [
    cell('opencode', 'claude-sonnet-4-5', 'oc-1', { cost: 2, tool_cost: 2.5 }),
    cell('opencode', 'glm-4.6', 'oc-2', { cost: 0, priced: 0, unpriced: 1, tool_cost: 0.3 }),
    cell('codex', 'gpt-5', 'cx-1', { cost: 1, tokens: 900 }),
    cell('hermes', 'mystery', 'hm-1', { cost: 0, priced: 0, unpriced: 1, tokens: 50 }),
  ];
  p.agent_names = { opencode: 'OpenCode', codex: 'Codex', hermes: 'Hermes' };
  return p;
}

describe('tool cost beside the estimate', () => {
  let page;
  let problems;
  const opened = pageOnStub(
    { summaries: payload },
    { ready: () => window.vireonStats.chartsAt > 0 && window.vireonStats.pendingTables === 0 },
  );
  before(() => ({ page, problems } = opened));

  const table = (id) =>
    page.$eval(`#${id}`, (t) => ({
      head: [...t.querySelectorAll('th')].map((th) => th.textContent),
      rows: [...t.querySelectorAll('tbody tr')].map((r) => [...r.cells].map((c) => c.textContent.trim())),
    }));

  it('shows the tool cost and its difference, and 未计价 where nothing has a price', async () => {
    const agents = await table('agentsTable');
    assert.deepEqual(agents.head, ['工具', 'Token', '费用', '工具自报', '请求', '占比']);
    const by = Object.fromEntries(agents.rows.map((r) => [r[0].replace(/^[A-Z0-9]{1,2}(?=[A-Z])/, ''), r]));
    // OpenCode: $2.80 of its own; the priced row's $2.50 against its $2.00 estimate.
    assert.equal(by.OpenCode[2], '$2.00 部分未计价');
    assert.equal(by.OpenCode[3], '$2.80 +25.0%');
    assert.equal(by.Codex[3], '—');
    assert.equal(by.Hermes[2], '未计价');
    const title = await page.getAttribute('#agentsTable .tag-unpriced', 'title');
    assert.match(title, /补充价格：在 .*custom-pricing\.json 中/);
    const sessions = await table('sessionsTable');
    assert.ok(sessions.head.includes('工具自报'));
    const oc2 = sessions.rows.find((r) => r.includes('oc-2'));
    assert.equal(oc2[sessions.head.indexOf('工具自报')], '$0.30'); // no estimate: no percent
    // The models table has no tool column.
    assert.ok(!(await table('modelsTable')).head.includes('工具自报'));
    fs.mkdirSync(SHOTS, { recursive: true });
    await (await page.$('#agentsTable')).screenshot({ path: path.join(SHOTS, 'tool-cost-agents.png') });
    // Only unpriced usage selected: the headline says so instead of $0.00.
    await page.selectOption('#agentFilter', 'hermes');
    await page.waitForFunction(() => document.getElementById('kpiCost').textContent === '未计价');
    assert.deepEqual(problems, []);
  });
});
