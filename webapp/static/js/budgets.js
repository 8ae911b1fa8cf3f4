// Budgets: the dashboard's bars (GET /api/budgets, the state the service evaluates: spending in
// the budget's period, its level and what was already told) and the settings view's list, saved
// as the settings' `budgets`.
import { failureText, isMissingRoute, request } from './api.js';
import { agentName, CURRENCIES, escapeHtml, moneyAs } from './format.js';

const $ = (id) => document.getElementById(id);

export const PERIODS = { day: '今日', week: '本周', month: '本月' };
export const PERIOD_NAMES = { day: '每日', week: '每周', month: '每月' };
const LEVEL_CLASS = { 0: 'ok', 80: 'warn', 100: 'over' };

const budget = {
  missing: false, // the service has no budget route
  list: [], // the settings' budgets as last read or saved
  agents: () => [], // the tool ids of the payload, for the settings' choice
};

// The bars of a budget state: label, the spending and amount in the budget's currency, the bar's
// width (at most 100 %), the level's class and its words.
export function budgetBars(state) {
  const rows = Array.isArray(state?.budgets) ? state.budgets : [];
  const code = CURRENCIES[state?.currency] ? state.currency : 'USD';
  return rows.map((b) => {
    const ratio = Number.isFinite(Number(b.ratio)) ? Number(b.ratio) : 0;
    const level = b.level === 100 || b.level === 80 ? b.level : 0;
    const who = b.agent ? agentName(b.agent) : '全部工具';
    const span = b.start === b.end ? b.start : `${b.start} 至 ${b.end}`;
    return {
      label: `${PERIODS[b.period] ?? b.period} · ${who}`,
      span,
      spent: moneyAs(b.spent, code),
      amount: moneyAs(b.amount, code),
      percent: `${Math.floor(ratio * 100)}%`,
      width: `${Math.min(100, Math.max(0, ratio * 100)).toFixed(1)}%`,
      level,
      cls: LEVEL_CLASS[level],
      words: level === 100 ? '已超出' : level === 80 ? '已达 80%' : '',
    };
  });
}

// Without budgets the card stays away: they are set in the settings view.
function renderBars(state) {
  const card = $('budgetCard');
  const bars = budgetBars(state);
  card.hidden = bars.length === 0;
  card.dataset.level = String(state?.level ?? 0);
  $('budgetBars').innerHTML = bars
    .map(
      (b) =>
        `<div class="budget budget-${b.cls}"><div class="budget-head"><span class="budget-label">${escapeHtml(b.label)}</span>` +
        `<span class="budget-figures">${escapeHtml(b.spent)} / ${escapeHtml(b.amount)} · ${b.percent}` +
        (b.words ? ` <span class="tag budget-tag">${b.words}</span>` : '') +
        `</span></div><div class="budget-bar" role="meter" aria-valuemin="0" aria-valuemax="100" aria-valuenow="${parseInt(b.percent, 10)}" aria-label="${escapeHtml(b.label)}"><i style="width:${b.width}"></i></div>` +
        `<div class="budget-span muted">${escapeHtml(b.span)}</div></div>`,
    )
    .join('');
}

// Asks the service for the budget state and shows it; nothing when the service has no budgets.
export async function loadBudgets() {
  if (budget.missing) return;
  const r = await request('/api/budgets');
  if (isMissingRoute(r)) {
    budget.missing = true;
    $('budgetCard').hidden = true;
    return;
  }
  if (!r.ok || !r.data) return; // the last bars stay until the service answers again
  renderBars(r.data);
  window.vireonStats.budgetsAt = performance.now();
}

// ---- the settings view's list ----------------------------------------------------------------

function status(text, kind = 'muted') {
  $('budgetStatus').textContent = text;
  $('budgetStatus').className = kind;
}

function renderList(code) {
  const list = budget.list;
  $('budgetCurrency').textContent = CURRENCIES[code]?.sign ?? '$';
  $('budgetList').innerHTML = list.length
    ? list
        .map(
          (b, i) =>
            `<li><span>${PERIOD_NAMES[b.period] ?? escapeHtml(b.period)} · ${escapeHtml(b.agent ? agentName(b.agent) : '全部工具')} · ${escapeHtml(moneyAs(b.amount, code))}</span>` +
            ` <button type="button" class="link" data-remove-budget="${i}">删除</button></li>`,
        )
        .join('')
    : '<li class="muted">没有预算</li>';
  const agents = [...new Set(budget.agents())].sort((a, b) => agentName(a).localeCompare(agentName(b)));
  const chosen = $('budgetAgent').value;
  $('budgetAgent').innerHTML =
    '<option value="">全部工具</option>' +
    agents.map((a) => `<option value="${escapeHtml(a)}">${escapeHtml(agentName(a))}</option>`).join('');
  $('budgetAgent').value = agents.includes(chosen) ? chosen : '';
}

// The settings' budgets as the settings view shows them; called with every /api/settings reply.
export function showBudgetSettings(settings) {
  budget.list = Array.isArray(settings?.budgets) ? settings.budgets : [];
  renderList(CURRENCIES[settings?.currency] ? settings.currency : 'USD');
}

async function save(list, done) {
  $('addBudget').disabled = true;
  const r = await request('/api/settings', { method: 'POST', body: { budgets: list } });
  $('addBudget').disabled = false;
  if (!r.ok || !r.data?.ok) {
    status(`保存失败：${failureText(r)}`, 'bad');
    return;
  }
  showBudgetSettings(r.data.settings);
  status(done, 'ok');
  loadBudgets();
}

function add() {
  const amount = Number($('budgetAmount').value.trim());
  if (!$('budgetAmount').value.trim() || !Number.isFinite(amount) || amount <= 0) {
    status('请填写大于 0 的预算金额。', 'bad');
    return;
  }
  const period = $('budgetPeriod').value;
  const agent = $('budgetAgent').value || null;
  // One budget per period and tool: a new amount replaces the old one.
  const list = budget.list.filter((b) => !(b.period === period && (b.agent ?? null) === agent));
  list.push({ period, agent, amount });
  save(list, `已保存：${PERIOD_NAMES[period]} · ${agent ? agentName(agent) : '全部工具'}。`);
  $('budgetAmount').value = '';
}

export function initBudgets({ agents }) {
  budget.agents = agents;
  $('addBudget').addEventListener('click', add);
  $('budgetAmount').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      add();
    }
  });
  $('budgetList').addEventListener('click', (e) => {
    const btn = e.target.closest('[data-remove-budget]');
    if (!btn) return;
    const i = Number(btn.dataset.removeBudget);
    save(
      budget.list.filter((_, k) => k !== i),
      '已删除。',
    );
  });
}
