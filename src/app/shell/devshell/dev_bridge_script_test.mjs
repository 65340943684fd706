// The dev shell's bridge script (dev_bridge_script.h) run in Node against stand-ins for fetch and
// EventSource: an answer that overtakes the events sent before it reaches the page only after
// them, and never waits for ever.
// Usage: node dev_bridge_script_test.mjs <path of dev_bridge_script.h>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const header = readFileSync(process.argv[2], 'utf8');
const script = header.slice(header.indexOf('R"JS(') + 5, header.indexOf(')JS"')).replace('__LUMENO_TOKEN__', '"t"');

// A fresh page: the test answers each fetch and delivers each event itself.
function page() {
  const fetches = [];
  const sources = [];
  class EventSource {
    static CONNECTING = 0;
    static OPEN = 1;
    static CLOSED = 2;
    constructor(url) {
      this.url = url;
      this.readyState = EventSource.CONNECTING;
      this.listeners = {};
      sources.push(this);
    }
    addEventListener(type, f) { (this.listeners[type] ||= []).push(f); }
    open() {
      this.readyState = EventSource.OPEN;
      for (const f of this.listeners.open || []) f({});
    }
    send(type, id, data) {
      for (const f of this.listeners[type] || []) f({ data: JSON.stringify(data), lastEventId: String(id) });
    }
  }
  const global = {
    Promise, Map, Set, Array, Object, String, Number, JSON, setTimeout, clearTimeout, EventSource,
    encodeURIComponent,
    fetch(url, init) {
      return new Promise((resolve) => fetches.push({ url, init, answer(body, events) {
        resolve({ ok: true, status: 200, headers: { get: (n) => (n === 'X-Lumeno-Events' ? String(events) : null) },
          json: () => Promise.resolve(body) });
      } }));
    },
  };
  global.window = global;
  vm.createContext(global);
  vm.runInContext(script, global);
  return { lumeno: global.lumeno, fetches, sources };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const tests = [];
const test = (name, f) => tests.push([name, f]);

async function subscribed(p, seen) {
  const listening = p.lumeno.listen('installer:progress', (e) => seen.push(`event ${e.payload.pct}`));
  p.sources[0].open();
  await listening;
}

test('an answer that overtakes its events reaches the page after them', async () => {
  const p = page();
  const seen = [];
  await subscribed(p, seen);
  const run = p.lumeno.invoke('run_install', { target: '' }).then(
    () => seen.push('answer'), (err) => seen.push(`failed: ${err}`));
  await tick();
  p.fetches[0].answer({ err: 'Загруженный файл не соответствует' }, 2);
  await tick();
  await tick();
  assert.deepEqual(seen, []);
  p.sources[0].send('installer:progress', 1, { pct: 80, text: 'a' });
  await tick();
  assert.deepEqual(seen, ['event 80']);
  p.sources[0].send('installer:progress', 2, { pct: 84, text: 'b' });
  await run;
  assert.deepEqual(seen, ['event 80', 'event 84', 'failed: Загруженный файл не соответствует']);
});

test('an answer whose events are through, or that comes before any subscription, is not held', async () => {
  const p = page();
  const seen = [];
  const early = p.lumeno.invoke('fetch_latest_info', {});
  await tick();
  p.fetches[0].answer({ ok: { version: '0.2.10' } }, 5);
  assert.deepEqual(await early, { version: '0.2.10' });

  await subscribed(p, seen);
  p.sources[0].send('installer:progress', 6, { pct: 1, text: 'a' });
  const later = p.lumeno.invoke('close_setup', {});
  await tick();
  p.fetches[1].answer({ ok: null }, 6);
  assert.equal(await later, null);
  assert.deepEqual(seen, ['event 1']);
});

test('events that never come hold an answer only for a bounded time', async () => {
  const p = page();
  await subscribed(p, []);
  let settled = false;
  const answer = p.lumeno.invoke('launch_installed_app', {}).finally(() => { settled = true; });
  await tick();
  p.fetches[0].answer({ ok: null }, 3);
  await tick();
  await tick();
  assert.equal(settled, false, 'held while its events may still come');
  let timer;
  const bound = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('held for over 10 s')), 10000); });
  assert.equal(await Promise.race([answer, bound]), null);
  clearTimeout(timer);
});

let failed = 0;
for (const [name, f] of tests) {
  try {
    await f();
    console.log(`ok - ${name}`);
  } catch (err) {
    failed++;
    console.log(`not ok - ${name}\n${err.stack}`);
  }
}
process.exit(failed ? 1 : 0);
