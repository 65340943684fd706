// Shared harness of the page tests: Debian's Chromium driven by playwright-core, the page loaded
// from page/index.html with a stub bridge (window.lumeno) injected before the page's scripts.
// The stub answers nothing by itself: a test answers each command call explicitly, so every
// intermediate state of the page can be looked at.
import { mkdtempSync } from 'node:fs';
import { rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');
export const pageUrl = pathToFileURL(join(repoRoot, 'page', 'index.html')).href;

export const CHROMIUM = process.env.LUMENO_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser with a fresh profile folder (removed on close). Playwright adds --headless and
// --user-data-dir=<profile> itself.
export async function launchBrowser({ headless = true, viewport = { width: 540, height: 400 } } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'lumeno-page-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless,
    args: CHROMIUM_ARGS,
    viewport,
    timeout: 30000,
  });
  context.setDefaultTimeout(20000);
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      // On Windows a helper process of the browser may still hold a file of the profile for a
      // moment after the close (EBUSY, ENOTEMPTY, EPERM): tried again for up to about 12 s.
      await rm(profile, { recursive: true, force: true, maxRetries: 12, retryDelay: 150 });
    },
  };
}

// Runs in the page before its scripts. `opts.holdListen`: the subscription stays pending until
// the test calls __stub.subscribe(). `opts.dpr`: the device pixel ratio the page sees.
function installStub(opts) {
  const waiting = [];
  const handlers = new Map();  // event name -> the page's handler
  const finishListens = [];
  if (opts.dpr !== undefined) {
    Object.defineProperty(window, 'devicePixelRatio', { get: () => opts.dpr, configurable: true });
  }
  const stub = {
    calls: [],
    drags: 0,
    listens: [],
    answer(cmd, outcome) {
      const i = waiting.findIndex((w) => w.cmd === cmd);
      if (i < 0) return false;
      const w = waiting.splice(i, 1)[0];
      if ('err' in outcome) w.reject(outcome.err);
      else w.resolve(outcome.ok === undefined ? null : outcome.ok);
      return true;
    },
    pending(cmd) {
      return waiting.filter((w) => w.cmd === cmd).length;
    },
    emit(payload, event = 'installer:progress') {
      const handler = handlers.get(event);
      if (handler) handler({ event, payload });
      return handler !== undefined;
    },
    subscribe() {
      for (const finish of finishListens.splice(0)) finish();
    },
  };
  window.__stub = stub;
  window.lumeno = {
    invoke(cmd, args) {
      stub.calls.push({ cmd, args: JSON.parse(JSON.stringify(args === undefined ? null : args)) });
      return new Promise((resolve, reject) => waiting.push({ cmd, resolve, reject }));
    },
    listen(event, h) {
      stub.listens.push(event);
      handlers.set(event, h);
      return new Promise((resolve) => {
        const finish = () => resolve(() => { handlers.delete(event); });
        if (opts.holdListen) finishListens.push(finish);
        else finish();
      });
    },
    startDrag() {
      stub.drags++;
      return Promise.resolve();
    },
  };
  // Like both shells: a primary-button press on a marked element starts a window move.
  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !(e.target instanceof Element)) return;
    if (e.target.closest('[data-lumeno-drag-region]')) window.lumeno.startDrag();
  }, true);
}

// `opts.media`: media features emulated from the start, as page.emulateMedia takes them
// (reducedMotion, forcedColors, ...).
export async function openPage(browser, opts = {}) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.pageErrors = errors;
  if (opts.media) await page.emulateMedia(opts.media);
  await page.addInitScript(installStub, opts);
  await page.goto(pageUrl);
  return page;
}

export async function callsOf(page, cmd) {
  return page.evaluate((c) => window.__stub.calls.filter((x) => x.cmd === c).map((x) => x.args), cmd);
}

export async function allCalls(page) {
  return page.evaluate(() => window.__stub.calls.map((x) => x.cmd));
}

export async function waitForCalls(page, cmd, count) {
  await page.waitForFunction(
    ([c, n]) => window.__stub.calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
}

// Answers the oldest pending call of `cmd` with {ok: value} or {err: message}, then lets the
// page's promise handlers run.
export async function answer(page, cmd, outcome) {
  const done = await page.evaluate(([c, o]) => window.__stub.answer(c, o), [cmd, outcome]);
  if (!done) throw new Error(`no pending ${cmd} call to answer`);
  await settle(page);
}

export async function emit(page, payload, event = 'installer:progress') {
  await page.evaluate(([p, e]) => window.__stub.emit(p, e), [payload, event]);
  await settle(page);
}

// Lets the page's queued promise reactions and timers run (two task turns).
export async function settle(page) {
  await page.evaluate(() => new Promise((r) => setTimeout(() => setTimeout(r, 0), 0)));
}

// Everything the state table talks about, read in one go.
export async function snapshot(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (el) => el.checkVisibility();
    const install = $('install-btn');
    const launch = $('launch-btn');
    return {
      kicker: $('kicker').textContent,
      title: $('title').textContent,
      subtitle: $('subtitle').textContent,
      pill: $('ver-pill').textContent,
      install: shown(install) ? { text: install.textContent, disabled: install.disabled } : 'hidden',
      launch: shown(launch) ? { text: launch.textContent, primary: launch.classList.contains('primary'),
        secondary: launch.classList.contains('secondary') } : 'hidden',
      progress: shown($('progress-wrap')) ? $('progress-text').textContent : 'hidden',
      fill: $('progress-fill').style.width,
      chooser: shown($('location'))
        ? {
          options: Array.from($('known-dirs').options, (o) => [o.text, o.value]),
          value: $('known-dirs').value,
          field: shown($('target-dir')),
          listDisabled: $('known-dirs').disabled,
          fieldDisabled: $('target-dir').disabled,
        }
        : 'hidden',
    };
  });
}

export const INSTALL_INFO = { version: '0.2.10', update: false, restart: false, locations: [], target: null };

// Counts the drawn pixels of the background canvas and hashes where they are and how opaque.
// It runs in the page: page.evaluate(`(${readCanvasPixels})()`).
export const readCanvasPixels = () => {
  const c = document.getElementById('ascii-bg');
  const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  let lit = 0;
  let hash = 0;
  for (let i = 3; i < data.length; i += 4) {
    if (data[i] !== 0) {
      lit++;
      hash = (hash * 31 + data[i] + i) >>> 0;
    }
  }
  return { lit, hash };
};
