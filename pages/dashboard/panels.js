// Month panels: reconciliation, unknown vendors, filters, the transaction grid and its edits.

// What the last render drew, so filter changes can rebuild the grid without a reload.
let currentTable = { view: null, latest: false, aggregate: false };

function portalDisplay(tx) {
  const portal = tx && tx.portal != null ? String(tx.portal) : '';
  const institution = tx && tx.institution_name;
  if (institution) {
    if (portal === 'plaid') return `${institution} (via Plaid)`;
    if (portal === 'simplefin') return `${institution} (via SimpleFIN)`;
    if (portal === 'generic') return `${institution} (generic)`;
  }
  return portal;
}

function badge(text, cls) {
  return `<span class="badge ${escapeHtml(cls)}">${escapeHtml(text)}</span>`;
}

function txSummaryLine(tx) {
  return `${tx.date} · ${tx.vendor_raw} · ${fmt(tx.amount)}`;
}

function renderRecon(view, latest) {
  const issues = Array.isArray(view.reconciliation) ? view.reconciliation : [];
  const list = byId('recon-list');
  byId('recon-count').textContent = String(issues.filter((i) => i.status !== 'resolved').length);
  if (!issues.length) {
    list.innerHTML = '<div class="empty-line">No reconciliation issues for this month.</div>';
    return;
  }
  list.innerHTML = issues
    .map((issue, index) => {
      const resolved = issue.status === 'resolved';
      const portals = (Array.isArray(issue.portals) ? issue.portals : [])
        .map((p) => badge(p, p))
        .join(' ');
      const ids = Array.isArray(issue.transaction_ids) ? issue.transaction_ids.join(', ') : '';
      return `<div class="list-row recon-row${resolved ? ' resolved' : ''}">
        <div class="grow">
          <div><strong>${escapeHtml(issue.kind || 'issue')}</strong> · ${escapeHtml(issue.date)}
            · ${escapeHtml(fmt(issue.amount))} · ${portals}${
              resolved ? '<span class="resolved-mark"> · resolved</span>' : ''}</div>
          <div class="recon-ids mono">${escapeHtml(ids)}</div>
        </div>
        <button class="recon-resolve" data-index="${index}"${resolved || !latest ? ' disabled' : ''}>${
          resolved ? 'Resolved' : 'Resolve'}</button>
      </div>`;
    })
    .join('');
  for (const button of list.querySelectorAll('button.recon-resolve')) {
    button.addEventListener('click', () => resolveIssue(button, Number(button.dataset.index)));
  }
}

async function resolveIssue(button, index) {
  button.disabled = true;
  button.textContent = '…';
  const reply = await callEdits('resolve_recon', {
    month: STATE.selectedMonth,
    issue_index: index,
  });
  if (reply && reply.ok) {
    showToast('Recon issue resolved');
    await refresh();
    showNotes(reply.notes);
    return;
  }
  showToast('Failed: ' + ((reply && reply.error) || 'unknown'), true);
  button.disabled = false;
  button.textContent = 'Resolve';
}

function categoryOptions(categories, firstOption) {
  return (
    firstOption +
    categories
      .map((c) => `<option value="${escapeHtml(c.name)}">${escapeHtml(c.name)}</option>`)
      .join('')
  );
}

function subcategoriesOf(categories, name) {
  const category = categories.find((c) => c.name === name);
  return category && Array.isArray(category.subcategories) ? category.subcategories : [];
}

function fillSubcategories(select, subcategories, chosen) {
  select.innerHTML = subcategories
    .map((s) => `<option value="${escapeHtml(s)}">${escapeHtml(s)}</option>`)
    .join('');
  if (subcategories.includes(chosen)) select.value = chosen;
}

function renderUnknown(view, latest) {
  const categories = taxonomy();
  const groups = new Map();
  for (const tx of view.transactions || []) {
    if (!tx || tx.deleted || tx.category !== 'Uncategorized') continue;
    const key = tx.vendor_key == null ? '' : String(tx.vendor_key);
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(tx);
  }
  const list = byId('unknown-list');
  byId('unknown-count').textContent = String(groups.size);
  if (!groups.size) {
    list.innerHTML = '<div class="empty-line">All vendors classified for this month.</div>';
    return;
  }
  const pickable = categories.filter((c) => c.kind !== 'transfer');
  const options = categoryOptions(pickable, '<option value="">— pick category —</option>');
  list.replaceChildren();
  for (const [key, txs] of groups) {
    const total = txs.reduce((sum, tx) => sum + num(tx.amount), 0);
    const raw = txs[0].vendor_raw;
    const row = document.createElement('div');
    row.className = 'list-row unk-row';
    row.innerHTML = `<div class="grow">
        <span class="mono">${escapeHtml(key || '(empty)')}</span> · ${txs.length}× · ${escapeHtml(fmt(total))}
        <span class="unk-raw" title="${escapeHtml(raw)}">${escapeHtml(raw)}</span>
      </div>
      <select class="unk-cat" aria-label="Category">${options}</select>
      <select class="unk-sub" aria-label="Subcategory" disabled><option value="">—</option></select>
      <button class="unk-apply" disabled>Apply to all</button>`;
    const catPicker = row.querySelector('.unk-cat');
    const subPicker = row.querySelector('.unk-sub');
    const apply = row.querySelector('.unk-apply');
    catPicker.addEventListener('change', () => {
      if (!catPicker.value) {
        subPicker.innerHTML = '<option value="">—</option>';
        subPicker.disabled = true;
        apply.disabled = true;
        return;
      }
      fillSubcategories(subPicker, subcategoriesOf(pickable, catPicker.value));
      subPicker.disabled = false;
      apply.disabled = !latest;
    });
    apply.addEventListener('click', () =>
      applyToGroup(apply, txs, catPicker.value, subPicker.value));
    list.appendChild(row);
  }
}

// One recategorisation at a time; the first refusal ends the run, earlier ones stay. The notes
// shown are those of the last edit done, which tell of the month as it is now.
async function applyToGroup(button, txs, category, subcategory) {
  button.disabled = true;
  button.textContent = '…';
  const month = STATE.selectedMonth;
  let done = 0;
  let failure = null;
  let notes = null;
  for (const tx of txs) {
    const reply = await callEdits('recat_transaction', {
      month,
      tx_id: tx.id,
      category,
      subcategory,
      update_cache: true,
    });
    if (!reply || !reply.ok) {
      failure = (reply && reply.error) || 'unknown';
      break;
    }
    done++;
    notes = reply.notes;
  }
  if (failure !== null) showToast('Failed: ' + failure, true);
  else showToast(`Recategorized ${done} tx · cached for next month`);
  await refresh();
  showNotes(notes);
}

const FILTER_PICKERS = {
  portal: 'filter-portal',
  account: 'filter-account',
  last4: 'filter-last4',
  category: 'filter-category',
  deleted: 'filter-deleted',
};

function distinctValues(txs, field) {
  const values = new Set();
  for (const tx of txs) {
    const v = tx && tx[field];
    if (v != null && v !== '') values.add(String(v));
  }
  return [...values];
}

const DELETED_CHOICES = [
  ['active', 'Active only'],
  ['all', 'Include deleted'],
  ['deleted', 'Deleted only'],
];

function fillFilter(name, allText, entries) {
  const select = freshPicker(FILTER_PICKERS[name]);
  if (allText) addOption(select, '', allText);
  for (const [value, text] of entries) addOption(select, value, text);
}

// A remembered filter the view lacks stays in force while its picker shows "All".
function showFilterValue(name) {
  const select = byId(FILTER_PICKERS[name]);
  select.value = STATE.filters[name];
  if (select.value !== STATE.filters[name]) select.selectedIndex = 0;
}

function populateFilterDropdowns(view) {
  const txs = (view.transactions || []).filter(Boolean);
  const portals = new Map();
  for (const tx of txs) {
    const portal = tx.portal == null ? '' : String(tx.portal);
    if (portal !== '' && !portals.has(portal)) portals.set(portal, portalDisplay(tx));
  }
  const portalEntries = [...portals].sort((a, b) => a[1].localeCompare(b[1]));
  fillFilter('portal', 'All portals', portalEntries);
  const plain = (values) => values.sort().map((v) => [v, v]);
  fillFilter('account', 'All accounts', plain(distinctValues(txs, 'account')));
  fillFilter('last4', 'All last 4', plain(distinctValues(txs, 'account_last4')));
  fillFilter('category', 'All categories', plain(distinctValues(txs, 'category')));
  fillFilter('deleted', '', DELETED_CHOICES);
  for (const name of Object.keys(FILTER_PICKERS)) showFilterValue(name);
}

function textOf(value) {
  return value == null ? '' : String(value);
}

function applyFilters(txs) {
  const f = STATE.filters;
  return txs.filter((tx) => {
    if (!tx) return false;
    if (f.portal && textOf(tx.portal) !== f.portal) return false;
    if (f.account && textOf(tx.account) !== f.account) return false;
    if (f.last4 && textOf(tx.account_last4) !== f.last4) return false;
    if (f.category && textOf(tx.category) !== f.category) return false;
    if (f.deleted === 'active') return !tx.deleted;
    if (f.deleted === 'deleted') return !!tx.deleted;
    return true;
  });
}

function cutVendor(text) {
  const chars = Array.from(text);
  return chars.length > 60 ? chars.slice(0, 58).join('') + '…' : text;
}

function amountCell(value) {
  const amount = num(value);
  if (amount < 0) return `<span class="tnum amount-in">−${escapeHtml(fmt(-amount))}</span>`;
  if (amount > 0) return `<span class="tnum amount-out">${escapeHtml(fmt(amount))}</span>`;
  return `<span class="tnum">${escapeHtml(fmt(amount))}</span>`;
}

function txColumns(latest, aggregate) {
  const html = (markup) => gridjs.html(markup);
  return [
    { name: 'Month', width: '90px', hidden: !aggregate },
    { name: 'Date', width: '100px' },
    {
      name: 'Vendor',
      formatter: (v) => html(`<span class="vendor-text" title="${escapeHtml(v)}">${escapeHtml(cutVendor(v))}</span>`),
    },
    {
      name: 'Portal',
      width: '90px',
      formatter: (v) => html(`<span title="${escapeHtml(v)}">${badge(v, v)}</span>`),
    },
    { name: 'Account', width: '100px' },
    {
      name: 'Last 4',
      width: '70px',
      formatter: (v) =>
        html(v ? `<span class="tnum">${escapeHtml(v)}</span>` : '<span class="faint">—</span>'),
    },
    { name: 'Amount', width: '110px', formatter: (v) => html(amountCell(v)) },
    {
      name: 'Category',
      width: '130px',
      formatter: (v) => html(badge(v, v === 'Uncategorized' ? 'uncat' : '')),
    },
    { name: 'Subcategory', width: '150px' },
    { name: 'ID', hidden: true },
    { name: 'Deleted', hidden: true },
    {
      name: 'Actions',
      width: '150px',
      sort: false,
      formatter: (_, row) => {
        if (!latest) return html('<span class="small muted">read-only</span>');
        if (row.cells[10].data === 1) return html(badge('deleted', 'deleted'));
        const id = escapeHtml(row.cells[9].data);
        return html(
          `<button class="row-btn recat" data-id="${id}">Recat</button>` +
            `<button class="row-btn delete" data-id="${id}">Delete</button>`);
      },
    },
  ];
}

function txRow(tx) {
  const date = textOf(tx.date);
  return [
    date.slice(0, 7),
    date,
    textOf(tx.vendor_raw),
    portalDisplay(tx),
    textOf(tx.account),
    textOf(tx.account_last4),
    num(tx.amount),
    textOf(tx.category),
    textOf(tx.subcategory),
    textOf(tx.id),
    tx.deleted ? 1 : 0,
    '',
  ];
}

// Grid.js makes objects for every row it holds, which takes seconds for years of data. It is
// given one page at a time instead; searching, sorting and paging happen here, the way its
// own defaults do them: a case-insensitive match of any shown cell, then a stable sort.
function txPages(txs, columns) {
  let rows = null;
  const allRows = () => rows || (rows = txs.map(txRow));
  const shown = columns.map((c, i) => (c.hidden ? -1 : i)).filter((i) => i >= 0);
  const compare = (a, b) => (a > b ? 1 : a < b ? -1 : 0);
  return ({ url }) => {
    const q = new URLSearchParams(url.slice(url.indexOf('?') + 1));
    const keyword = (q.get('q') || '').trim();
    const order = (q.get('s') || '')
      .split(',')
      .filter(Boolean)
      .map((part) => part.split(':').map(Number));
    const page = Number(q.get('p') || 0);
    const limit = Number(q.get('l') || 25);
    let list;
    if (keyword || order.length) {
      list = allRows();
      if (keyword) {
        const pattern = new RegExp(keyword.replace(/[-[\]{}()*+?.,\\^$|#\s]/g, '\\$&'), 'i');
        list = list.filter((row) => shown.some((i) => pattern.test(String(row[i]))));
      }
      if (order.length) {
        list = [...list].sort((a, b) => {
          for (const [index, direction] of order) {
            const r = compare(a[index], b[index]) * direction;
            if (r !== 0) return r;
          }
          return 0;
        });
      }
      return Promise.resolve({ data: list.slice(page * limit, (page + 1) * limit), total: list.length });
    }
    list = txs.slice(page * limit, (page + 1) * limit).map(txRow);
    return Promise.resolve({ data: list, total: txs.length });
  };
}

function renderTxTable(view, latest, aggregate) {
  if (typeof gridjs === 'undefined') throw new Error('The table library did not load.');
  currentTable = { view, latest, aggregate };
  try {
    if (STATE.grid && typeof STATE.grid.destroy === 'function') STATE.grid.destroy();
  } catch (_) {
    // The old grid goes away with its container anyway.
  }
  const rows = applyFilters(view.transactions || []);
  byId('tx-count').textContent = String(rows.length);
  const old = byId('tx-grid');
  const container = old.cloneNode(false);
  old.replaceWith(container);
  container.classList.toggle('aggregate', aggregate);
  const columns = txColumns(latest, aggregate);
  const grid = new gridjs.Grid({
    columns,
    server: { url: '?', data: txPages(rows, columns) },
    search: { server: { url: (prev, keyword) => `${prev}&q=${encodeURIComponent(keyword)}` } },
    sort: {
      server: {
        url: (prev, order) => `${prev}&s=${order.map((c) => `${c.index}:${c.direction}`).join(',')}`,
      },
    },
    pagination: { limit: 25, server: { url: (prev, page, limit) => `${prev}&p=${page}&l=${limit}` } },
    // The stated widths hold as given; the vendor column takes what is left.
    autoWidth: false,
    style: { table: { 'font-size': '13px' }, th: { 'background-color': '#fafafa' } },
  });
  STATE.grid = grid;
  const wire = () => attachRowHandlers(container, view, latest);
  grid.on('ready', wire);
  grid.on('rowClick', wire);
  // Paging, sorting and searching re-create the rows; wiring in the capture phase also
  // reaches a fresh button before its own click is delivered.
  container.addEventListener(
    'click',
    () => {
      wire();
      setTimeout(wire, 30);
    },
    true);
  grid.render(container);
  setTimeout(wire, 50);
}

function attachRowHandlers(container, view, latest) {
  if (!latest) return;
  for (const button of container.querySelectorAll('button.row-btn:not([data-wired])')) {
    button.dataset.wired = '1';
    button.addEventListener('click', (e) => {
      e.stopPropagation();
      const tx = (view.transactions || []).find((t) => t && t.id === button.dataset.id);
      if (!tx) return;
      if (button.classList.contains('delete')) deleteTransaction(button, tx);
      else openRecatModal(tx);
    });
  }
}

async function deleteTransaction(button, tx) {
  const yes = await window.confirm(`Delete this transaction?\n\n${txSummaryLine(tx)}`);
  if (!yes) return;
  button.disabled = true;
  button.textContent = '…';
  const reply = await callEdits('delete_transaction', { month: STATE.selectedMonth, tx_id: tx.id });
  if (reply && reply.ok) showToast('Deleted');
  else showToast('Failed: ' + ((reply && reply.error) || 'unknown'), true);
  await refresh();
  showNotes(reply && reply.notes);
}

function openRecatModal(tx) {
  const categories = taxonomy();
  const catPicker = freshPicker('recat-category');
  const subPicker = byId('recat-subcategory');
  const save = byId('recat-save');
  byId('recat-sub').textContent = txSummaryLine(tx);
  catPicker.innerHTML = categoryOptions(categories, '');
  catPicker.value = textOf(tx.category);
  if (catPicker.value !== textOf(tx.category)) catPicker.selectedIndex = 0;
  fillSubcategories(subPicker, subcategoriesOf(categories, catPicker.value), tx.subcategory);
  catPicker.onchange = () =>
    fillSubcategories(subPicker, subcategoriesOf(categories, catPicker.value));
  save.onclick = async () => {
    save.disabled = true;
    save.textContent = 'Saving…';
    const reply = await callEdits('recat_transaction', {
      month: STATE.selectedMonth,
      tx_id: tx.id,
      category: catPicker.value,
      subcategory: subPicker.value,
      update_cache: true,
    });
    save.disabled = false;
    save.textContent = 'Save & cache';
    closeModal('recat-modal');
    if (reply && reply.ok) showToast('Recategorized · cached for next month');
    else showToast('Failed: ' + ((reply && reply.error) || 'unknown'), true);
    await refresh();
    showNotes(reply && reply.notes);
  };
  openModal('recat-modal');
}

function rebuildTable() {
  const { view, latest, aggregate } = currentTable;
  if (!view) return;
  try {
    renderTxTable(view, latest, aggregate);
  } catch (err) {
    showError(errorText(err));
  }
}

document.addEventListener('change', (e) => {
  const name = Object.keys(FILTER_PICKERS).find((n) => FILTER_PICKERS[n] === e.target.id);
  if (!name) return;
  STATE.filters[name] = e.target.value;
  rebuildTable();
});
byId('btn-clear-filters').addEventListener('click', () => {
  STATE.filters = { portal: '', account: '', last4: '', category: '', deleted: 'active' };
  if (currentTable.view) populateFilterDropdowns(currentTable.view);
  rebuildTable();
});
byId('recat-cancel').addEventListener('click', () => closeModal('recat-modal'));
