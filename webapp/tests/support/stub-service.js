// A small stand-in for the dashboard service: serves the page from the source tree and answers
// the API from payloads given by the caller. Used for the page's benchmark and for states that
// the real service passes through too quickly to observe (a first build with partial results).
import http from 'node:http';
import fs from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const WEBAPP = path.resolve(HERE, '../..');
const STATIC = path.join(WEBAPP, 'static');
const VENDOR = path.join(WEBAPP, 'node_modules/echarts/dist');
// The program icon lives with the program's resources; the build copies it beside the page.
const ICON = path.resolve(WEBAPP, '../src/resources/icon.svg');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// `summaries` is a function of the request count (0, 1, ...) giving the /api/summary body.
// With `update`, the update routes answer too: a download that takes `update.ms` and moves the
// progress record from 0 to 100 %, then an apply that only records that it was asked. `tools` is
// the /api/tools body (no such route without it). `version` may be a function of whether the
// request asked for a check (?check=1). `budgets` is a function of the state giving the
// /api/budgets body (default: the settings' currency and no budgets).
export async function startStub({
  summaries,
  version = { version: '0.1.0', latest: '0.1.0', has_update: false, repo: 'x/y', body: '', date: '' },
  update = null,
  tools = null,
  budgets = (state) => ({
    currency: state.settings.currency ?? 'USD',
    currency_rate: state.settings.currency_rate ?? 1,
    level: 0,
    budgets: [],
  }),
}) {
  const state = {
    summaryCalls: 0,
    clientErrors: [],
    settings: { refresh_minutes: 5, auto_update_check: true },
    status: {}, // further members of the GET /api/settings reply (has_wsl)
    reloads: 0,
    progressCalls: 0,
    applied: 0,
    versionCalls: [],
    historyClears: 0,
  };
  const progress = {
    state: 'idle',
    percent: 0,
    downloaded: 0,
    total: 0,
    version: null,
    message: '',
    source: null,
  };
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const send = (status, body, type = 'application/json; charset=utf-8') => {
      const data = typeof body === 'string' || Buffer.isBuffer(body) ? body : JSON.stringify(body);
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(data);
    };
    const readBody = async () => {
      let b = '';
      for await (const chunk of req) b += chunk;
      return b;
    };
    try {
      if (url.pathname === '/')
        return send(200, await fs.readFile(path.join(STATIC, 'index.html')), TYPES['.html']);
      if (url.pathname === '/static/icon.svg') return send(200, await fs.readFile(ICON), TYPES['.svg']);
      if (url.pathname.startsWith('/static/')) {
        const rel = decodeURIComponent(url.pathname.slice('/static/'.length));
        const root = rel.startsWith('vendor/') ? VENDOR : STATIC;
        const file = path.resolve(root, rel.startsWith('vendor/') ? rel.slice('vendor/'.length) : rel);
        if (!file.startsWith(root + path.sep)) return send(404, { ok: false });
        const data = await fs.readFile(file).catch(() => null);
        if (!data) return send(404, { ok: false });
        return send(200, data, TYPES[path.extname(file)] ?? 'application/octet-stream');
      }
      if (url.pathname === '/api/summary') return send(200, summaries(state.summaryCalls++));
      if (url.pathname === '/api/reload') {
        state.reloads++;
        return send(200, { ok: true, started: true, queued: false, built_at: null });
      }
      if (url.pathname === '/api/settings' && req.method === 'GET')
        return send(200, {
          built_at: null,
          busy: false,
          queued: false,
          error: null,
          settings: state.settings,
          has_data: true,
          ...state.status,
        });
      if (url.pathname === '/api/settings' && req.method === 'POST') {
        Object.assign(state.settings, JSON.parse(await readBody()));
        return send(200, { ok: true, settings: state.settings });
      }
      if (url.pathname === '/api/budgets') return send(200, budgets(state));
      if (url.pathname === '/api/version') {
        const check = url.searchParams.get('check') === '1';
        state.versionCalls.push(check ? 'check' : 'plain');
        return send(200, typeof version === 'function' ? version(check, state) : version);
      }
      if (tools && url.pathname === '/api/tools') return send(200, tools);
      if (update && url.pathname === '/api/update/progress') {
        state.progressCalls++;
        return send(200, progress);
      }
      if (update && url.pathname === '/api/update' && req.method === 'POST') {
        const total = 4 * 1048576;
        const steps = 5;
        for (let i = 0; i <= steps; i++) {
          Object.assign(progress, {
            state: 'downloading',
            percent: (100 * i) / steps,
            downloaded: (total * i) / steps,
            total,
            version: version.latest,
            message: '正在从 stub 下载新版本',
            source: 'stub',
          });
          await new Promise((r) => setTimeout(r, update.ms / steps));
        }
        Object.assign(progress, {
          state: 'ready',
          percent: 100,
          downloaded: total,
          message: '已从 stub 下载完成，准备安装',
        });
        return send(200, { ok: true, latest: version.latest, staged: true });
      }
      if (update && url.pathname === '/api/update/apply' && req.method === 'POST') {
        state.applied++;
        return send(200, { ok: true });
      }
      if (url.pathname === '/api/history/clear' && req.method === 'POST') {
        state.historyClears++;
        return send(200, { ok: true });
      }
      if (url.pathname === '/api/client-error' && req.method === 'POST') {
        state.clientErrors.push(JSON.parse(await readBody()));
        return send(200, { ok: true });
      }
      return send(404, 'Not Found', 'text/plain');
    } catch (e) {
      return send(500, { ok: false, error: String(e) });
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return { url: `http://127.0.0.1:${port}/`, state, close: () => new Promise((r) => server.close(r)) };
}

// A summary payload of `n` matrix rows spread over `days` days before `today`, for benchmarks.
export function syntheticPayload(n, { days = 365, today = '2026-12-20', agents = 12, models = 40 } = {}) {
  let seed = 42;
  const rnd = () => (seed = (Math.imul(seed, 1103515245) + 12345) >>> 0) / 4294967296;
  const base = Date.parse(today + 'T00:00:00Z');
  const matrix = [];
  for (let i = 0; i < n; i++) {
    const inp = Math.floor(rnd() * 20000);
    const cw = Math.floor(rnd() * 50000);
    const cr = Math.floor(rnd() * 400000);
    const out = Math.floor(rnd() * 10000);
    const requests = 1 + Math.floor(rnd() * 30);
    const priced = rnd() < 0.9 ? requests : 0;
    matrix.push({
      date: new Date(base - Math.floor(rnd() * days) * 86400000).toISOString().slice(0, 10),
      agent: `agent-${Math.floor(rnd() * agents)}`,
      model: `model-${Math.floor(rnd() * models)}`,
      session: Math.floor(rnd() * 1e12)
        .toString(16)
        .padStart(12, '0')
        .slice(0, 12),
      tokens: inp + cw + cr + out,
      cost: priced ? (inp * 3 + cw * 3.75 + cr * 0.3 + out * 15) / 1e6 : 0,
      requests,
      inp,
      out,
      cr,
      cw,
      think: Math.floor(rnd() * 2000),
      priced,
      unpriced: requests - priced,
    });
  }
  return {
    generated_at: today + 'T12:00:00+08:00',
    cny_rate: 7.1,
    range: { min: null, max: null },
    matrix,
    agents: [],
    models: [],
    kpi_all: {
      tokens: 0,
      requests: 0,
      cost_usd: 0,
      cache_rate: 0,
      unpriced_tokens: 0,
      unpriced_requests: 0,
      plan_tokens: 0,
      plan_models: ['model-1'],
    },
    source_notes: {},
    coverage: [],
    scan_errors: [],
    agent_names: {},
    cache_stats: { hit: 1, miss: 2, verdict: 3 },
    _meta: {
      built_at: today + 'T12:00:00+08:00',
      busy: false,
      queued: false,
      error: null,
      settings: { refresh_minutes: 5 },
      has_data: true,
      updated: today + 'T12:00:00+08:00',
    },
  };
}

// Run directly: serve a synthetic payload for manual work on the page.
if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const n = Number(process.argv[2] ?? 2000);
  const p = syntheticPayload(n, { today: new Date(Date.now() + 8 * 3600000).toISOString().slice(0, 10) });
  const stub = await startStub({ summaries: () => p });
  console.log(stub.url);
}
