// Data view: boot, reload, month picker, KPI cards, charts, month deletion and reset.

function bundleMonths() {
  const months = STATE.bundle && STATE.bundle.months;
  return Array.isArray(months) ? months : [];
}

function monthKeys() {
  return bundleMonths()
    .map((m) => m && m.month)
    .filter((k) => typeof k === 'string')
    .sort();
}

function latestMonth() {
  const keys = monthKeys();
  return keys.length ? keys[keys.length - 1] : null;
}

// The taxonomy's category list; a bundle without one cannot be rendered.
function taxonomy() {
  const doc = STATE.bundle && STATE.bundle.categories;
  if (!doc || !Array.isArray(doc.categories)) {
    throw new Error('The dashboard bundle has no category list.');
  }
  return doc.categories;
}

function isYear(value) {
  return typeof value === 'string' && /^\d{4}$/.test(value);
}

function addInto(target, source) {
  if (!source || typeof source !== 'object') return;
  for (const [key, value] of Object.entries(source)) target[key] = num(target[key]) + num(value);
}

function aggregateMonths(months, label) {
  const summary = {
    income_total: 0,
    expense_total: 0,
    transaction_count: 0,
    by_category: {},
    by_subcategory: {},
  };
  const view = { month: label, is_aggregate: true, transactions: [], files_seen: [], summary };
  for (const m of months) {
    if (Array.isArray(m.transactions)) view.transactions.push(...m.transactions);
    if (Array.isArray(m.files_seen)) view.files_seen.push(...m.files_seen);
    const s = m.summary || {};
    summary.income_total += num(s.income_total);
    summary.expense_total += num(s.expense_total);
    summary.transaction_count += num(s.transaction_count);
    addInto(summary.by_category, s.by_category);
    addInto(summary.by_subcategory, s.by_subcategory);
  }
  return view;
}

function findMonth(selection) {
  const months = bundleMonths();
  let chosen;
  let label;
  if (selection === 'all') {
    chosen = months;
    label = 'All time';
  } else if (isYear(selection)) {
    chosen = months.filter((m) => typeof m.month === 'string' && m.month.startsWith(selection + '-'));
    label = selection;
  } else {
    return months.find((m) => m && m.month === selection) || null;
  }
  return chosen.length ? aggregateMonths(chosen, label) : null;
}

function addOption(select, value, text) {
  const option = document.createElement('option');
  option.value = value;
  option.textContent = text;
  select.appendChild(option);
}

function populateMonthPicker() {
  const picker = freshPicker('month-picker');
  const keys = monthKeys();
  const years = [...new Set(keys.map((k) => k.slice(0, 4)))].sort();
  if (keys.length > 1) addOption(picker, 'all', 'All time');
  for (const year of years.reverse()) {
    const ofYear = keys.filter((k) => k.slice(0, 4) === year).reverse();
    if (ofYear.length > 1) addOption(picker, year, `${year} · year`);
    for (const key of ofYear) addOption(picker, key, '\u00a0\u00a0' + key);
  }
  const sel = STATE.selectedMonth;
  const known = sel === 'all' || years.includes(sel) || keys.includes(sel);
  if (!known) STATE.selectedMonth = latestMonth();
  // A kept selection without an option of its own leaves the picker blank.
  picker.value = STATE.selectedMonth;
  if (picker.value !== STATE.selectedMonth) picker.selectedIndex = -1;
}

function countTx(txs, test) {
  return txs.filter((t) => t && !t.deleted && test(num(t.amount))).length;
}

function renderKpis(view) {
  const s = view.summary || {};
  const txs = Array.isArray(view.transactions) ? view.transactions : [];
  byId('kpi-income').textContent = fmt(s.income_total);
  byId('kpi-expense').textContent = fmt(s.expense_total);
  // The sign follows the shown cents, so a net that rounds to zero reads +$0.00 in green.
  const net = roundCents(num(s.income_total) - num(s.expense_total));
  const netEl = byId('kpi-net');
  netEl.textContent = net >= 0 ? '+' + fmt(net) : fmt(net).replace('$-', '-$');
  netEl.classList.toggle('positive', net >= 0);
  netEl.classList.toggle('negative', net < 0);
  byId('kpi-income-sub').textContent = `${countTx(txs, (a) => a < 0)} income tx`;
  byId('kpi-expense-sub').textContent = `${countTx(txs, (a) => a > 0)} expense tx`;
  byId('kpi-net-sub').textContent = `${num(s.transaction_count)} active tx`;
  const files = Array.isArray(view.files_seen) ? view.files_seen.length : 0;
  byId('meta-counts').textContent = `${countTx(txs, () => true)} txs · ${files} files`;
}

function requireChartLibrary() {
  if (typeof Chart === 'undefined') throw new Error('The chart library did not load.');
}

function clearCanvas(canvas) {
  const ctx = canvas.getContext('2d');
  if (ctx) ctx.clearRect(0, 0, canvas.width, canvas.height);
}

function renderCategoryChart(byCategory) {
  requireChartLibrary();
  if (STATE.catChart) STATE.catChart.destroy();
  STATE.catChart = null;
  const canvas = byId('cat-chart');
  const labels = Object.keys(byCategory || {});
  if (!labels.length) {
    clearCanvas(canvas);
    return;
  }
  STATE.catChart = new Chart(canvas, {
    type: 'doughnut',
    data: {
      labels,
      datasets: [
        {
          data: labels.map((k) => num(byCategory[k])),
          backgroundColor: labels.map((k) => categoryColor(k, 0.85)),
          borderColor: '#ffffff',
          borderWidth: 2,
        },
      ],
    },
    options: {
      maintainAspectRatio: false,
      cutout: '55%',
      plugins: {
        legend: { position: 'right', labels: { font: { size: 11 } } },
        tooltip: { callbacks: { label: (ctx) => `${ctx.label}: ${fmt(ctx.parsed)}` } },
      },
    },
  });
}

function renderSubcategoryChart(bySubcategory) {
  requireChartLibrary();
  if (STATE.subChart) STATE.subChart.destroy();
  STATE.subChart = null;
  const canvas = byId('sub-chart');
  const top = Object.entries(bySubcategory || {})
    .map(([key, value]) => [key, num(value)])
    .sort((a, b) => b[1] - a[1])
    .slice(0, 8);
  if (!top.length) {
    clearCanvas(canvas);
    return;
  }
  STATE.subChart = new Chart(canvas, {
    type: 'bar',
    data: {
      labels: top.map(([key]) => key),
      datasets: [
        {
          data: top.map(([, value]) => value),
          backgroundColor: top.map(([key]) => categoryColor(key.split(' / ')[0], 0.8)),
          borderRadius: 4,
        },
      ],
    },
    options: {
      indexAxis: 'y',
      maintainAspectRatio: false,
      plugins: {
        legend: { display: false },
        tooltip: { callbacks: { label: (ctx) => fmt(ctx.parsed.x) } },
      },
      scales: {
        x: { ticks: { callback: (value) => '$' + value }, grid: { color: '#f0f0f3' } },
        y: { grid: { display: false }, ticks: { font: { size: 11 } } },
      },
    },
  });
}

function renderMonth(view) {
  if (!view) return;
  taxonomy(); // a bundle without a category list fails here, before anything is drawn
  const aggregate = !!view.is_aggregate;
  const latest = !aggregate && view.month === latestMonth();
  if (aggregate) setPill('aggregate · read-only', 'readonly');
  else if (latest) setPill('current month · editable', 'editable');
  else setPill('frozen · read-only', 'readonly');
  renderKpis(view);
  const summary = view.summary || {};
  renderCategoryChart(summary.by_category);
  renderSubcategoryChart(summary.by_subcategory);
  byId('recon-card').hidden = aggregate;
  byId('unknown-card').hidden = aggregate;
  byId('btn-delete-month').hidden = aggregate;
  if (!aggregate) {
    renderRecon(view, latest);
    renderUnknown(view, latest);
  }
  populateFilterDropdowns(view);
  renderTxTable(view, latest, aggregate);
}

// `sentLoad`, when given, is a load_bundle call already on its way.
async function refresh(sentLoad) {
  clearError();
  byId('empty-state').hidden = true;
  byId('dashboard-content').hidden = true;
  setPill('loading…');
  try {
    STATE.bundle = await (sentLoad || invokeBackend('load_bundle'));
    if (!bundleMonths().length) {
      setPill('no data');
      freshPicker('month-picker');
      byId('meta-counts').textContent = '';
      byId('empty-state').hidden = false;
      return;
    }
    populateMonthPicker();
    // Shown before drawing so the charts measure their real boxes.
    byId('dashboard-content').hidden = false;
    renderMonth(findMonth(STATE.selectedMonth));
  } catch (err) {
    byId('dashboard-content').hidden = true;
    showError(errorText(err));
    setPill('error');
  }
}

function openDeleteMonth() {
  const selection = STATE.selectedMonth;
  if (!selection || !findMonth(selection)) return;
  byId('delete-month-name').textContent = selection;
  byId('delete-month-confirm').onclick = () => deleteMonth(selection);
  openModal('delete-month-modal');
}

async function deleteMonth(month) {
  closeModal('delete-month-modal');
  try {
    await invokeBackend('delete_month', { month });
  } catch (err) {
    showToast('Delete failed: ' + errorText(err), true);
    return;
  }
  showToast(`${month} deleted`);
  STATE.selectedMonth = null;
  await refresh();
}

async function resetProcessed() {
  closeModal('reset-modal');
  try {
    await invokeBackend('reset_data');
  } catch (err) {
    showToast('Reset failed: ' + errorText(err), true);
    return;
  }
  showToast('Data reset — ready for fresh import');
  await refresh();
}

// What the commands say of a data folder whose drive is not there.
const MISSING_FOLDER = / is missing: reconnect the drive it is on, or choose the folder again$/;

function isMissingFolder(message) {
  return message.startsWith('data folder ') && MISSING_FOLDER.test(message);
}

async function freshInstall() {
  closeModal('reset-modal');
  try {
    try {
      await invokeBackend('reset_data');
    } catch (err) {
      // Forgetting the settings is how the user chooses afresh when the drive is gone; its
      // folder, not there to be reset, stays as it is.
      if (!isMissingFolder(errorText(err))) throw err;
    }
    await invokeBackend('wipe_config');
  } catch (err) {
    showToast('Wipe failed: ' + errorText(err), true);
    return;
  }
  showToast('Config wiped — restarting fresh');
  setTimeout(() => window.location.reload(), 1200);
}

async function boot() {
  try {
    let sentLoad;
    if (hasGlobalBridge()) {
      // All three go at once: the shell runs commands in the order they came, so the bundle is
      // still read after the start-up check, and the page waits for one reply, not three.
      const checked = invokeBackend('startup_check');
      const versionReply = invokeBackend('app_version');
      sentLoad = invokeBackend('load_bundle');
      sentLoad.catch(() => {}); // unread when the start-up check fails
      versionReply.catch(() => {});
      await checked;
      try {
        const version = await versionReply;
        if (typeof version === 'string' && version) byId('app-version').textContent = 'v' + version;
      } catch (_) {
        // The footer keeps "Beta".
      }
    }
    await refresh(sentLoad);
    if (hasGlobalBridge()) {
      if (typeof refreshAggregatorButtons === 'function') {
        Promise.resolve()
          .then(refreshAggregatorButtons)
          .catch((err) => console.warn('bank buttons:', errorText(err)));
      }
      if (typeof window.startTourIfUnseen === 'function') {
        Promise.resolve().then(window.startTourIfUnseen).catch(() => {});
      }
    }
  } catch (err) {
    const message = errorText(err);
    showError('Startup failed: ' + message);
    if (isMissingFolder(message)) offerNewFolder();
  }
}

// A named folder that is missing may be one newly named in the settings, or lie on a drive
// that is away: only the user can tell, so it is made only when asked.
function offerNewFolder() {
  const offer = document.createElement('div');
  offer.className = 'banner-offer';
  offer.append('Is it a new folder? ');
  const make = document.createElement('button');
  make.id = 'btn-make-folder';
  make.textContent = 'Make it there anew';
  offer.append(make, ' Or start afresh: ');
  const fresh = document.createElement('button');
  fresh.id = 'btn-offer-fresh';
  fresh.textContent = 'Fresh install…';
  offer.append(fresh);
  make.addEventListener('click', () => makeMissingFolder(make));
  fresh.addEventListener('click', () => openModal('reset-modal'));
  byId('error-box').appendChild(offer);
}

async function makeMissingFolder(button) {
  button.disabled = true;
  try {
    await invokeBackend('startup_check', { make_missing: true });
  } catch (err) {
    showToast('Making the folder failed: ' + errorText(err), true);
    button.disabled = false;
    return;
  }
  await boot();
}

document.addEventListener('change', (e) => {
  if (e.target.id !== 'month-picker') return;
  STATE.selectedMonth = e.target.value;
  try {
    renderMonth(findMonth(STATE.selectedMonth));
  } catch (err) {
    showError(errorText(err));
    setPill('error');
  }
});
// Chart.js follows its boxes late, or not at all, when the window grows under WebKit; the
// charts are fitted again once the new layout is in place.
window.addEventListener('resize', () => {
  requestAnimationFrame(() => {
    for (const chart of [STATE.catChart, STATE.subChart]) if (chart) chart.resize();
  });
});
byId('btn-refresh').addEventListener('click', () => refresh());
byId('btn-delete-month').addEventListener('click', openDeleteMonth);
byId('delete-month-cancel').addEventListener('click', () => closeModal('delete-month-modal'));
byId('btn-reset').addEventListener('click', () => openModal('reset-modal'));
byId('btn-empty-reset').addEventListener('click', () => openModal('reset-modal'));
byId('reset-cancel').addEventListener('click', () => closeModal('reset-modal'));
byId('reset-confirm').addEventListener('click', resetProcessed);
byId('reset-wipe').addEventListener('click', freshInstall);
byId('btn-help').addEventListener('click', () => {
  window.location.href = 'help.html';
});

// Every script of the page, the tour's included, has set up its buttons by then.
if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
else boot();
