// The dev shell's window.lumeno: the same three calls as the WebView2 bridge, over fetch
// (commands, drag) and server-sent events (page events). "__LUMENO_TOKEN__" is replaced by the
// token as a JSON string before the script is served.
// Events and answers travel on separate connections here, so an answer could overtake the
// events sent before it (a run's last progress would then overwrite its failure message). Each
// event carries its number as id, each answer the number of events sent before it
// (X-Lumeno-Events); once subscribed, the bridge holds an answer until it has passed those
// events to the page, at most kOrderWaitMs, as the window's one ordered channel does.
#pragma once

namespace lumeno::shell::devshell {

inline constexpr char kDevBridgeScript[] = R"JS((() => {
  'use strict';
  const token = __LUMENO_TOKEN__;
  const headers = { 'Content-Type': 'application/json', 'X-Lumeno-Token': token };
  const listeners = new Map();
  const kOrderWaitMs = 2000;
  let source = null;
  let opened = null;
  let seen = 0;          // id of the last event passed to the page
  let waiting = [];      // answers held until their events are through: { upTo, release }
  function passed(id) {
    if (id > seen) seen = id;
    const due = waiting.filter((w) => w.upTo <= seen);
    waiting = waiting.filter((w) => w.upTo > seen);
    for (const w of due) w.release();
  }
  function afterEvents(upTo, value) {
    if (!source || source.readyState === EventSource.CLOSED || !(upTo > seen)) return Promise.resolve(value);
    return new Promise((resolve) => {
      const entry = { upTo, release: () => { clearTimeout(timer); resolve(value); } };
      const timer = setTimeout(() => { waiting = waiting.filter((w) => w !== entry); resolve(value); }, kOrderWaitMs);
      waiting.push(entry);
    });
  }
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
      try { payload = JSON.parse(e.data); } catch (_) { passed(Number(e.lastEventId) || 0); return; }
      for (const handler of Array.from(listeners.get(name) || [])) {
        try { handler({ event: name, payload }); }
        catch (err) { setTimeout(() => { throw err; }); }
      }
      passed(Number(e.lastEventId) || 0);
    });
  }
  const lumeno = Object.freeze({
    invoke(command, args) {
      return fetch('/invoke/' + encodeURIComponent(String(command)), {
        method: 'POST', headers, body: JSON.stringify(args === undefined ? {} : args),
      }).then((r) => (r.ok ? r.json().then((m) => afterEvents(Number(r.headers.get('X-Lumeno-Events')), m))
                           : Promise.reject('dev shell: HTTP ' + r.status)),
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
