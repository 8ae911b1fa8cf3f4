// Page benchmark: a summary of 20,000 matrix rows served by the stand-in service, loaded in
// Chromium. Prints the time to the first paint with data and the re-render time of filter
// changes. Figures only: nothing here passes or fails on time.
import os from 'node:os';
import { launch, openPage } from '../tests/support/browser.js';
import { startStub, syntheticPayload } from '../tests/support/stub-service.js';

const ROWS = Number(process.argv[2] ?? 20000);
const RUNS = 5;
const today = new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);
const payload = syntheticPayload(ROWS, { today });
const body = JSON.stringify(payload);
const stub = await startStub({ summaries: () => payload });
const { context, close } = await launch();

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const loads = [];
const chartLoads = [];
// Charts outside the viewport are drawn in idle time after a change: wait for them before the
// next change so one change's deferred work is not counted in the next one.
const settle = (page) =>
  page.waitForFunction(() => window.vireonStats.pendingCharts === 0).then(() => page.waitForTimeout(100));
const changes = { range: [], agent: [], model: [] };
const renders = [];
const complete = [];
const chartTimes = {}; // chart id -> ms of the redraws made within the change itself
try {
  for (let run = 0; run < RUNS; run++) {
    const { page } = await openPage(context);
    await page.goto(stub.url);
    await page.waitForFunction(
      () => window.vireonStats.firstPaintAt > 0 && window.vireonStats.chartsAt > 0,
      null,
      { timeout: 30000 },
    );
    const [figures, charts] = await page.evaluate(() => [
      window.vireonStats.firstPaintAt,
      window.vireonStats.chartsAt,
    ]);
    loads.push(figures);
    chartLoads.push(charts);
    await settle(page);
    // Each change: click, then wait until the next frame has been painted (a task queued from an
    // animation frame callback runs after that frame's paint). The frame callback is asked for
    // before the click, so its task is the first one after the paint, ahead of the work the page
    // leaves for after it (tables out of view). The second figure is the time until every chart
    // and table is written, off-screen ones included.
    const timed = (fn) =>
      page.evaluate(`new Promise((res) => {
        let painted = 0;
        requestAnimationFrame(() => { const ch = new MessageChannel(); ch.port1.onmessage = () => { painted = performance.now() - t0; }; ch.port2.postMessage(0); });
        window.vireonStats.chartMs = {};
        const t0 = performance.now();
        (${fn})();
        const render = window.vireonStats.lastRenderMs;
        const inView = { ...window.vireonStats.chartMs };
        const done = () => { if (painted && window.vireonStats.pendingCharts === 0 && !window.vireonStats.pendingTables) res([painted, render, performance.now() - t0, inView]); else setTimeout(done, 5); };
        setTimeout(done, 0);
      })`);
    for (const r of ['30d', '7d', 'month', 'all']) {
      const [wall, render, all, inView] = await timed(
        `() => document.querySelector('[data-range="${r}"]').click()`,
      );
      changes.range.push(wall);
      renders.push(render);
      complete.push(all);
      for (const [id, ms] of Object.entries(inView)) (chartTimes[id] ??= []).push(ms);
      await settle(page);
    }
    for (const v of ['agent-3', '']) {
      const [wall, render, all, inView] = await timed(
        `() => { const s = document.getElementById('agentFilter'); s.value = '${v}'; s.dispatchEvent(new Event('change')); }`,
      );
      changes.agent.push(wall);
      renders.push(render);
      complete.push(all);
      for (const [id, ms] of Object.entries(inView)) (chartTimes[id] ??= []).push(ms);
      await settle(page);
    }
    for (const v of ['model-7', '']) {
      const [wall, render, all, inView] = await timed(
        `() => { const s = document.getElementById('modelFilter'); s.value = '${v}'; s.dispatchEvent(new Event('change')); }`,
      );
      changes.model.push(wall);
      renders.push(render);
      complete.push(all);
      for (const [id, ms] of Object.entries(inView)) (chartTimes[id] ??= []).push(ms);
      await settle(page);
    }
    await page.close();
  }
} finally {
  await close();
  await stub.close();
}

const f = (x) => x.toFixed(1).padStart(7);
console.log(
  `page bench: ${ROWS} matrix rows, payload ${(body.length / 1e6).toFixed(1)} MB JSON, ${RUNS} loads`,
);
// Headless Chromium draws in software: the machine's load moves these figures a lot.
console.log(
  `  load average ${os
    .loadavg()
    .map((x) => x.toFixed(1))
    .join(' ')} on ${os.cpus().length} CPUs`,
);
console.log(
  `  first paint with data, figures and tables in view (ms from navigation): median ${f(median(loads))}  max ${f(Math.max(...loads))}`,
);
console.log(
  `  first paint with the charts in view                (ms from navigation): median ${f(median(chartLoads))}  max ${f(Math.max(...chartLoads))}`,
);
for (const [k, xs] of Object.entries(changes))
  console.log(
    `  filter change, ${k.padEnd(5)} (ms to painted, charts in view included):   median ${f(median(xs))}  max ${f(Math.max(...xs))}`,
  );
console.log(
  `  render function alone (ms):                                    median ${f(median(renders))}  max ${f(Math.max(...renders))}`,
);
console.log(
  `  filter change until every chart and table is written (ms):     median ${f(median(complete))}  max ${f(Math.max(...complete))}`,
);
for (const [id, xs] of Object.entries(chartTimes))
  console.log(
    `  redraw of ${id.padEnd(14)} within a change (ms):                median ${f(median(xs))}  max ${f(Math.max(...xs))}`,
  );
