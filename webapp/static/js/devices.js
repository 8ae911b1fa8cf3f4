// The device dimension of the page: the device filter, the per-device table and the sync folder
// settings. Rows without a `device` are this machine's (a build without a sync folder).
import { failureText, request } from './api.js';
import { compact, escapeHtml, groupThousands, money, stampText } from './format.js';

export const LOCAL_LABEL = '本机';

const $ = (id) => document.getElementById(id);

// This machine's name as the last payload gave it: the settings view shows it for an empty name.
let localName = '';

// The payload's devices, this machine first: {id, name, label, local, lastWritten}.
export function deviceList(payload) {
  const list = Array.isArray(payload?.devices) ? payload.devices : [];
  const out = [];
  for (const d of list) {
    if (!d || typeof d.id !== 'string') continue;
    const local = d.local === true;
    const name = typeof d.name === 'string' && d.name ? d.name : d.id;
    out.push({
      id: d.id,
      name,
      label: local ? LOCAL_LABEL : name,
      local,
      lastWritten: d.last_written ?? null,
    });
  }
  out.sort((a, b) => Number(b.local) - Number(a.local));
  return out;
}

// The device id of a matrix row; '' stands for this machine.
function rowDevice(row, localId) {
  const d = row?.device;
  return typeof d === 'string' && d !== localId ? d : '';
}

// Keeps in `mask` only the rows of device `wanted` ('' this machine, null all); the new count.
export function narrowToDevice(payload, rows, mask, wanted) {
  const localId = deviceList(payload).find((d) => d.local)?.id ?? null;
  let count = 0;
  for (let i = 0; i < mask.length; i++) {
    if (mask[i] && wanted !== null && rowDevice(rows[i], localId) !== wanted) mask[i] = 0;
    count += mask[i];
  }
  return count;
}

// Tokens, cost and requests per device of the rows `mask` keeps, every device listed.
export function deviceSums(rows, mask, devices) {
  const localId = devices.find((d) => d.local)?.id ?? null;
  const sums = new Map();
  for (const d of devices) sums.set(d.local ? '' : d.id, { ...d, tokens: 0, cost: 0, requests: 0 });
  for (let i = 0; i < rows.length; i++) {
    if (mask && !mask[i]) continue;
    const r = rows[i];
    const key = rowDevice(r, localId);
    let s = sums.get(key);
    if (!s) {
      s = {
        id: key,
        name: key,
        label: key,
        local: false,
        lastWritten: null,
        tokens: 0,
        cost: 0,
        requests: 0,
      };
      sums.set(key, s);
    }
    s.tokens += typeof r.tokens === 'number' ? r.tokens : 0;
    s.cost += typeof r.cost === 'number' ? r.cost : 0;
    s.requests += typeof r.requests === 'number' ? r.requests : 0;
  }
  return [...sums.values()];
}

// The name the page shows for a device filter value ('' this machine; null all devices).
export function deviceLabel(payload, value) {
  if (value === null) return null;
  if (value === '') return LOCAL_LABEL;
  return deviceList(payload).find((d) => d.id === value)?.label ?? value;
}

// Whether the page shows the device filter and table: a sync folder is set (rows carry their
// device) or other machines are there.
export function hasDevices(payload) {
  const list = deviceList(payload);
  return list.length > 1 || list.some((d) => d.lastWritten);
}

// Fills the device filter; the value kept when it is still there. Returns the value in force
// (null: all devices).
export function fillDeviceFilter(payload, current) {
  localName = deviceList(payload).find((d) => d.local)?.name ?? localName;
  const sel = $('deviceFilter');
  const shown = hasDevices(payload);
  sel.closest('label').hidden = !shown;
  if (!shown) return null;
  const opts = ['<option value="*">全部设备</option>'];
  for (const d of deviceList(payload))
    opts.push(`<option value="${d.local ? '' : escapeHtml(d.id)}">${escapeHtml(d.label)}</option>`);
  sel.innerHTML = opts.join('');
  const want = current === null ? '*' : current;
  sel.value = [...sel.options].some((o) => o.value === want) ? want : '*';
  return sel.value === '*' ? null : sel.value;
}

export function renderDevicesTable(payload, rows, mask) {
  const card = $('devicesCard');
  card.hidden = !hasDevices(payload);
  if (card.hidden) return;
  const list = deviceSums(rows, mask, deviceList(payload)).sort((a, b) => b.tokens - a.tokens);
  const head =
    '<tr><th>设备</th><th class="num">Token</th><th class="num">费用</th><th class="num">请求</th><th>最近写入同步文件夹</th></tr>';
  const body = list
    .map(
      (d) =>
        `<tr><td><span class="nm" title="${escapeHtml(d.local ? `${LOCAL_LABEL}（${d.name}）` : d.name)}">${escapeHtml(d.label)}</span></td>` +
        `<td class="num"><span title="${groupThousands(d.tokens)}">${compact(d.tokens)}</span></td>` +
        `<td class="num">${money(d.cost)}</td><td class="num">${groupThousands(d.requests)}</td>` +
        `<td class="muted">${d.lastWritten ? escapeHtml(stampText(d.lastWritten)) : '—'}</td></tr>`,
    )
    .join('');
  $('devicesTable').innerHTML = `<thead>${head}</thead><tbody>${body}</tbody>`;
}

// ---- settings: the sync folder and this machine's name ------------------------------------------

function status(text, kind = 'muted') {
  const el = $('syncStatus');
  el.textContent = text;
  el.className = kind;
}

async function loadSyncSettings() {
  const r = await request('/api/settings');
  const s = r.ok ? r.data?.settings : null;
  if (!s) return;
  if (document.activeElement !== $('syncFolder')) $('syncFolder').value = s.sync_folder ?? '';
  if (document.activeElement !== $('deviceName')) $('deviceName').value = s.device_name ?? '';
  $('deviceName').placeholder = localName;
}

async function saveSync(onSaved) {
  const body = { sync_folder: $('syncFolder').value.trim(), device_name: $('deviceName').value.trim() };
  $('saveSync').disabled = true;
  const r = await request('/api/settings', { method: 'POST', body });
  $('saveSync').disabled = false;
  if (!r.ok || !r.data?.ok) {
    status(`保存失败：${failureText(r)}`, 'bad');
    return;
  }
  const s = r.data.settings ?? {};
  status(
    s.sync_folder
      ? `已保存：每次扫描后把本机的用量写入 ${s.sync_folder}，并读入其他设备的用量。`
      : '已保存：不与其他设备同步。',
    'ok',
  );
  onSaved?.();
}

export function initDevices({ onFilter, onSaved }) {
  $('deviceFilter').addEventListener('change', (e) =>
    onFilter(e.target.value === '*' ? null : e.target.value),
  );
  $('settingsBtn').addEventListener('click', loadSyncSettings);
  $('saveSync').addEventListener('click', () => saveSync(onSaved));
}
