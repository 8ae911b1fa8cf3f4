// The settings view: refresh interval, display currency, rescan, version information and the
// update flow.
import { failureText, isMissingRoute, request } from './api.js';
import { CURRENCIES, escapeHtml, parseInterval, stampText } from './format.js';
import { initWsl, showWsl } from './wsl.js';
import { showBudgetSettings } from './budgets.js';

const PROGRESS_POLL_MS = 700;
const VERSION_POLL_MS = 2000;
const VERSION_POLLS = 15;
const NO_UPDATE_SERVICE = '没有可用的更新服务：此版本的本地服务不提供在线更新。';

const $ = (id) => document.getElementById(id);

const upd = {
  autoCheck: true, // the setting auto_update_check as the service last said it
  running: false,
  missing: false, // the service answers no update route: show it once, send nothing further
  pollTimer: 0,
  version: null,
};

// A failure with its context: the service's own texts already carry one on their first line (the
// technical detail follows on the second); a bare text gets `context` before it.
function withContext(context, text) {
  return String(text).includes('\n') ? String(text) : `${context}：${text}`;
}

function status(id, text, kind = '') {
  const el = $(id);
  el.textContent = text;
  el.className = kind || 'muted';
}

// ---- interval and rescan -----------------------------------------------------------------------

async function loadSettings() {
  const r = await request('/api/settings');
  if (!r.ok || !r.data) {
    status('refresherStatus', `读取设置失败：${failureText(r)}`, 'bad');
    return;
  }
  const s = r.data;
  const minutes = s.settings?.refresh_minutes;
  if (typeof minutes === 'number' && document.activeElement !== $('intervalInput'))
    $('intervalInput').value = String(minutes);
  showCurrency(s.settings);
  showWsl(s);
  showBudgetSettings(s.settings);
  if (typeof s.settings?.auto_update_check === 'boolean') {
    upd.autoCheck = s.settings.auto_update_check;
    $('autoCheck').checked = upd.autoCheck;
  }
  const parts = [];
  parts.push(s.busy ? '正在扫描' : '空闲');
  if (s.queued) parts.push('已排队一次扫描');
  parts.push(s.built_at ? `最近成功扫描 ${stampText(s.built_at)}` : '尚无成功扫描');
  if (s.error) parts.push(`最近错误：${s.error}`);
  status('refresherStatus', parts.join(' · '), s.error ? 'bad' : 'muted');
}

async function saveInterval() {
  const minutes = parseInterval($('intervalInput').value);
  if (minutes === null) {
    status('intervalStatus', '请输入 0 到 720 之间的整数（0 表示关闭自动刷新）。', 'bad');
    return;
  }
  $('saveInterval').disabled = true;
  const r = await request('/api/settings', { method: 'POST', body: { refresh_minutes: minutes } });
  $('saveInterval').disabled = false;
  if (!r.ok || !r.data?.ok) {
    status('intervalStatus', `保存失败：${failureText(r)}`, 'bad');
    return;
  }
  const saved = r.data.settings?.refresh_minutes;
  $('intervalInput').value = String(saved);
  status(
    'intervalStatus',
    saved > 0 ? `已保存：每 ${saved} 分钟自动刷新。` : '已保存：自动刷新已关闭。',
    'ok',
  );
  loadSettings();
}

// ---- display currency --------------------------------------------------------------------------

const DEFAULT_RATE = { USD: 1, CNY: 7.1 };
const CURRENCY_HINT = '价格都以美元计；这里只换算显示，汇率由你填写，不联网获取。';

function showCurrency(settings) {
  if (document.activeElement === $('currencyRate') || document.activeElement === $('currencySelect')) return;
  const code = CURRENCIES[settings?.currency] ? settings.currency : 'USD';
  $('currencySelect').value = code;
  $('currencyRate').value = code === 'USD' ? '1' : String(settings?.currency_rate ?? '');
  $('currencyRate').disabled = code === 'USD';
}

async function saveCurrency(onCurrency) {
  const code = $('currencySelect').value;
  const body = { currency: code };
  if (code !== 'USD') {
    const text = $('currencyRate').value.trim();
    const rate = Number(text);
    if (text === '' && DEFAULT_RATE[code] === undefined) {
      status('currencyStatus', `请填写汇率：1 美元折合多少 ${code}。`, 'bad');
      return;
    }
    if (text !== '') {
      if (!Number.isFinite(rate) || rate <= 0 || rate > 1e6) {
        status('currencyStatus', '汇率须是大于 0 的数（1 美元折合多少该货币）。', 'bad');
        return;
      }
      body.currency_rate = rate;
    }
  }
  $('saveCurrency').disabled = true;
  const r = await request('/api/settings', { method: 'POST', body });
  $('saveCurrency').disabled = false;
  if (!r.ok || !r.data?.ok) {
    status('currencyStatus', `保存失败：${failureText(r)}`, 'bad');
    return;
  }
  const saved = r.data.settings ?? {};
  const savedCode = CURRENCIES[saved.currency] ? saved.currency : 'USD';
  $('currencyRate').value = savedCode === 'USD' ? '1' : String(saved.currency_rate);
  $('currencyRate').disabled = savedCode === 'USD';
  status(
    'currencyStatus',
    savedCode === 'USD'
      ? '已保存：金额以美元显示。'
      : `已保存：金额以${CURRENCIES[savedCode].name}显示，1 美元 = ${saved.currency_rate} ${savedCode}。`,
    'ok',
  );
  onCurrency?.(saved);
}

async function saveAutoCheck() {
  const on = $('autoCheck').checked;
  $('autoCheck').disabled = true;
  const r = await request('/api/settings', { method: 'POST', body: { auto_update_check: on } });
  $('autoCheck').disabled = false;
  if (!r.ok || !r.data?.ok) {
    $('autoCheck').checked = upd.autoCheck;
    status('autoCheckStatus', `保存失败：${failureText(r)}`, 'bad');
    return;
  }
  upd.autoCheck = r.data.settings?.auto_update_check !== false;
  $('autoCheck').checked = upd.autoCheck;
  status(
    'autoCheckStatus',
    upd.autoCheck
      ? '已开启：打开设置和每 30 分钟时联网查询最新版本。'
      : '已关闭：只在点“检查并更新”时联网查询。',
    'ok',
  );
}

async function rescan(onRescan) {
  $('rescanBtn').disabled = true;
  const r = await request('/api/reload');
  $('rescanBtn').disabled = false;
  if (!r.ok || !r.data) {
    status('rescanStatus', `无法开始扫描：${failureText(r)}`, 'bad');
    return;
  }
  status(
    'rescanStatus',
    r.data.started ? '已开始重新扫描。' : r.data.queued ? '扫描正在进行，本次请求已合并。' : '已请求扫描。',
    'ok',
  );
  onRescan();
  setTimeout(loadSettings, 1000);
}

// ---- version -----------------------------------------------------------------------------------

function renderVersion(v) {
  const facts = [];
  if (!v) facts.push(['本地版本', '—']);
  else if (v.checking) facts.push(['本地版本', v.version ?? '—'], ['最新版本', '正在检查…']);
  else if (v.auto_check === false)
    facts.push(['本地版本', v.version ?? '—'], ['最新版本', '未检查（自动检查已关闭）']);
  else {
    facts.push(['本地版本', v.version ?? '—']);
    if (v.error) facts.push(['最新版本', withContext('检查失败', v.error)]);
    else if (v.latest === '') facts.push(['最新版本', '尚无发布版本']);
    else facts.push(['最新版本', `${v.latest ?? '—'}${v.has_update ? '（有新版本）' : '（已是最新）'}`]);
    if (v.date) facts.push(['发布日期', v.date]);
    if (v.update_note) facts.push(['更新方式', v.update_note]);
  }
  $('versionFacts').innerHTML = facts
    .map(([k, val]) => `<dt>${escapeHtml(k)}</dt><dd>${escapeHtml(val)}</dd>`)
    .join('');
  const notes = $('releaseNotes');
  notes.hidden = !(v && v.body);
  notes.textContent = v?.body ?? '';
}

// `check`: the user asked, so a check runs even with the automatic check off.
async function loadVersion(check = false) {
  for (let i = 0; i < VERSION_POLLS; i++) {
    const r = await request(check && i === 0 ? '/api/version?check=1' : '/api/version');
    if (isMissingRoute(r) || !r.data) {
      renderVersion(null);
      return null;
    }
    upd.version = r.data;
    renderVersion(r.data);
    if (!r.data.checking || !$('settingsView').open) return r.data;
    await new Promise((res) => setTimeout(res, VERSION_POLL_MS));
  }
  return upd.version;
}

// ---- update flow -------------------------------------------------------------------------------

function showProgress(p) {
  const bar = $('updProgress');
  bar.hidden = false;
  const pct = Math.max(0, Math.min(100, Number(p.percent) || 0));
  $('updProgressBar').style.width = `${pct}%`;
  if (p.message)
    status('updStatus', `${p.message}（${pct.toFixed(1)}%）`, p.state === 'error' ? 'bad' : 'muted');
}

function markMissing() {
  upd.missing = true;
  clearTimeout(upd.pollTimer);
  $('updProgress').hidden = true;
  status('updStatus', NO_UPDATE_SERVICE, 'muted');
}

async function pollProgress() {
  if (!upd.running) return;
  const r = await request('/api/update/progress', { timeoutMs: 5000 });
  if (isMissingRoute(r)) {
    markMissing();
    return;
  }
  if (r.ok && r.data) showProgress(r.data);
  if (upd.running) upd.pollTimer = setTimeout(pollProgress, PROGRESS_POLL_MS);
}

function askToApply(version) {
  $('updConfirmText').textContent =
    `新版本 ${version ?? ''} 已下载并通过校验。立即安装吗？安装时程序会退出并自动重启。`;
  $('updConfirm').hidden = false;
}

async function startUpdate() {
  if (upd.running) return;
  if (upd.missing) {
    status('updStatus', NO_UPDATE_SERVICE, 'muted');
    return;
  }
  upd.running = true;
  $('updBtn').disabled = true;
  $('updConfirm').hidden = true;
  try {
    status('updStatus', '正在检查更新…');
    const v = await loadVersion(!upd.autoCheck);
    if (!v) {
      status('updStatus', '无法读取版本信息。', 'bad');
      return;
    }
    if (v.error) {
      status('updStatus', withContext('检查更新失败', v.error), 'bad');
      return;
    }
    if (v.checking) {
      status('updStatus', '仍在检查更新，请稍后再试。');
      return;
    }
    if (!v.has_update) {
      status('updStatus', `当前已是最新版本（${v.version ?? '—'}）。`, 'ok');
      return;
    }
    // An installation the program cannot replace itself (a system package) updates elsewhere.
    if (v.update_note) {
      status('updStatus', v.update_note, 'muted');
      return;
    }
    status('updStatus', `正在准备下载 ${v.latest}…`);
    upd.pollTimer = setTimeout(pollProgress, PROGRESS_POLL_MS);
    const r = await request('/api/update', { method: 'POST', body: {}, timeoutMs: 0 });
    clearTimeout(upd.pollTimer);
    if (isMissingRoute(r)) {
      markMissing();
      return;
    }
    if (!r.ok || !r.data?.ok) {
      $('updProgress').hidden = true;
      status('updStatus', withContext('下载更新失败', failureText(r)), 'bad');
      return;
    }
    showProgress({ percent: 100, message: `已下载 ${r.data.latest ?? v.latest}，等待确认安装` });
    askToApply(r.data.latest ?? v.latest);
  } finally {
    upd.running = false;
    $('updBtn').disabled = false;
  }
}

async function applyUpdate() {
  $('updApply').disabled = true;
  status('updStatus', '正在安装更新…');
  const r = await request('/api/update/apply', { method: 'POST', body: {}, timeoutMs: 0 });
  if (isMissingRoute(r)) {
    $('updApply').disabled = false;
    markMissing();
    return;
  }
  if (!r.ok || !r.data?.ok) {
    $('updApply').disabled = false;
    status('updStatus', withContext('安装失败', failureText(r)), 'bad');
    return;
  }
  $('updConfirm').hidden = true;
  status('updStatus', '更新已开始安装，程序即将退出并重新启动。', 'ok');
}

// What the update side looks like when the view opens: a staged update waits for confirmation,
// a missing service is said once.
async function probeUpdate() {
  if (upd.running || upd.missing) return;
  const r = await request('/api/update/progress', { timeoutMs: 5000 });
  if (isMissingRoute(r)) {
    markMissing();
    return;
  }
  if (!r.ok || !r.data) return;
  if (r.data.state === 'ready') {
    showProgress(r.data);
    askToApply(r.data.version);
  } else if (r.data.state === 'error' && r.data.message)
    status('updStatus', `上次更新失败：${r.data.message}`, 'bad');
}

export function initSettings({ onRescan, onCurrency }) {
  const dlg = $('settingsView');
  $('settingsBtn').addEventListener('click', () => {
    if (!dlg.open) dlg.showModal();
    status('intervalStatus', '');
    status('rescanStatus', '');
    status('currencyStatus', CURRENCY_HINT);
    loadSettings();
    if (!upd.running) {
      loadVersion();
      probeUpdate();
    }
  });
  $('saveInterval').addEventListener('click', saveInterval);
  $('intervalInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      saveInterval();
    }
  });
  $('currencySelect').innerHTML = Object.entries(CURRENCIES)
    .map(([code, c]) => `<option value="${code}">${code} ${escapeHtml(c.name)}</option>`)
    .join('');
  $('currencySelect').addEventListener('change', () => {
    const code = $('currencySelect').value;
    $('currencyRate').disabled = code === 'USD';
    $('currencyRate').value =
      code === 'USD' ? '1' : DEFAULT_RATE[code] !== undefined ? String(DEFAULT_RATE[code]) : '';
    status(
      'currencyStatus',
      code === 'USD' || DEFAULT_RATE[code] !== undefined
        ? CURRENCY_HINT
        : `请填写 1 美元折合多少 ${code}，再保存。`,
    );
  });
  $('saveCurrency').addEventListener('click', () => saveCurrency(onCurrency));
  $('rescanBtn').addEventListener('click', () => rescan(onRescan));
  $('autoCheck').addEventListener('change', saveAutoCheck);
  initWsl({ onSaved: loadSettings });
  $('updBtn').addEventListener('click', startUpdate);
  $('updApply').addEventListener('click', applyUpdate);
  $('updLater').addEventListener('click', () => {
    $('updConfirm').hidden = true;
    status('updStatus', '更新包已保留，可稍后在这里安装。');
  });
}
