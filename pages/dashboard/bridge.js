// Page state for one page load; every view is derived from `bundle` and `selectedMonth`.
const STATE = {
  bundle: null,
  selectedMonth: null,
  filters: { portal: '', account: '', last4: '', category: '', deleted: 'active' },
  catChart: null,
  subChart: null,
  grid: null,
};

function byId(id) {
  return document.getElementById(id);
}

// WebKit fires "change" on a picker only when the user's choice differs from the user's
// previous one, whatever a script selected in between. A picker that script fills and sets is
// first replaced by an empty copy of itself, which has no previous choice; its listeners
// therefore sit on the document.
function freshPicker(id) {
  const old = byId(id);
  const copy = old.cloneNode(false);
  old.replaceWith(copy);
  return copy;
}

function hasGlobalBridge() {
  const g = window.__DKT__;
  return !!(g && g.core && typeof g.core.invoke === 'function');
}

// Rejections from the shell are plain strings; anything else is reduced to its message.
function errorText(err) {
  if (typeof err === 'string') return err;
  if (err && typeof err.message === 'string') return err.message;
  return String(err);
}

async function invokeBackend(name, args) {
  const payload = args || {};
  const internals = window.__DKT_INTERNALS__;
  if (internals && typeof internals.invoke === 'function') return internals.invoke(name, payload);
  if (hasGlobalBridge()) return window.__DKT__.core.invoke(name, payload);
  throw new Error(
    'The command bridge is not available: open this page from inside the Ducatly app.');
}

// Edit commands answer an EditResult; a failed call is folded into the same shape.
async function callEdits(verb, payload) {
  try {
    return await invokeBackend(verb, { args: payload });
  } catch (err) {
    return { ok: false, error: errorText(err) };
  }
}

function num(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// Nearest cent, halves upwards; never a negative zero, which would print as "-0.00".
function roundCents(value) {
  const r = Math.round(num(value) * 100) / 100;
  return r === 0 ? 0 : r;
}

const MONEY_FORMAT = new Intl.NumberFormat('en-CA', {
  minimumFractionDigits: 2,
  maximumFractionDigits: 2,
});

function fmt(value) {
  return '$' + MONEY_FORMAT.format(roundCents(value));
}

function categoryColor(name, alpha) {
  const text = String(name == null ? '' : name);
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) >>> 0;
  return `hsla(${h % 360}, 55%, 55%, ${alpha})`;
}

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

function escapeHtml(value) {
  if (value == null) return '';
  return String(value).replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

// Each toast hides itself after 2.2 s, whatever toast is showing by then.
function showToast(message, isError) {
  const toast = byId('toast');
  toast.textContent = message;
  toast.classList.toggle('error', !!isError);
  toast.classList.add('show');
  setTimeout(() => toast.classList.remove('show'), 2200);
}

// Appends a banner; `items` are markup the caller has already escaped. `tone` "note" is yellow.
function showError(title, items, tone) {
  const box = byId('error-box');
  const banner = document.createElement('div');
  banner.className = tone === 'note' ? 'banner note' : 'banner';
  if (items && items.length) {
    banner.innerHTML = `<strong>${escapeHtml(title)}</strong><ul>${items
      .map((item) => `<li>${item}</li>`)
      .join('')}</ul>`;
  } else {
    banner.textContent = title;
  }
  box.appendChild(banner);
  box.hidden = false;
}

function clearError() {
  const box = byId('error-box');
  box.replaceChildren();
  box.hidden = true;
}

function setPill(text, tone) {
  const pill = byId('status-pill');
  pill.textContent = text;
  pill.classList.toggle('editable', tone === 'editable');
  pill.classList.toggle('readonly', tone === 'readonly');
}

// A dialog opens with the focus on its safe answer where it marks one, so Enter cancels a
// deletion rather than confirming it.
function openModal(id) {
  const modal = byId(id);
  modal.classList.add('open');
  const safe = modal.querySelector('[data-default]');
  if (safe) safe.focus();
}

function closeModal(id) {
  byId(id).classList.remove('open');
}

// Escape answers the open dialog as its Cancel or Close button does.
document.addEventListener('keydown', (event) => {
  if (event.key !== 'Escape') return;
  const open = document.querySelectorAll('.modal-backdrop.open');
  const cancel = open.length ? open[open.length - 1].querySelector('[data-cancel]') : null;
  if (!cancel) return;
  event.preventDefault();
  cancel.click();
});
