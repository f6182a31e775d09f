/*
 * Builds the JavaScript that the shell injects into its own pages, and the script that delivers a
 * long command reply to a page. The bridge script checks the frame chain and embeds the run's
 * token. It then defines window.__DKT_INTERNALS__ (invoke, deliver, settle) and window.__DKT__.
 * The dialog and shell scripts do nothing unless __DKT__ already exists, so they must run after
 * the bridge. A short reply that carries a serial is completed by a handover script calling settle
 * with that serial. It passes the reply either as a JSON literal or as an escaped string for
 * JSON.parse, depending on may_name_proto.
 */
#include "src/shell/page_scripts.hpp"

#include <algorithm>
#include <cstdio>

namespace dkt::shell {

// The token is spliced unescaped into a double-quoted script literal, so it must contain no quote,
// backslash or line break. The __DKT__ check makes a second run do nothing, since both globals are
// defined non-writable and non-configurable. Whichever of the short reply and settle() arrives
// first stores its side, in early or waiting, and the other removes it. listen resolves to an
// unlisten function. deliver loops over a copy of the handlers, so a handler may unlisten during
// delivery, and one that throws is logged without stopping the rest.
std::string bridge_script(const std::string& token) {
  // The token is only written into frames of our own origin, inside the closure, and only
  // where every frame above is of our origin too. A page of ours framed by another site is
  // stopped before any of it loads and left blank: WebKit does not apply frame-ancestors to
  // our scheme.
  return R"JS(
(() => {
  if (window.__DKT__ || location.protocol !== 'dkt:') return;
  try {
    for (let w = window; w !== w.parent; w = w.parent) {
      if (w.parent.location.origin !== location.origin) throw new Error('framed');
    }
  } catch (e) {
    window.stop();
    location.replace('about:blank');
    return;
  }
  const __dktToken = ")JS" +
         token + R"JS(";
  const handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.dkt;
  if (!handler) return;
  // Long replies arrive through settle(), just before the short one that names them; taken
  // without a further promise, so replies settle in the order they came.
  const early = new Map();
  const waiting = new Map();
  const settle = (message) => {
    const reply = 'text' in message ? JSON.parse(message.text) : message.reply;
    const resolve = waiting.get(message.serial);
    if (!resolve) { early.set(message.serial, reply); return; }
    waiting.delete(message.serial);
    resolve(reply);
  };
  const handedOver = (serial) => {
    if (!early.has(serial)) return new Promise((resolve) => waiting.set(serial, resolve));
    const reply = early.get(serial);
    early.delete(serial);
    return reply;
  };
  const unwrap = (reply) => {
    if (reply.ok) return reply.value;
    throw reply.error;
  };
  const invoke = (cmd, args) =>
    handler.postMessage(JSON.stringify({token: __dktToken, cmd: String(cmd),
                                        args: args === undefined ? {} : args}))
      .then((text) => {
        const short = JSON.parse(text);
        const reply = 'serial' in short ? handedOver(short.serial) : short;
        return reply instanceof Promise ? reply.then(unwrap) : unwrap(reply);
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
    value: frozen({invoke, deliver, settle}), writable: false, configurable: false});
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

// alert drops the dialog's promise and swallows its errors, so it returns at once without
// blocking. confirm returns a promise of the answer rather than a boolean.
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

// A single body listener walks up from the click target to the nearest anchor. Only links that
// have target _blank and an href starting with one of the four prefixes are sent to shell.open;
// every other link keeps its default action. Attaching waits for DOMContentLoaded when the script
// runs before the body exists.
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

bool may_name_proto(std::string_view json_text) {
  if (json_text.find("__proto__") != std::string_view::npos) return true;
  // "\u00" followed by the code of one of the letters of "__proto__"
  for (std::size_t at = json_text.find("\\u00"); at != std::string_view::npos;
       at = json_text.find("\\u00", at + 1)) {
    std::string_view code = json_text.substr(at + 4, 2);
    // Codes that contain a hex letter are listed in both cases. Codes made only of digits have one
    // spelling.
    for (std::string_view letter : {"5f", "5F", "70", "72", "6f", "6F", "74"}) {
      if (code == letter) return true;
    }
  }
  return false;
}

namespace {

// Whether the pieces written one after the other may name "__proto__": each piece, and each
// junction with enough bytes on both sides to hold one of the patterns.
bool pieces_may_name_proto(std::initializer_list<std::string_view> pieces) {
  // A pattern of at most 9 bytes split across a junction has at most 8 on either side, so 8 bytes
  // from each side are enough to hold it.
  constexpr std::size_t kSide = 8;  // one less than the longest pattern
  std::string_view previous;
  for (std::string_view piece : pieces) {
    if (may_name_proto(piece)) return true;
    if (!previous.empty() && !piece.empty()) {
      // The junction takes up to the last 8 bytes of the previous piece and the first 8 of this
      // one. For example, "{\"__pro" followed by "to__\":1}" has no match in either piece, but the
      // junction holds "__proto__".
      std::string junction(previous.substr(previous.size() - std::min(previous.size(), kSide)));
      junction += piece.substr(0, kSide);
      if (may_name_proto(junction)) return true;
    }
    // Empty pieces leave previous untouched, so the next junction spans across them.
    if (!piece.empty()) previous = piece;
  }
  return false;
}

}  // namespace

// The pieces joined together must form one JSON value. On the reply path they are spliced into the
// script as an object-literal argument. On the text path they are escaped into a string literal,
// and the bridge reads that string back with JSON.parse.
std::string handover_script(std::uint64_t serial, std::initializer_list<std::string_view> reply) {
  const bool as_text = pieces_may_name_proto(reply);
  std::size_t size = 0;
  for (std::string_view piece : reply) size += piece.size();
  std::string script = "window.__DKT_INTERNALS__.settle({\"serial\":" + std::to_string(serial) +
                       (as_text ? ",\"text\":\"" : ",\"reply\":");
  // This is only a capacity hint. Escaping at most doubles a quote or backslash, and the extra 4
  // covers the closing "});" or "\"});".
  script.reserve(script.size() + size * (as_text ? 2 : 1) + 4);
  if (!as_text) {
    for (std::string_view piece : reply) script += piece;
    script += "});";
    return script;
  }
  for (std::string_view piece : reply) {
    for (char c : piece) {
      if (static_cast<unsigned char>(c) < 0x20) {
        char code[7];
        std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(c));
        script += code;
        continue;
      }
      // Escaping quotes and backslashes makes the literal end only at the closing quote. The
      // string's value is then exactly the original JSON text.
      if (c == '"' || c == '\\') script += '\\';
      script += c;
    }
  }
  script += "\"});";
  return script;
}

}  // namespace dkt::shell
