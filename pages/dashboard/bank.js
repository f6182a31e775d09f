// Bank connections: the Plaid and SimpleFIN header buttons, their setup, link and manage
// dialogs. The page only collects what the user types; the program's commands do the rest.

const CONNECT_TIP =
  'Optional. Fetch transactions from your bank securely over the web — skip the statement ' +
  'downloads. Works alongside Process Files / Process Folder.';
const PULL_TIP = 'Sync new transactions since your last pull. Existing data stays put.';
const PLAID_SAVED_TIP = 'Credentials saved. Click to choose a bank and connect it.';
const PLAID_LINK_SCRIPT = 'https://cdn.plaid.com/link/v2/stable/link-initialize.js';

let plaidLinkLoad = null;

function setAggregatorButton(buttonId, cogId, text, tip, cogShown) {
  const button = byId(buttonId);
  button.textContent = text;
  button.title = tip;
  byId(cogId).hidden = !cogShown;
}

async function refreshAggregatorButtons() {
  let simplefin, plaid;
  try {
    [simplefin, plaid] = await Promise.all([
      invokeBackend('simplefin_get_status'),
      invokeBackend('plaid_get_status'),
    ]);
  } catch (err) {
    console.warn('bank status unavailable:', errorText(err));
    return;
  }
  if (simplefin && simplefin.configured) {
    setAggregatorButton('btn-simplefin', 'btn-simplefin-cog', 'Pull data from SimpleFIN', PULL_TIP, true);
  } else {
    setAggregatorButton('btn-simplefin', 'btn-simplefin-cog', 'Connect to SimpleFIN', CONNECT_TIP, false);
  }
  const items = plaid ? num(plaid.item_count) : 0;
  if (plaid && plaid.configured && items > 0) {
    setAggregatorButton('btn-plaid', 'btn-plaid-cog', 'Pull data from Plaid', PULL_TIP, true);
  } else if (plaid && plaid.configured) {
    setAggregatorButton('btn-plaid', 'btn-plaid-cog', 'Connect to Plaid', PLAID_SAVED_TIP, false);
  } else {
    setAggregatorButton('btn-plaid', 'btn-plaid-cog', 'Connect to Plaid', CONNECT_TIP, false);
  }
}

function monthsText(months, none) {
  return Array.isArray(months) && months.length ? months.join(', ') : none;
}

function localTime(value) {
  if (!value) return 'never';
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? 'never' : d.toLocaleString();
}

function setStatusLine(id, text) {
  byId(id).textContent = text;
}

// The errors a bridge sent with its reply, as it wrote them.
function bridgeErrors(reply) {
  return reply && Array.isArray(reply.errors) ? reply.errors.map((e) => String(e ?? '')) : [];
}

// A sync's toast text, followed by the bridge's errors in quotes.
function withBridgeErrors(text, reply) {
  const errors = bridgeErrors(reply);
  if (!errors.length) return text;
  return text + ' — SimpleFIN says: ' + errors.map((e) => '"' + e + '"').join('; ');
}

// What a sync brought besides its rows: the bridge's errors, and notes on files of earlier
// syncs that the import could not read.
function showSyncBanners(reply) {
  const errors = bridgeErrors(reply);
  if (errors.length) {
    showError('SimpleFIN reported a problem; the next pull looks back over this time again:',
      errors.map((e) => escapeHtml('"' + e + '"')));
  }
  const notes = reply && Array.isArray(reply.notes) ? reply.notes : [];
  if (notes.length) showError('Note', notes.map(noteItem), 'note');
}

// A sync: the strip is painted before the command goes out; only syncs are logged.
async function runAggregatorSync(kind, command, strip, sub, toastFor, failLabel) {
  setProcessingButtons(true);
  clearError();
  showStrip(strip, sub, null, true);
  await flushPaint(20);
  try {
    const reply = await invokeBackend(command);
    recordRun(buildLogEntry(kind, {}, reply, null));
    hideStrip();
    setProcessingButtons(false);
    await refresh();
    showSyncBanners(reply);
    showToast(toastFor(reply), bridgeErrors(reply).length > 0);
  } catch (err) {
    recordRun(buildLogEntry(kind, {}, null, errorText(err)));
    hideStrip();
    setProcessingButtons(false);
    showToast(failLabel + ': ' + errorText(err), true);
  }
}

// -- SimpleFIN ----------------------------------------------------------------------------

async function onSimplefinButton() {
  let status = null;
  try {
    status = await invokeBackend('simplefin_get_status');
  } catch (err) {
    status = null;
  }
  if (status && status.configured) return runSimplefinSync();
  byId('simplefin-token').value = '';
  setStatusLine('simplefin-status', '');
  openModal('simplefin-setup-modal');
}

async function saveSimplefinToken() {
  const token = byId('simplefin-token').value.trim();
  if (!token) {
    setStatusLine('simplefin-status', 'Paste your setup token first.');
    return;
  }
  const button = byId('simplefin-save');
  button.disabled = true;
  setStatusLine('simplefin-status', 'Connecting and pulling last 90 days…');
  try {
    const reply = await invokeBackend('simplefin_save_token', { args: { setup_token: token } });
    byId('simplefin-token').value = '';
    closeModal('simplefin-setup-modal');
    refreshAggregatorButtons();
    await refresh();
    clearError();
    showSyncBanners(reply);
    showToast(withBridgeErrors('SimpleFIN connected — pulled ' +
      num(reply && reply.institution_count) + ' institution(s): ' +
      monthsText(reply && reply.touched_months, 'no months touched'), reply),
    bridgeErrors(reply).length > 0);
  } catch (err) {
    setStatusLine('simplefin-status', 'Failed: ' + errorText(err));
  } finally {
    button.disabled = false;
  }
}

function runSimplefinSync() {
  return runAggregatorSync('simplefin_sync', 'simplefin_sync', 'Pulling from SimpleFIN…',
    'Fetching transactions since last sync',
    (reply) => withBridgeErrors('SimpleFIN sync done — ' +
      monthsText(reply && reply.touched_months, 'no new data'), reply),
    'SimpleFIN sync failed');
}

async function openSimplefinManage() {
  let records = [];
  try {
    records = await invokeBackend('simplefin_list_accounts');
  } catch (err) {
    records = [];
  }
  const list = byId('simplefin-list');
  if (!Array.isArray(records) || !records.length) {
    list.innerHTML = '<div class="empty-line">No institutions yet. SimpleFIN may need a moment after first connect.</div>';
  } else {
    list.innerHTML = records.map((r) => {
      const names = (Array.isArray(r.accounts) ? r.accounts : [])
        .map((a) => (a && a.name) || '').filter((n) => n);
      return '<div class="bank-box"><b>' + escapeHtml(r.institution_name || 'Bank') + '</b>' +
        '<div class="small">Accounts: ' + escapeHtml(names.length ? names.join(', ') : '—') + '</div>' +
        '<div class="small muted">Last synced: ' + escapeHtml(localTime(r.last_synced_at)) + '</div></div>';
    }).join('');
  }
  openModal('simplefin-manage-modal');
}

async function disconnectSimplefin() {
  const yes = await window.confirm('Disconnect SimpleFIN? Your access token will be removed. ' +
    'Already-imported transactions stay in the dashboard.');
  if (!yes) return;
  try {
    await invokeBackend('simplefin_disconnect');
    closeModal('simplefin-manage-modal');
    refreshAggregatorButtons();
    showToast('SimpleFIN disconnected', false);
  } catch (err) {
    showToast('Disconnect failed: ' + errorText(err), true);
  }
}

// -- Plaid --------------------------------------------------------------------------------

async function onPlaidButton() {
  let status = null;
  try {
    status = await invokeBackend('plaid_get_status');
  } catch (err) {
    status = null;
  }
  if (!status || !status.configured) return openPlaidSetup();
  if (num(status.item_count) === 0) return openPlaidLink();
  return runPlaidSync();
}

function openPlaidSetup() {
  byId('plaid-client-id').value = '';
  byId('plaid-secret').value = '';
  byId('plaid-env').value = 'production';
  setStatusLine('plaid-status', '');
  byId('plaid-save').hidden = false;
  byId('plaid-choose-bank').hidden = true;
  openModal('plaid-setup-modal');
}

async function savePlaidCredentials() {
  const clientId = byId('plaid-client-id').value.trim();
  const secret = byId('plaid-secret').value.trim();
  if (!clientId || !secret) {
    setStatusLine('plaid-status', 'Both client_id and secret are required.');
    return;
  }
  const button = byId('plaid-save');
  button.disabled = true;
  setStatusLine('plaid-status', 'Verifying credentials with Plaid…');
  try {
    await invokeBackend('plaid_save_credentials',
      { args: { client_id: clientId, secret: secret, env: byId('plaid-env').value } });
    byId('plaid-secret').value = '';
    setStatusLine('plaid-status', 'Credentials verified. Click below to choose a bank.');
    button.hidden = true;
    byId('plaid-choose-bank').hidden = false;
  } catch (err) {
    setStatusLine('plaid-status', 'Failed: ' + errorText(err));
  } finally {
    button.disabled = false;
  }
}

// Plaid's library is fetched the first time a bank is linked, and only once per page load.
function loadPlaidLink() {
  if (window.Plaid) return Promise.resolve(true);
  if (!plaidLinkLoad) {
    plaidLinkLoad = new Promise((resolve) => {
      const script = document.createElement('script');
      script.src = PLAID_LINK_SCRIPT;
      script.onload = () => resolve(true);
      script.onerror = () => {
        plaidLinkLoad = null;
        script.remove();
        resolve(false);
      };
      document.head.appendChild(script);
    });
  }
  return plaidLinkLoad;
}

async function openPlaidLink() {
  setStatusLine('plaid-link-status', 'Requesting a Plaid Link token…');
  byId('plaid-link-host').innerHTML = '';
  openModal('plaid-link-modal');
  let token;
  try {
    token = await invokeBackend('plaid_create_link_token');
  } catch (err) {
    setStatusLine('plaid-link-status', 'Failed to get a Link token: ' + errorText(err));
    return;
  }
  if (!window.Plaid) {
    setStatusLine('plaid-link-status', 'Loading Plaid Link…');
    const loaded = await loadPlaidLink();
    if (!loaded) setStatusLine('plaid-link-status', 'Could not load Plaid Link script');
    if (!window.Plaid) return;
  }
  setStatusLine('plaid-link-status', 'Choose your bank in the Plaid window.');
  const handler = window.Plaid.create({
    token: token,
    onLoad: () => setStatusLine('plaid-link-status', 'Plaid Link ready.'),
    onSuccess: (publicToken) => exchangePublicToken(publicToken),
    onExit: (error) => {
      closeModal('plaid-link-modal');
      if (error) {
        showToast('Plaid Link error: ' + (error.display_message || error.error_message || ''), true);
      }
    },
  });
  handler.open();
}

async function exchangePublicToken(publicToken) {
  setStatusLine('plaid-link-status', 'Linked. Pulling the last 90 days — this can take 30-60s…');
  try {
    const reply = await invokeBackend('plaid_exchange_public_token',
      { args: { public_token: publicToken } });
    closeModal('plaid-link-modal');
    refreshAggregatorButtons();
    await refresh();
    clearError();
    showSyncBanners(reply);
    showToast('Plaid connected: ' + ((reply && reply.institution_name) || '') + ' — ' +
      monthsText(reply && reply.touched_months, 'no months'), false);
  } catch (err) {
    setStatusLine('plaid-link-status', 'Exchange failed: ' + errorText(err));
  }
}

function runPlaidSync() {
  return runAggregatorSync('plaid_sync', 'plaid_sync', 'Pulling from Plaid…',
    'Fetching new transactions for each connected bank',
    (reply) => 'Plaid sync: +' + num(reply && reply.added) + ' added · ' +
      num(reply && reply.modified) + ' modified · ' + num(reply && reply.removed) +
      ' removed · ' + monthsText(reply && reply.touched_months, 'no new data'),
    'Plaid sync failed');
}

async function openPlaidManage() {
  let records = [];
  try {
    records = await invokeBackend('plaid_list_items');
  } catch (err) {
    records = [];
  }
  const list = byId('plaid-list');
  if (!Array.isArray(records) || !records.length) {
    list.innerHTML = '<div class="empty-line">No banks linked yet.</div>';
  } else {
    list.innerHTML = records.map((r) => {
      const count = Array.isArray(r.accounts) ? r.accounts.length : 0;
      return '<div class="bank-box bank-row"><div class="grow"><b>' +
        escapeHtml(r.institution_name || 'Bank') + '</b><div class="small muted">' + count +
        ' account(s) · Last synced: ' + escapeHtml(localTime(r.last_synced_at)) + '</div></div>' +
        '<button class="danger plaid-disconnect" data-item-id="' + escapeHtml(r.item_id || '') +
        '">Disconnect</button></div>';
    }).join('');
  }
  openModal('plaid-manage-modal');
}

async function disconnectPlaidItem(itemId) {
  const yes = await window.confirm('Disconnect this bank from Plaid? Already-imported transactions stay.');
  if (!yes) return;
  try {
    await invokeBackend('plaid_disconnect_item', { args: { item_id: itemId } });
    await openPlaidManage();
    refreshAggregatorButtons();
    showToast('Bank disconnected', false);
  } catch (err) {
    showToast('Disconnect failed: ' + errorText(err), true);
  }
}

async function resetPlaid() {
  const yes = await window.confirm('Reset Plaid? This disconnects every linked bank and clears ' +
    'your saved client_id/secret from this machine. Already-imported transactions stay in the dashboard.');
  if (!yes) return;
  try {
    await invokeBackend('plaid_clear_credentials');
    closeModal('plaid-manage-modal');
    refreshAggregatorButtons();
    showToast('Plaid reset — credentials and connections cleared', false);
  } catch (err) {
    showToast('Reset failed: ' + errorText(err), true);
  }
}

function wireBankConnections() {
  byId('btn-simplefin').addEventListener('click', onSimplefinButton);
  byId('btn-simplefin-cog').addEventListener('click', openSimplefinManage);
  byId('simplefin-cancel').addEventListener('click', () => closeModal('simplefin-setup-modal'));
  byId('simplefin-save').addEventListener('click', saveSimplefinToken);
  byId('simplefin-disconnect').addEventListener('click', disconnectSimplefin);
  byId('simplefin-manage-close').addEventListener('click', () => closeModal('simplefin-manage-modal'));

  byId('btn-plaid').addEventListener('click', onPlaidButton);
  byId('btn-plaid-cog').addEventListener('click', openPlaidManage);
  byId('plaid-cancel').addEventListener('click', () => closeModal('plaid-setup-modal'));
  byId('plaid-save').addEventListener('click', savePlaidCredentials);
  byId('plaid-choose-bank').addEventListener('click', () => {
    closeModal('plaid-setup-modal');
    openPlaidLink();
  });
  byId('plaid-link-cancel').addEventListener('click', () => closeModal('plaid-link-modal'));
  byId('plaid-list').addEventListener('click', (event) => {
    const button = event.target.closest('.plaid-disconnect');
    if (button) disconnectPlaidItem(button.dataset.itemId);
  });
  byId('plaid-connect-another').addEventListener('click', () => {
    closeModal('plaid-manage-modal');
    openPlaidLink();
  });
  byId('plaid-reset').addEventListener('click', resetPlaid);
  byId('plaid-manage-close').addEventListener('click', () => closeModal('plaid-manage-modal'));
}

wireBankConnections();
