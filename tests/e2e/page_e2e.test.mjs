// The real page, served by the dev shell of LumenoSetup-dev.exe under Wine, driven in Chromium,
// installing from the local HTTPS release server: a first installation from the first screen to
// the started application.
//   node tests/e2e/page_e2e.test.mjs [BUILD_DIR]      (BUILD_DIR: build/mingw by default)
// It installs into the build prefix's one per-user folder: it starts from a machine without
// Lumeno and removes what it installed (CTest runs it under the lock of that state).
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../page/harness.mjs';
import {
  buildPaths, invokeDirect, startReleaseServer, startSetup, stopAll, until, within,
} from './lib.mjs';
import { machinePaths, resetMachine } from './machine.mjs';

const paths = buildPaths(process.argv[2]);
const INSTALLED = ['lumeno.exe', 'uninstall.exe', 'resources/nebula/nebula-cert.exe',
  'resources/nebula/nebula.exe', 'resources/nebula/lumeno-lan-svc.exe', 'resources/nebula/wintun.dll'];

let browser;
let m;
const scratch = mkdtempSync(join(tmpdir(), 'lumeno-e2e-'));
after(async () => {
  await browser?.close();
  stopAll();
  if (m) resetMachine(paths, m);
  rmSync(scratch, { recursive: true, force: true });
});

async function pageState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      pill: $('ver-pill').textContent,
      subtitle: $('subtitle').textContent,
      install: $('install-btn').checkVisibility() ? [$('install-btn').textContent, $('install-btn').disabled] : null,
      launch: $('launch-btn').checkVisibility(),
      progress: $('progress-wrap').checkVisibility() ? $('progress-text').textContent : null,
      fill: $('progress-fill').style.width,
    };
  });
}

test('first installation through the page', { timeout: 240000 }, async () => {
  m = machinePaths(paths);
  resetMachine(paths, m);
  const server = await startReleaseServer(paths);
  const record = join(scratch, 'lumeno-started.txt');
  const setup = await startSetup(paths, {
    env: { LUMENO_DEV_RELEASE_BASE_URL: server.url, LUMENO_STUB_RECORD: 'Z:' + record.replaceAll('/', '\\') },
  });
  browser = await launchBrowser();
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(setup.url);
  // The page's texts as they change, for the record of the run.
  await page.evaluate(() => {
    window.__texts = [];
    new MutationObserver(() => window.__texts.push(document.getElementById('progress-text').textContent))
      .observe(document.getElementById('progress-text'), { childList: true, characterData: true, subtree: true });
  });

  // What the page shows after its fetch must be what the command answers.
  const info = await invokeDirect(setup, 'fetch_latest_info');
  await page.waitForFunction(() => !document.getElementById('install-btn').disabled);
  assert.deepEqual(info, { ok: { version: '0.2.10', update: false, restart: false, locations: [], target: null } });
  assert.deepEqual(await pageState(page), {
    pill: 'v0.2.10',
    subtitle: 'Лёгкий клиент для общения и игр: P2P + Nebula LAN, игровой оверлей, изоляция звука игры.',
    install: ['Установить Lumeno', false], launch: false, progress: null, fill: '0%',
  });
  await page.click('#install-btn');
  await page.waitForFunction(() => document.getElementById('launch-btn').checkVisibility() ||
    document.getElementById('install-btn').textContent === 'Повторить', null, { timeout: 180000 });
  const texts = await page.evaluate(() => window.__texts);
  assert.deepEqual(await pageState(page), {
    pill: 'v0.2.10', subtitle: 'Lumeno установлен и готов к запуску.', install: null, launch: true,
    progress: 'Готово · v0.2.10', fill: '100%',
  }, `texts: ${texts.join(' | ')}`);
  assert.equal(texts[0], 'Подготовка…');
  for (const step of ['Подготовка загрузки…', 'Проверка пакета…', 'Установка файлов Lumeno…']) {
    assert.ok(texts.includes(step), `"${step}" was shown; texts: ${texts.join(' | ')}`);
  }
  for (const file of INSTALLED) assert.ok(existsSync(join(m.userFolder, file)), `${file} installed`);

  // Launch: the stub lumeno.exe records its start, the setup program ends with 0.
  await page.click('#launch-btn');
  assert.equal(await within(setup.exited, 60000, 'exit after the launch'), 0);
  // The stub creates its record and then writes it: wait for the whole record, not the name.
  await until(() => existsSync(record) && /\ncwd=[^\n]*\n/.test(readFileSync(record, 'utf8')), 30000,
    'the started lumeno.exe');
  const started = readFileSync(record, 'utf8');
  assert.match(started, /^role=lumeno\.exe\ncwd=C:\\users\\[^\\]+\\AppData\\Local\\Lumeno\n/i);
  assert.deepEqual(errors, []);
});
