// Requests to the local service. Every call resolves (never rejects) with the HTTP status, the
// parsed JSON body (null when the body is not JSON) and a network failure text when there was no
// reply at all, so callers decide how to show each outcome.
const DEFAULT_TIMEOUT_MS = 15000;

export async function request(path, { method = 'GET', body, timeoutMs = DEFAULT_TIMEOUT_MS } = {}) {
  const ctl = new AbortController();
  const timer = timeoutMs > 0 ? setTimeout(() => ctl.abort(), timeoutMs) : null;
  try {
    const init = { method, signal: ctl.signal, cache: 'no-store', headers: {} };
    if (body !== undefined) {
      init.headers['Content-Type'] = 'application/json';
      init.body = JSON.stringify(body);
    }
    const res = await fetch(path, init);
    const text = await res.text();
    let data = null;
    try {
      data = text ? JSON.parse(text) : null;
    } catch {
      data = null;
    }
    return { status: res.status, ok: res.ok, data, failure: null };
  } catch (e) {
    const failure = e && e.name === 'AbortError' ? '请求超时' : '无法连接本地服务';
    return { status: 0, ok: false, data: null, failure };
  } finally {
    if (timer) clearTimeout(timer);
  }
}

// A route that this service does not offer: no route (404), wrong method (405), or a reply that
// is not a JSON object (the server's own error page).
export function isMissingRoute(r) {
  return (
    r.status === 404 ||
    r.status === 405 ||
    (r.status >= 200 && r.status < 300 && (r.data === null || typeof r.data !== 'object'))
  );
}

// The error text of a failed reply: the service's `error`, else the status.
export function failureText(r) {
  if (r.failure) return r.failure;
  if (r.data && typeof r.data.error === 'string' && r.data.error) return r.data.error;
  return `HTTP ${r.status}`;
}

// The reply of the summary request that the page started before its modules loaded, once; null
// when there is none (or it failed: the caller then asks again).
export async function takeEarlySummary() {
  const early = window.vireonEarlySummary;
  window.vireonEarlySummary = null;
  const got = early ? await early : null;
  if (!got) return null;
  let data = null;
  try {
    data = got.text ? JSON.parse(got.text) : null;
  } catch {
    data = null;
  }
  return { status: got.status, ok: got.ok, data, failure: null };
}
