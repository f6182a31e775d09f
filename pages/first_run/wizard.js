// First-run wizard: a welcome step, then a data-folder step that stores the chosen folder
// with set_data_folder and opens the dashboard.

const OUTSIDE_APP = "This page must be opened from the Ducatly app.";

let pickedFolder = "";

function wizardInvoke(name, args) {
  const internals = window.__DKT_INTERNALS__;
  if (internals && typeof internals.invoke === "function") return internals.invoke(name, args || {});
  const dkt = window.__DKT__;
  if (dkt && dkt.core && typeof dkt.core.invoke === "function") return dkt.core.invoke(name, args || {});
  return Promise.reject(OUTSIDE_APP);
}

function globalInvoke(name, args) {
  const dkt = window.__DKT__;
  if (dkt && dkt.core && typeof dkt.core.invoke === "function") return dkt.core.invoke(name, args || {});
  return Promise.reject(OUTSIDE_APP);
}

function failureText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

const byId = (id) => document.getElementById(id);

function showWizardStep(n) {
  byId("step-1").hidden = n !== 1;
  byId("step-2").hidden = n !== 2;
}

function showWizardError(text) {
  const box = byId("wizard-error");
  box.textContent = text;
  box.hidden = !text;
}

function selectFolder(folder) {
  pickedFolder = folder;
  byId("selected-path").textContent = folder;
  byId("selected").hidden = false;
  byId("use-folder").disabled = false;
}

async function detectExisting() {
  try {
    const found = await wizardInvoke("detect_existing_data_folder", {});
    if (!found) return;
    byId("existing-path").textContent = found;
    const adopt = byId("adopt-existing");
    adopt.hidden = false;
    adopt.addEventListener("click", () => selectFolder(found));
  } catch (e) {
    // No earlier folder to offer.
  }
}

async function pickNewFolder() {
  try {
    const folder = await globalInvoke("pick_folder", {});
    if (folder) {
      showWizardError("");
      selectFolder(folder);
    }
  } catch (e) {
    showWizardError(failureText(e));
  }
}

async function useFolder() {
  if (!pickedFolder) return;
  const button = byId("use-folder");
  button.disabled = true;
  button.textContent = "Setting up…";
  try {
    await wizardInvoke("set_data_folder", { folder: pickedFolder });
    window.location.replace("index.html");
  } catch (e) {
    showWizardError(failureText(e));
    button.disabled = false;
    button.textContent = "Use this folder →";
  }
}

byId("get-started").addEventListener("click", () => showWizardStep(2));
byId("back").addEventListener("click", () => showWizardStep(1));
byId("pick-folder").addEventListener("click", pickNewFolder);
byId("use-folder").addEventListener("click", useFolder);
showWizardStep(1);
detectExisting();
