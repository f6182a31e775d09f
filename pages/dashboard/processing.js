// Processing flow: the two process buttons, the progress strip, the run banners, and the
// run log kept in local storage with its dialog (save, copy, mail draft, clear).
// The log holds file names, counts, messages and tool paths only, never transactions.

const LOGS_KEY = "dkt_logs_v1";
const LOGS_MAX = 20;
const SUPPORT_EMAIL = "support@ducatly.app";
const LOG_FILE_NAME = "dkt-logs.txt";

let DIAGNOSTICS = null;

// Cut by code point so a cut never splits a surrogate pair.
function firstChars(text, n) {
  const chars = Array.from(String(text ?? ""));
  return chars.length <= n ? chars.join("") : chars.slice(0, n).join("");
}

function baseName(path) {
  const text = String(path ?? "");
  const cut = Math.max(text.lastIndexOf("/"), text.lastIndexOf("\\"));
  return cut < 0 ? text : text.slice(cut + 1);
}

// ---- strip and buttons ----

function showStrip(label, sub, percent, indeterminate) {
  byId("strip-label").textContent = label || "";
  byId("strip-sub").textContent = sub || "";
  byId("strip-track").classList.toggle("indeterminate", !!indeterminate);
  byId("strip-fill").style.width = indeterminate ? "" : `${Number(percent) || 0}%`;
  byId("processing-strip").hidden = false;
}

function hideStrip() {
  byId("processing-strip").hidden = true;
  byId("strip-track").classList.remove("indeterminate");
  byId("strip-fill").style.width = "0%";
}

// ---- waiting for the data folder ----
// While a command waits for another run that holds the data folder, the strip says so in
// the words of the run that waits, naming the holder; once the wait is over it shows again
// what it showed before, unless the flow has moved it on meanwhile.

const FOLDER_WAIT_LABEL = "Waiting for the data folder…";
let stripBeforeWait = null;

function showFolderWait(payload) {
  const strip = byId("processing-strip");
  if (payload && payload.waiting) {
    if (!stripBeforeWait) {
      stripBeforeWait = {
        hidden: strip.hidden,
        label: byId("strip-label").textContent,
        sub: byId("strip-sub").textContent,
      };
    }
    const message = String(payload.message ?? "");
    if (strip.hidden) {
      showStrip(FOLDER_WAIT_LABEL, message, 0, true);
    } else {
      byId("strip-label").textContent = FOLDER_WAIT_LABEL;
      byId("strip-sub").textContent = message;
    }
    return;
  }
  const before = stripBeforeWait;
  stripBeforeWait = null;
  if (!before || strip.hidden || byId("strip-label").textContent !== FOLDER_WAIT_LABEL) return;
  if (before.hidden) {
    hideStrip();
  } else {
    byId("strip-label").textContent = before.label;
    byId("strip-sub").textContent = before.sub;
  }
}

function setProcessingButtons(disabled) {
  byId("btn-process-files").disabled = !!disabled;
  byId("btn-process-folder").disabled = !!disabled;
}

function isApplePlatform() {
  const text = `${navigator.platform || ""} ${navigator.userAgent || ""}`;
  return /mac|iphone|ipad/i.test(text);
}

// Lets the strip reach the screen before a native picker or a long command holds the page.
async function flushPaint(ms) {
  void document.body.offsetHeight;
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  const wait = ms ?? (isApplePlatform() ? 180 : 30);
  await new Promise((resolve) => setTimeout(resolve, wait));
}

// ---- banners ----

const FRIENDLY_REASONS = [
  {
    phrases: ["pdftotext not found", "pdf processing tool not installed"],
    html:
      "PDF reading tool not installed — to process PDF bank statements, install Poppler: " +
      "<code>brew install poppler</code> on Mac or <code>choco install poppler</code> on Windows." +
      " Or <code>sudo apt install poppler-utils</code> on Debian/Ubuntu.",
  },
  {
    phrases: ["not a recognised statement format", "unrecognized file format", "unknown portal"],
    html:
      "File not recognized — only bank CSV exports and PDF statements are supported. " +
      "Make sure you're selecting the right file.",
  },
  {
    phrases: ["timeout", "timed out"],
    html: "Took too long to read this file — the file may be corrupted or unusually large.",
  },
  {
    phrases: ["permission denied", "access denied"],
    html:
      "Permission denied — the app couldn't read this file. " +
      "Check that it isn't open in another program.",
  },
];

// Markup for a skipped file's reason: a plain explanation for the common failures.
function friendlyReason(reason) {
  const lower = String(reason ?? "").toLowerCase();
  for (const rule of FRIENDLY_REASONS) {
    if (rule.phrases.some((phrase) => lower.includes(phrase))) return rule.html;
  }
  return escapeHtml(reason || "Unexpected error");
}

function skippedItem(skip) {
  return `<b>${escapeHtml(baseName(skip.file))}</b> — ${friendlyReason(skip.reason)}`;
}

function noteItem(note) {
  const file = note.file ? `<b>${escapeHtml(baseName(note.file))}</b> — ` : "";
  return file + escapeHtml(note.message);
}

// The notes of a run or an edit, in the yellow banner.
function showNotes(notes) {
  if (Array.isArray(notes) && notes.length) showError("Note", notes.map(noteItem), "note");
}

function showRunBanners(reply) {
  const skipped = Array.isArray(reply.skipped_files) ? reply.skipped_files : [];
  const skippedItems = skipped.map(skippedItem);
  if (reply.ok === false && reply.error) {
    showError(`Processing hit an error: ${reply.error}`, skippedItems.length ? skippedItems : undefined);
  } else if (skipped.length) {
    const title =
      skipped.length === 1 ? "1 file was skipped:" : `${skipped.length} files were skipped:`;
    showError(title, skippedItems);
  }
  showNotes(reply.notes);
}

// ---- processing ----

async function processFiles() {
  setProcessingButtons(true);
  showStrip("Opening file picker…", "Choose your statement files", 0, true);
  await flushPaint(20);
  let files = null;
  try {
    files = await invokeBackend("pick_files", {});
  } catch (e) {
    files = null;
  }
  if (!Array.isArray(files) || files.length === 0) {
    hideStrip();
    setProcessingButtons(false);
    return;
  }
  const n = files.length;
  showStrip(`Processing ${n} file${n > 1 ? "s" : ""}…`, files.map(baseName).join("  ·  "), 0, true);
  await flushPaint();
  await runProcessing({ input_files: files });
}

async function processFolder() {
  setProcessingButtons(true);
  showStrip("Opening folder picker…", "Choose the folder containing your statements", 0, true);
  await flushPaint(20);
  let folder = null;
  try {
    folder = await invokeBackend("pick_folder", {});
  } catch (e) {
    folder = null;
  }
  if (!folder) {
    hideStrip();
    setProcessingButtons(false);
    return;
  }
  showStrip("Processing folder…", baseName(folder), 0, true);
  await flushPaint();
  await runProcessing({ input_dir: folder });
}

function recordQuietly(kind, args, reply, failure) {
  try {
    recordRun(buildLogEntry(kind, args, reply, failure));
  } catch (e) {
    // The log must never disturb a run.
  }
}

async function runProcessing(args) {
  const kind = args.input_dir ? "process_folder" : "process_files";
  clearError();
  setPill("processing…");
  let reply;
  try {
    reply = await invokeBackend("process_input_folder", { args });
  } catch (e) {
    const message = errorText(e);
    recordQuietly(kind, args, null, message);
    hideStrip();
    setProcessingButtons(false);
    showError(`Could not run the processor: ${message}`);
    showToast(`Process failed: ${message}`, true);
    setPill("error");
    return;
  }
  reply = reply || {};
  recordQuietly(kind, args, reply);
  showStrip("Updating dashboard…", "", 100, false);
  const touched = Array.isArray(reply.touched_months) ? reply.touched_months : [];
  if (touched.length) STATE.selectedMonth = touched[touched.length - 1];
  await refresh();
  showRunBanners(reply);
  hideStrip();
  setProcessingButtons(false);
  const failed = reply.ok === false;
  if (touched.length) showToast(`Processed ${touched.join(", ")}`, failed);
  else showToast(failed ? "Process failed — see banner" : "No transactions found", failed);
}

// ---- diagnostics and run log ----

async function refreshDiagnostics() {
  try {
    DIAGNOSTICS = await invokeBackend("get_pipeline_diagnostics", {});
  } catch (e) {
    DIAGNOSTICS = { error: errorText(e) };
  }
}

function readLogs() {
  try {
    const entries = JSON.parse(localStorage.getItem(LOGS_KEY));
    return Array.isArray(entries) ? entries : [];
  } catch (e) {
    return [];
  }
}

function writeLogs(entries) {
  try {
    localStorage.setItem(LOGS_KEY, JSON.stringify(entries.slice(-LOGS_MAX)));
  } catch (e) {
    // Storage full or disabled: the log is a convenience, the run goes on.
  }
}

function recordRun(entry) {
  const entries = readLogs();
  entries.push(entry);
  writeLogs(entries);
}

function appVersionLabel() {
  const label = byId("app-version");
  const text = label ? label.textContent.trim() : "";
  return text || null;
}

function platformText() {
  return `${navigator.platform || ""} · ${firstChars(navigator.userAgent || "", 120)}`;
}

const SYNC_KINDS = ["plaid_sync", "simplefin_sync"];

// One run-log entry from a run's source, its arguments, and its reply or its failure text.
function buildLogEntry(kind, args, reply, failure) {
  const failed = failure !== undefined && failure !== null;
  const r = (!failed && reply) || {};
  const isSync = SYNC_KINDS.includes(kind);
  let inputCount;
  if (kind === "process_files") inputCount = (args && args.input_files ? args.input_files : []).length;
  else if (kind === "process_folder") inputCount = 1;
  else inputCount = failed ? 0 : r.institution_count ?? 0;
  const skippedFiles = Array.isArray(r.skipped_files) ? r.skipped_files : [];
  const notes = Array.isArray(r.notes) ? r.notes : [];
  const problemFiles = skippedFiles.map((s) => ({
    file: baseName(s.file),
    category: String(s.reason ?? "").toLowerCase().includes("not a recognised statement format")
      ? "invalid_format"
      : "error",
    reason: firstChars(s.reason, 300),
  }));
  for (const note of notes) {
    if (String(note.message ?? "").toLowerCase().includes("no transactions were extracted")) {
      problemFiles.push({ file: baseName(note.file), category: "zero_tx", reason: firstChars(note.message, 300) });
    }
  }
  const valueOf = (key) => r[key] ?? null;
  return {
    timestamp: new Date().toISOString(),
    kind,
    inputCount,
    ok: !failed && r.ok !== false,
    error: failed ? failure : r.error ?? null,
    touchedMonths: Array.isArray(r.touched_months) ? r.touched_months : [],
    problemFiles,
    skipped: skippedFiles.map((s) => ({ file: baseName(s.file), reason: firstChars(s.reason, 300) })),
    notes: notes.map((n) => ({ file: baseName(n.file), message: firstChars(n.message, 400) })),
    aggregator: isSync
      ? {
          added: valueOf("added"),
          modified: valueOf("modified"),
          removed: valueOf("removed"),
          institution_count: valueOf("institution_count"),
          account_count: valueOf("account_count"),
        }
      : null,
    diagnostics: DIAGNOSTICS,
    appVersion: appVersionLabel(),
    platform: platformText(),
  };
}

function diagnosticsLines(d) {
  if (d.error !== undefined && d.error !== null) {
    return [`  diagnostics: <unavailable: ${d.error}>`];
  }
  const lines = [
    "  diagnostics:",
    `    app_version: ${d.app_version || "?"} (${d.os || "?"} · ${d.arch || "?"})`,
  ];
  const interpreter =
    d.interpreter_resolved_path ||
    (d.interpreter_bin ? `${d.interpreter_bin} (not resolved on PATH)` : "");
  const rows = [
    ["interpreter:", interpreter],
    ["scripts_dir:", d.scripts_dir],
    ["sidecar_dir:", d.sidecar_dir],
    ["bundled_bin:", d.bundled_bin_dir],
    ["pdftotext:", d.pdftotext_resolved_path],
    ["pdftotext_ver:", d.pdftotext_version],
  ];
  for (const [label, value] of rows) {
    if (value) lines.push(`    ${label.padEnd(15)}${value}`);
  }
  return lines;
}

function formatLogEntry(e) {
  const count = e.inputCount;
  const unit = SYNC_KINDS.includes(e.kind) ? "institution" : "input";
  const lines = [
    `[${e.timestamp}] ${e.ok ? "OK" : "ERROR"} — ${e.kind} (${count} ${unit}${count === 1 ? "" : "s"})`,
  ];
  if (e.error) lines.push(`  error: ${e.error}`);
  const months = e.touchedMonths || [];
  if (months.length) lines.push(`  touched_months: ${months.join(", ")}`);
  const a = e.aggregator;
  if (a) {
    const parts = [];
    if (a.added != null) parts.push(`+${a.added} added`);
    if (a.modified != null) parts.push(`${a.modified} modified`);
    if (a.removed != null) parts.push(`${a.removed} removed`);
    if (a.institution_count != null) parts.push(`${a.institution_count} institutions`);
    if (a.account_count != null) parts.push(`${a.account_count} accounts`);
    if (parts.length) lines.push(`  aggregator: ${parts.join(" · ")}`);
  }
  const problems = e.problemFiles || [];
  if (problems.length) {
    lines.push("  problem_files:");
    for (const p of problems) lines.push(`    [${p.category}] ${p.file}: ${p.reason}`);
  }
  const skipped = e.skipped || [];
  if (skipped.length) {
    lines.push("  skipped (raw):");
    for (const s of skipped) lines.push(`    - ${s.file}: ${s.reason}`);
  }
  const notes = e.notes || [];
  if (notes.length) {
    lines.push("  notes (raw):");
    for (const n of notes) lines.push(`    - ${n.file || "(general)"}: ${n.message}`);
  }
  lines.push(`  app: ${e.appVersion || "?"}`);
  lines.push(`  platform: ${e.platform || "?"}`);
  if (e.diagnostics) lines.push(...diagnosticsLines(e.diagnostics));
  return lines.join("\n");
}

function buildExportText(entries) {
  if (!entries.length) return "No processing runs recorded.\n";
  const head = [
    "Ducatly Desktop — processing logs",
    `Generated: ${new Date().toISOString()}`,
    `Entries: ${entries.length} (newest first)`,
    "",
    "NOTE: This file contains only run metadata (file names, counts, errors).",
    "No transaction data, vendor names, or amounts are included.",
    "",
    "=".repeat(72),
  ];
  const body = entries.slice().reverse().map(formatLogEntry).join("\n\n");
  return head.map((line) => line + "\n").join("") + body + "\n";
}

// ---- logs dialog ----

function renderLogs() {
  const list = byId("logs-list");
  const entries = readLogs();
  list.textContent = "";
  if (!entries.length) {
    const empty = document.createElement("div");
    empty.className = "logs-empty";
    empty.textContent = "No runs recorded yet — run Process Files or Process Folder first.";
    list.appendChild(empty);
    return;
  }
  for (const entry of entries.slice().reverse()) {
    const block = document.createElement("pre");
    block.className = `log-entry ${entry.ok ? "log-ok" : "log-error"}`;
    block.textContent = formatLogEntry(entry);
    list.appendChild(block);
  }
}

async function openLogsDialog() {
  await refreshDiagnostics();
  renderLogs();
  openModal("logs-modal");
}

async function saveLogs() {
  try {
    const path = await invokeBackend("save_logs_to_file", {
      content: buildExportText(readLogs()),
      defaultName: LOG_FILE_NAME,
    });
    if (path) showToast(`Saved to ${path}`);
  } catch (e) {
    showToast(`Save failed: ${errorText(e)}`, true);
  }
}

function copyWithTextArea(text) {
  const area = document.createElement("textarea");
  area.value = text;
  area.className = "offscreen-copy";
  document.body.appendChild(area);
  area.select();
  let copied = false;
  try {
    copied = document.execCommand("copy");
  } catch (e) {
    copied = false;
  }
  area.remove();
  return copied;
}

async function copyLogs() {
  const text = buildExportText(readLogs());
  try {
    await navigator.clipboard.writeText(text);
    showToast("Logs copied to clipboard");
    return;
  } catch (e) {
    // No asynchronous clipboard here: fall back to the copy command.
  }
  if (copyWithTextArea(text)) showToast("Logs copied to clipboard");
  else showToast("Clipboard copy failed", true);
}

function mailDraftUrl() {
  const entries = readLogs();
  const newest = entries[entries.length - 1];
  const subject =
    newest && !newest.ok
      ? `Ducatly Desktop bug — ${newest.error || "processing error"}`
      : "Ducatly Desktop — log report";
  const body = [
    "Hi Ducatly support team,",
    "",
    "I hit an issue with Ducatly Desktop. The log file is attached (dkt-logs.txt).",
    "",
    "What I was doing: ",
    "What I expected: ",
    "What happened: ",
    "",
    `App version: ${appVersionLabel() || "?"}`,
    `Platform: ${navigator.platform || "?"}`,
    "",
    "Thanks!",
  ].join("\r\n");
  return (
    `mailto:${SUPPORT_EMAIL}?subject=${encodeURIComponent(subject)}` +
    `&body=${encodeURIComponent(body)}`
  );
}

async function emailLogs() {
  try {
    await invokeBackend("open_external_url", { url: mailDraftUrl() });
    showToast("Opened mail draft — attach dkt-logs.txt before sending");
  } catch (e) {
    showToast(`Could not open mail client: ${errorText(e)}`, true);
  }
}

async function clearLogs() {
  if (!(await window.confirm("Clear all saved logs? This cannot be undone."))) return;
  try {
    localStorage.removeItem(LOGS_KEY);
  } catch (e) {
    // Nothing stored to remove.
  }
  renderLogs();
  showToast("Logs cleared");
}

byId("btn-process-files").addEventListener("click", processFiles);
byId("btn-process-folder").addEventListener("click", processFolder);
byId("btn-logs").addEventListener("click", openLogsDialog);
byId("logs-clear").addEventListener("click", clearLogs);
byId("logs-copy").addEventListener("click", copyLogs);
byId("logs-save").addEventListener("click", saveLogs);
byId("logs-email").addEventListener("click", emailLogs);
byId("logs-close").addEventListener("click", () => closeModal("logs-modal"));
byId("logs-support-link").href = `mailto:${SUPPORT_EMAIL}`;
byId("logs-support-link").textContent = SUPPORT_EMAIL;
if (hasGlobalBridge()) {
  window.__DKT__.event.listen("data_folder_wait", (event) => showFolderWait(event.payload));
}
refreshDiagnostics();
