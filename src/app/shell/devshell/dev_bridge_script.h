// The dev shell's window.lumeno: the same three calls as the WebView2 bridge, over fetch
// (commands, drag) and server-sent events (page events). "__LUMENO_TOKEN__" is replaced by the
// token as a JSON string before the script is served.
#pragma once

namespace lumeno::shell::devshell {

inline constexpr char kDevBridgeScript[] = R"JS((() => {
  'use strict';
  const token = __LUMENO_TOKEN__;
  const headers = { 'Content-Type': 'application/json', 'X-Lumeno-Token': token };
  const listeners = new Map();
  let source = null;
  let opened = null;
  function events() {
    if (opened) return opened;
    source = new EventSource('/events?token=' + encodeURIComponent(token));
    opened = new Promise((resolve, reject) => {
      source.addEventListener('open', () => resolve(), { once: true });
      source.addEventListener('error', () => {
        if (source.readyState === EventSource.CLOSED) { opened = null; reject('events unavailable'); }
      });
    });
    return opened;
  }
  function subscribe(name) {
    source.addEventListener(name, (e) => {
      let payload;
      try { payload = JSON.parse(e.data); } catch (_) { return; }
      for (const handler of Array.from(listeners.get(name) || [])) {
        try { handler({ event: name, payload }); }
        catch (err) { setTimeout(() => { throw err; }); }
      }
    });
  }
  const lumeno = Object.freeze({
    invoke(command, args) {
      return fetch('/invoke/' + encodeURIComponent(String(command)), {
        method: 'POST', headers, body: JSON.stringify(args === undefined ? {} : args),
      }).then((r) => (r.ok ? r.json() : Promise.reject('dev shell: HTTP ' + r.status)),
              (err) => Promise.reject(String(err))).then((m) =>
        Object.prototype.hasOwnProperty.call(m, 'err') ? Promise.reject(m.err) : m.ok);
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('handler is not a function');
      return events().then(() => {
        if (!listeners.has(name)) { listeners.set(name, new Set()); subscribe(name); }
        const entry = (e) => handler(e);
        listeners.get(name).add(entry);
        return () => { const set = listeners.get(name); if (set) set.delete(entry); };
      });
    },
    startDrag() {
      return fetch('/window/drag', { method: 'POST', headers, body: '{}' }).then(() => undefined);
    },
  });
  Object.defineProperty(window, 'lumeno', { value: lumeno, writable: false, configurable: false, enumerable: true });
  // The close request of the window (Alt+F4) has no key in a browser tab: tests post
  // /window/close themselves.
})();)JS";

}  // namespace lumeno::shell::devshell
