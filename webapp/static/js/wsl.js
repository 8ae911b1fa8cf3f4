// The settings view's WSL section: shown only when the service says the machine has WSL
// distributions (the Windows build), it turns reading the tools inside them on and off.
import { failureText, request } from './api.js';

const $ = (id) => document.getElementById(id);

const ON_TEXT = '已开启：扫描时也读取正在运行的 WSL 发行版里的工具数据（只读，不会启动未运行的发行版）。';
const OFF_TEXT = '已关闭：不读取 WSL 发行版里的数据。';

function say(text, kind = 'muted') {
  const el = $('wslStatus');
  el.textContent = text;
  el.className = kind;
}

// The status of GET /api/settings: the section appears only with has_wsl; the setting is on unless
// the service says false.
export function showWsl(status) {
  $('wslSection').hidden = status?.has_wsl !== true;
  if (!$('wslSection').hidden && document.activeElement !== $('wslSources'))
    $('wslSources').checked = status?.settings?.wsl_sources !== false;
}

async function save(onSaved) {
  const box = $('wslSources');
  const on = box.checked;
  box.disabled = true;
  const r = await request('/api/settings', { method: 'POST', body: { wsl_sources: on } });
  box.disabled = false;
  if (!r.ok || !r.data?.ok) {
    box.checked = !on;
    say(`保存失败：${failureText(r)}`, 'bad');
    return;
  }
  box.checked = r.data.settings?.wsl_sources !== false;
  say(box.checked ? ON_TEXT : OFF_TEXT, 'ok');
  onSaved?.();
}

export function initWsl({ onSaved } = {}) {
  $('wslSources').addEventListener('change', () => save(onSaved));
}
