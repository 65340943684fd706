// The page bridge script (bridge_script.h) run in Node against a stand-in for the runtime's
// window.chrome.webview: what the page's calls post, how answers and events reach the page.
// Usage: node bridge_script_test.mjs <path of bridge_script.h>
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';

const header = readFileSync(process.argv[2], 'utf8');
const script = header.slice(header.indexOf('R"JS(') + 5, header.indexOf(')JS"'));

class Element {
  constructor(dragRegion, parent = null) { this.dragRegion = dragRegion; this.parent = parent; }
  closest(selector) {
    assert.equal(selector, '[data-lumeno-drag-region]');
    for (let e = this; e; e = e.parent) if (e.dragRegion) return e;
    return null;
  }
}

// A fresh page: returns its global object and what it posted.
function page({ top = true, webview = true } = {}) {
  const posted = [];
  const listeners = { message: [] };
  const windowListeners = {};
  const view = {
    postMessage(m) { posted.push(JSON.parse(JSON.stringify(m))); },
    addEventListener(type, f) { listeners[type].push(f); },
  };
  const global = {
    Element, Promise, Map, Set, Array, Object, String, setTimeout, JSON,
    addEventListener(type, f, capture) { (windowListeners[type] ||= []).push({ f, capture }); },
  };
  global.window = global;
  global.top = top ? global : {};
  if (webview) global.chrome = { webview: view };
  vm.createContext(global);
  vm.runInContext(script, global);
  return {
    global,
    posted,
    deliver(data) { for (const f of listeners.message) f({ data }); },
    mousedown(event) { for (const { f } of windowListeners.mousedown || []) f(event); },
    listenerCount: () => listeners.message.length,
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
const tests = [];
const test = (name, f) => tests.push([name, f]);

test('invoke posts a call and settles with the host answer', async () => {
  const p = page();
  const a = p.global.lumeno.invoke('fetch_latest_info', {});
  const b = p.global.lumeno.invoke('run_install', { target: 42 });
  const c = p.global.lumeno.invoke('close_setup');
  assert.deepEqual(p.posted, [
    { id: 1, cmd: 'fetch_latest_info', args: {} },
    { id: 2, cmd: 'run_install', args: { target: 42 } },
    { id: 3, cmd: 'close_setup', args: {} },
  ]);
  p.deliver({ id: 2, err: 'Установка уже идёт' });
  p.deliver({ id: 1, ok: { version: '0.2.10' } });
  p.deliver({ id: 3, ok: null });
  p.deliver({ id: 3, ok: 'again' });  // a second answer changes nothing
  assert.deepEqual(await a, { version: '0.2.10' });
  await assert.rejects(b, (e) => e === 'Установка уже идёт');
  assert.equal(await c, null);
});

test('listen delivers events in order until unlistened', async () => {
  const p = page();
  const seen = [];
  const unlisten = await p.global.lumeno.listen('installer:progress', (e) => seen.push(JSON.parse(JSON.stringify(e))));
  p.deliver({ event: 'installer:progress', payload: { pct: 1, text: 'a' } });
  p.deliver({ event: 'other', payload: {} });
  p.deliver({ event: 'installer:progress', payload: { pct: 2, text: 'b' } });
  unlisten();
  p.deliver({ event: 'installer:progress', payload: { pct: 3, text: 'c' } });
  assert.deepEqual(seen, [
    { event: 'installer:progress', payload: { pct: 1, text: 'a' } },
    { event: 'installer:progress', payload: { pct: 2, text: 'b' } },
  ]);
  await assert.rejects(p.global.lumeno.listen('x', 'not a function'));
});

test('a throwing listener does not stop the others', async () => {
  const p = page();
  const seen = [];
  await p.global.lumeno.listen('e', () => { throw new Error('page bug'); });
  await p.global.lumeno.listen('e', (e) => seen.push(e.payload));
  const uncaught = [];
  const onUncaught = (err) => uncaught.push(err.message);
  process.on('uncaughtException', onUncaught);
  p.deliver({ event: 'e', payload: 5 });
  await tick();
  process.off('uncaughtException', onUncaught);
  assert.deepEqual(seen, [5]);
  assert.deepEqual(uncaught, ['page bug']);
});

test('startDrag and drag regions post the drag request', () => {
  const p = page();
  p.global.lumeno.startDrag();
  const region = new Element(true);
  p.mousedown({ button: 0, target: new Element(false, region) });
  p.mousedown({ button: 2, target: region });             // not the primary button
  p.mousedown({ button: 0, target: new Element(false) }); // outside any region
  assert.deepEqual(p.posted, [{ window: 'drag' }, { window: 'drag' }]);
});

test('the bridge offers exactly invoke, listen and startDrag and cannot be replaced', () => {
  const p = page();
  assert.deepEqual(Object.keys(p.global.lumeno).sort(), ['invoke', 'listen', 'startDrag']);
  assert.ok(Object.isFrozen(p.global.lumeno));
  assert.throws(() => vm.runInContext('"use strict"; window.lumeno = {}', p.global));
  assert.equal(p.listenerCount(), 1);
});

test('child frames and pages outside the runtime get no bridge', () => {
  assert.equal(page({ top: false }).global.lumeno, undefined);
  assert.equal(page({ webview: false }).global.lumeno, undefined);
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
