// The "支持的工具" view: every tool the collection knows, from /api/tools, with where its data is
// looked for on this machine and whether anything is there, and a search box over all of it.
import { failureText, isMissingRoute, request } from './api.js';
import { escapeHtml } from './format.js';

const $ = (id) => document.getElementById(id);

const STATUS = {
  verified: '已验证',
  candidate: '待验证',
  encrypted: '本地数据加密',
  api_only: '仅服务端',
  absent: '本机未见',
};
const FORM = {
  cli: '命令行',
  'cli-desktop': '命令行 / 桌面',
  ide: 'IDE',
  plugin: '编辑器插件',
  desktop: '桌面应用',
  api: '云服务',
  dir: '数据目录',
};

let tools = null;

// The tools whose name, id, vendor, form or a path contain every word of `query` (case ignored).
export function matchTools(list, query) {
  const words = String(query ?? '')
    .toLowerCase()
    .split(/\s+/)
    .filter(Boolean);
  if (!words.length) return list;
  return list.filter((t) => {
    const hay = [
      t.name,
      t.en,
      t.id,
      t.vendor,
      t.form,
      FORM[t.form],
      STATUS[t.status],
      ...(t.paths ?? []).map((p) => p.path),
    ]
      .join(' ')
      .toLowerCase();
    return words.every((w) => hay.includes(w));
  });
}

function placesCell(t) {
  if (!t.paths?.length) return '<span class="muted">没有本地数据（只能从厂商服务获取）</span>';
  return t.paths
    .map(
      (p) =>
        `<div class="${p.found ? 'place-found' : 'place-none'}"><code>${escapeHtml(p.path)}</code> ${p.found ? '✓ 找到' : '未找到'}</div>`,
    )
    .join('');
}

function render() {
  const list = matchTools(tools ?? [], $('toolsSearch').value);
  const found = (tools ?? []).filter((t) => t.found).length;
  $('toolsCount').textContent = tools
    ? `共 ${tools.length} 个工具，本机找到 ${found} 个的数据位置${list.length !== tools.length ? `；显示 ${list.length} 个` : ''}`
    : '';
  $('toolsBody').innerHTML = list.length
    ? list
        .map(
          (t) =>
            `<tr${t.found ? ' class="tool-found"' : ''}><td><b>${escapeHtml(t.name)}</b>${t.en && t.en !== t.name ? `<div class="muted">${escapeHtml(t.en)}</div>` : ''}</td>` +
            `<td><code>${escapeHtml(t.id)}</code></td><td>${escapeHtml(t.vendor || '—')}</td><td>${escapeHtml(FORM[t.form] ?? t.form)}</td>` +
            `<td>${escapeHtml(STATUS[t.status] ?? t.status)}</td><td>${placesCell(t)}</td></tr>`,
        )
        .join('')
    : `<tr><td colspan="6" class="muted">没有与“${escapeHtml($('toolsSearch').value)}”相符的工具</td></tr>`;
}

async function open() {
  const dlg = $('toolsView');
  if (!dlg.open) dlg.showModal();
  $('toolsSearch').focus();
  const r = await request('/api/tools');
  if (isMissingRoute(r) || !Array.isArray(r.data)) {
    tools = null;
    $('toolsCount').textContent = isMissingRoute(r)
      ? '此版本的本地服务不提供工具列表。'
      : `读取工具列表失败：${failureText(r)}`;
    $('toolsBody').innerHTML = '';
    return;
  }
  tools = r.data;
  render();
}

export function initTools() {
  $('toolsBtn').addEventListener('click', open);
  $('toolsSearch').addEventListener('input', () => tools && render());
  document.addEventListener('click', (ev) => {
    if (ev.target.closest?.('[data-open-tools]')) {
      ev.preventDefault();
      open();
    }
  });
}
