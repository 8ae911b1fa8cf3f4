import { launch, openPage } from '../tests/support/browser.js';
import { startStub, syntheticPayload } from '../tests/support/stub-service.js';
const today = new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10);
const payload = syntheticPayload(20000, { today });
const stub = await startStub({ summaries: () => payload });
const { context, close } = await launch();
const { page } = await openPage(context);
const cdp = await context.newCDPSession(page);
await cdp.send('Profiler.enable');
await cdp.send('Profiler.setSamplingInterval', { interval: 200 });
await cdp.send('Profiler.start');
await page.goto(stub.url);
await page.waitForFunction(() => window.vireonStats.firstPaintAt > 0);
if (process.argv[2] === 'filter') {
  await cdp.send('Profiler.stop'); await cdp.send('Profiler.start');
  for (const r of ['all','30d','all','7d','all']) { await page.evaluate((r) => document.querySelector(`[data-range="${r}"]`).click(), r); await page.waitForTimeout(200); }
}
const { profile } = await cdp.send('Profiler.stop');
console.log(await page.evaluate(() => [window.vireonStats.firstDataAt, window.vireonStats.firstPaintAt, window.vireonStats.parts]));
const self = new Map();
const dt = profile.timeDeltas; const byId = new Map(profile.nodes.map(n => [n.id, n]));
const counts = new Map();
for (let i = 0; i < profile.samples.length; i++) counts.set(profile.samples[i], (counts.get(profile.samples[i]) ?? 0) + (dt[i] ?? 0));
for (const [id, us] of counts) { const n = byId.get(id); const cf = n.callFrame; const k = `${cf.functionName || '(anon)'} ${cf.url.split('/').pop()}:${cf.lineNumber}:${cf.columnNumber}`; self.set(k, (self.get(k) ?? 0) + us); }
console.log([...self].sort((a,b)=>b[1]-a[1]).slice(0,25).map(([k,v]) => `${(v/1000).toFixed(1).padStart(7)} ${k}`).join('\n'));
await close(); await stub.close();
