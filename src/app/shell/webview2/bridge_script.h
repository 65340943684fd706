// The script that defines window.lumeno in the page, run by the runtime before any script of the
// document (AddScriptToExecuteOnDocumentCreated). It offers exactly invoke, listen and startDrag:
//   lumeno.invoke(command, args) -> Promise: resolves with the result, rejects with the message;
//   lumeno.listen(event, handler) -> Promise<unlisten>: handler({event, payload}) per event;
//   lumeno.startDrag(): moves the window while the primary button is down.
// Elements marked with the attribute data-lumeno-drag-region start the move on a primary-button
// press themselves (the same as calling startDrag from their mousedown handler).
// Only the top-level document gets the bridge; child frames (the page has none) get nothing.
#pragma once

namespace lumeno::webview2 {

inline constexpr char kBridgeScript[] = R"JS((() => {
  'use strict';
  if (window !== window.top || !window.chrome || !window.chrome.webview) return;
  const view = window.chrome.webview;
  const post = (message) => view.postMessage(message);
  const pending = new Map();
  const listeners = new Map();
  let nextId = 1;
  view.addEventListener('message', (e) => {
    const m = e.data;
    if (m === null || typeof m !== 'object') return;
    if (typeof m.event === 'string') {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const handler of Array.from(set)) {
        try { handler({ event: m.event, payload: m.payload }); }
        catch (err) { setTimeout(() => { throw err; }); }
      }
      return;
    }
    const call = pending.get(m.id);
    if (!call) return;
    pending.delete(m.id);
    if (Object.prototype.hasOwnProperty.call(m, 'err')) call.reject(m.err);
    else call.resolve(m.ok);
  });
  const lumeno = Object.freeze({
    invoke(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextId++;
        pending.set(id, { resolve, reject });
        try {
          post({ id, cmd: String(command), args: args === undefined ? {} : args });
        } catch (err) {
          pending.delete(id);
          reject(String(err));
        }
      });
    },
    listen(event, handler) {
      const name = String(event);
      if (typeof handler !== 'function') return Promise.reject('handler is not a function');
      if (!listeners.has(name)) listeners.set(name, new Set());
      const entry = (e) => handler(e);
      listeners.get(name).add(entry);
      return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(entry); });
    },
    startDrag() { post({ window: 'drag' }); },
  });
  Object.defineProperty(window, 'lumeno', { value: lumeno, writable: false, configurable: false, enumerable: true });
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest('[data-lumeno-drag-region]')) lumeno.startDrag();
  }, true);
})();)JS";

}  // namespace lumeno::webview2
