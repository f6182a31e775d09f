#include "src/shell/page_scripts.hpp"

namespace dkt::shell {

std::string bridge_script(const std::string& token) {
  // The token is only written into frames of our own origin, inside the closure.
  return R"JS(
(() => {
  if (window.__DKT__ || location.protocol !== 'dkt:') return;
  const __dktToken = ")JS" +
         token + R"JS(";
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.dkt;
  if (!handler) return;
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({token: __dktToken, cmd: String(cmd),
                                        args: args === undefined ? {} : args}))
      .then((text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      });
  const listeners = new Map();
  let nextId = 1;
  const listen = (name, handlerFn) => {
    const id = nextId++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handlerFn);
    return Promise.resolve(() => { const l = listeners.get(name); if (l) l.delete(id); });
  };
  const deliver = (name, payload) => {
    const l = listeners.get(name);
    if (!l) return;
    for (const fn of Array.from(l.values())) {
      try { fn({event: name, payload}); } catch (e) { console.error(e); }
    }
  };
  const frozen = (o) => Object.freeze(o);
  Object.defineProperty(window, '__DKT_INTERNALS__', {
    value: frozen({invoke, deliver}), writable: false, configurable: false});
  Object.defineProperty(window, '__DKT__', {
    value: frozen({
      core: frozen({invoke}),
      event: frozen({listen, unlisten: (fn) => fn && fn()}),
      dialog: frozen({
        message: (text) => invoke('plugin:dialog|message', {message: String(text)}),
        confirm: (text) => invoke('plugin:dialog|confirm', {message: String(text)}),
        open: (options) => invoke('plugin:dialog|open', {options: options || {}}),
        save: (options) => invoke('plugin:dialog|save', {options: options || {}}),
      }),
      fs: frozen({}),
      shell: frozen({open: (url) => invoke('plugin:shell|open', {path: String(url)})}),
    }),
    writable: false, configurable: false});
})();
)JS";
}

std::string dialog_facility_script() {
  return R"JS(
(() => {
  if (!window.__DKT__ || location.protocol !== 'dkt:') return;
  const dialog = window.__DKT__.dialog;
  window.alert = (text) => { dialog.message(text === undefined ? '' : String(text)).catch(() => {}); };
  window.confirm = (text) => dialog.confirm(text === undefined ? '' : String(text));
})();
)JS";
}

std::string shell_facility_script() {
  return R"JS(
(() => {
  if (!window.__DKT__ || location.protocol !== 'dkt:') return;
  const allowed = ['http://', 'https://', 'mailto:', 'tel:'];
  const attach = () => {
    document.body.addEventListener('click', (event) => {
      let el = event.target;
      while (el && !(el.tagName && el.tagName.toLowerCase() === 'a')) el = el.parentElement;
      if (!el) return;
      const href = el.href || '';
      if (href && allowed.some((p) => href.startsWith(p)) && el.target === '_blank') {
        event.preventDefault();
        window.__DKT__.shell.open(href).catch(() => {});
      }
    });
  };
  if (document.readyState === 'interactive' || document.readyState === 'complete') attach();
  else document.addEventListener('DOMContentLoaded', attach);
})();
)JS";
}

}  // namespace dkt::shell
