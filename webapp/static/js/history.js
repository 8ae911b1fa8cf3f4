// The history of every record: the page's note on usage kept after a tool deleted its logs, and
// the settings "保留历史" and "清除历史".
import { failureText, request } from './api.js';
import { agentName, compact, escapeHtml } from './format.js';

const $ = (id) => document.getElementById(id);
const MARK = '已保留（源文件已删除）';

function status(text, kind = 'muted') {
  const el = $('historyStatus');
  el.textContent = text;
  el.className = kind;
}

// The note under the headline figures: per tool, what the history keeps of sources no longer found.
export function renderHistory(payload) {
  const note = $('historyNote');
  const h = payload?.history;
  const kept = Array.isArray(h?.retained) ? h.retained.filter((k) => k && k.records > 0) : [];
  if (typeof h?.error === 'string' && h.error) {
    // The build went on without the history: usage from deleted logs is missing from this one.
    note.innerHTML =
      '<span class="tag tag-unpriced">历史未能使用</span> 本次扫描没有读到历史，已被删除的日志中的用量暂未计入：' +
      escapeHtml(h.error);
    note.hidden = false;
    return;
  }
  if (!kept.length) {
    note.hidden = true;
    note.textContent = '';
    return;
  }
  const mark = typeof h.mark === 'string' && h.mark ? h.mark : MARK;
  const parts = kept.map(
    (k) =>
      `${escapeHtml(agentName(k.agent))} ${escapeHtml(compact(k.tokens))} Token` +
      `（${Number(k.sessions) || 0} 个会话，${Number(k.records) || 0} 条记录）`,
  );
  note.innerHTML =
    `<span class="tag">${escapeHtml(mark)}</span> ${parts.join('；')}。` +
    '这些用量来自已被删除的日志，仍按当时的记录计入。';
  note.hidden = false;
}

async function loadKeep() {
  const r = await request('/api/settings');
  if (r.ok && r.data?.settings) $('keepHistory').checked = r.data.settings.keep_history !== false;
}

async function saveKeep(onRescan) {
  const on = $('keepHistory').checked;
  $('keepHistory').disabled = true;
  const r = await request('/api/settings', { method: 'POST', body: { keep_history: on } });
  $('keepHistory').disabled = false;
  if (!r.ok || !r.data?.ok) {
    $('keepHistory').checked = !on;
    status(`保存失败：${failureText(r)}`, 'bad');
    return;
  }
  $('keepHistory').checked = r.data.settings?.keep_history !== false;
  status(
    on
      ? '已开启：每次扫描后记入历史，日志被删除后用量仍计入。'
      : '已关闭：不再写入或读取历史，只统计现有日志。',
    'ok',
  );
  onRescan?.();
}

async function clearHistory(onRescan) {
  if (!window.confirm('清除历史后，已被删除的日志中的用量将不再计入，且无法恢复。确定清除？')) return;
  $('clearHistory').disabled = true;
  const r = await request('/api/history/clear', { method: 'POST', body: {} });
  $('clearHistory').disabled = false;
  if (!r.ok || !r.data?.ok) {
    status(`清除失败：${failureText(r)}`, 'bad');
    return;
  }
  status('历史已清除，正在按现有日志重新扫描。', 'ok');
  onRescan?.();
}

export function initHistory({ onRescan }) {
  $('settingsBtn').addEventListener('click', () => {
    status('保留后，工具删除旧日志时其用量仍会计入（历史保存在本机状态目录）。');
    loadKeep();
  });
  $('keepHistory').addEventListener('change', () => saveKeep(onRescan));
  $('clearHistory').addEventListener('click', () => clearHistory(onRescan));
}
