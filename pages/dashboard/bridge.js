function invokeBackend(name, args) {
  const internals = window.__DKT_INTERNALS__;
  if (internals && internals.invoke) return internals.invoke(name, args || {});
  const global = window.__DKT__;
  if (global && global.core && global.core.invoke) return global.core.invoke(name, args || {});
  return Promise.reject('Command bridge not available. Open this page from inside the Ducatly app.');
}

invokeBackend('startup_check')
  .then(() => { document.getElementById('status').textContent = 'Ready'; })
  .catch((e) => { document.getElementById('status').textContent = 'Error: ' + e; });
