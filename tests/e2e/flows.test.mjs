// The whole program, driven through its real page in Chromium: LumenoSetup-dev.exe under Wine
// with its dev shell, the native commands, and the local HTTPS release server. Each case starts
// from a known machine (installed folders, uninstall keys, shortcuts), runs the program the way
// a user or the installed application would start it, and checks what the page showed and what
// the run left on disk, in the registry and in the shortcuts; then it cleans up.
//   node tests/e2e/flows.test.mjs [BUILD_DIR]      (BUILD_DIR: build/mingw by default)
// The cases write the one per-user installation of the build's Wine prefix, so CTest runs this
// file under the resource lock of that state.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser } from '../page/harness.mjs';
import {
  buildPaths, invokeDirect, repoRoot, requestClose, startReleaseServer, startSetup, stopAll, stopOne,
  until, within,
} from './lib.mjs';
import {
  MACHINE_KEY, USER_KEY, linkTarget, listFiles, machinePaths, packageFiles, readKey, readLink,
  resetMachine, sameFolder, seedInstallation, seedMachineKey, seedUserKey, sha256, unixPath, userRegistration,
  windowsPath,
} from './machine.mjs';

const paths = buildPaths(process.argv[2]);
const VERSION = '0.2.10';
const PORTABLE = `Lumeno_${VERSION}_portable.zip`;
const SYSTEM = `Lumeno_${VERSION}_x64-system.exe`;
const DONE = `Готово · v${VERSION}`;
const PORTABLE_STEPS = ['Подготовка…', 'Подготовка загрузки…', 'Проверка пакета…', 'Установка файлов Lumeno…', DONE];
const SYSTEM_STEPS = ['Подготовка…', 'Подготовка загрузки…', 'Проверка пакета…',
  'Обновление системной установки и службы LAN…', DONE];
const INSTALLED = Object.keys(packageFiles(paths));

const scratch = mkdtempSync(join(tmpdir(), 'lumeno-flows-'));
const served = join(scratch, 'releases');
let m;
let server;
let browser;
let current = null;  // { setup, page } of the running case, stopped after it

before(async () => {
  m = machinePaths(paths);
  mkdirSync(served);
  for (const name of [PORTABLE, SYSTEM]) copyFileSync(join(paths.release, name), join(served, name));
  server = await startReleaseServer(paths, { root: served, lifetime: 600 });
  browser = await launchBrowser();
});

afterEach(async () => {
  await current?.page?.close().catch(() => {});
  if (current?.setup) stopOne(current.setup.child);
  current = null;
  resetMachine(paths, m);
});

after(async () => {
  await browser?.close();
  stopAll();
  rmSync(scratch, { recursive: true, force: true });
});

// ---- running the program and its page ----------------------------------------------------------

let records = 0;
async function run({ args = [], baseUrl = server.url, env = {} } = {}) {
  const record = join(scratch, `started-${++records}.txt`);
  const setup = await startSetup(paths, {
    args,
    env: { LUMENO_DEV_RELEASE_BASE_URL: baseUrl, LUMENO_STUB_RECORD: windowsPath(record), ...env },
  });
  current = { setup };
  const page = await browser.context.newPage();
  current.page = page;
  const seen = { errors: [], invoked: [] };
  page.on('pageerror', (e) => seen.errors.push(String(e)));
  page.on('request', (r) => {
    const at = r.url().indexOf('/invoke/');
    if (at >= 0) seen.invoked.push({ command: r.url().slice(at + 8), args: JSON.parse(r.postData() || '{}') });
  });
  // Every text the progress line and the description show, in order, from the page's start. An
  // empty one is the parser's moment between making the element and giving it its text (the
  // observer may run in between), never a text the page shows.
  await page.addInitScript(() => {
    window.__texts = [];
    window.__subtitles = [];
    const last = {};
    new MutationObserver(() => {
      for (const [id, list] of [['progress-text', window.__texts], ['subtitle', window.__subtitles]]) {
        const el = document.getElementById(id);
        if (el && el.textContent !== '' && el.textContent !== last[id]) {
          last[id] = el.textContent;
          list.push(el.textContent);
        }
      }
    }).observe(document, { childList: true, characterData: true, subtree: true });
  });
  await page.goto(setup.url);
  return { setup, page, record, seen };
}

async function pageState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shown = (id) => $(id).checkVisibility();
    return {
      kicker: $('kicker').textContent,
      title: $('title').textContent,
      subtitle: $('subtitle').textContent,
      pill: $('ver-pill').textContent,
      install: shown('install-btn') ? [$('install-btn').textContent, $('install-btn').disabled ? 'disabled' : 'enabled'] : null,
      launch: shown('launch-btn') ? $('launch-btn').className : null,
      chooser: shown('location') ? {
        options: Array.from($('known-dirs').options).map((o) => [o.textContent, o.value]),
        value: $('known-dirs').value,
        disabled: $('known-dirs').disabled,
        other: shown('target-dir') ? $('target-dir').value : null,
      } : null,
      progress: shown('progress-wrap') ? $('progress-text').textContent : null,
      fill: $('progress-fill').style.width,
    };
  });
}

const texts = (page) => page.evaluate(() => ({ progress: window.__texts, subtitles: window.__subtitles }));

// Waits until the run the page started has ended: done (launch button) or failed ("Повторить").
async function runEnded(page, what) {
  await page.waitForFunction(() => document.getElementById('launch-btn').checkVisibility() ||
    (document.getElementById('install-btn').textContent === 'Повторить' &&
     !document.getElementById('install-btn').disabled), null, { timeout: 90000 })
    .catch(async (err) => {
      throw new Error(`${what}: ${err.message}; page: ${JSON.stringify(await pageState(page))}; ` +
        `texts: ${JSON.stringify(await texts(page))}`);
    });
}

// `steps` appear in this order among the progress texts (download texts may come in between),
// the first text is the page's own "Подготовка…" and the last is the run's final text; between
// the last run's start of the download and its check only download texts appear.
async function assertSteps(page, steps) {
  const { progress } = await texts(page);
  let at = 0;
  for (const step of steps) {
    const found = progress.indexOf(step, at);
    assert.ok(found >= 0, `"${step}" shown after the earlier steps; texts: ${progress.join(' | ')}`);
    at = found + 1;
  }
  assert.equal(progress[0], steps[0]);
  assert.equal(progress.at(-1), steps.at(-1));
  const check = progress.lastIndexOf('Проверка пакета…');
  for (const t of progress.slice(progress.lastIndexOf('Подготовка загрузки…', check) + 1, check)) {
    assert.match(t, /^Загрузка /, `only download texts between the start and the check; texts: ${progress.join(' | ')}`);
  }
}

async function exitCode(setup, what) {
  return within(setup.exited, 60000, what);
}

// The records the stub programs appended, split into one object per start.
async function started(record, count) {
  await until(() => existsSync(record) && readFileSync(record, 'utf8').split('role=').length - 1 >= count,
    30000, `${count} start record(s) in ${record}`);
  return readFileSync(record, 'utf8').split(/(?=^role=)/m).map((block) => Object.fromEntries(
    block.trim().split('\n').map((line) => [line.slice(0, line.indexOf('=')), line.slice(line.indexOf('=') + 1)])));
}

// ---- what a run leaves ---------------------------------------------------------------------------

// `folder` holds the package's six files, byte for byte, and besides them exactly `others`.
function assertInstalled(folder, others = []) {
  assert.deepEqual(listFiles(folder), [...INSTALLED, ...others].sort(), `files in ${folder}`);
  for (const [name, source] of Object.entries(packageFiles(paths))) {
    assert.equal(sha256(join(folder, name)), sha256(source), `${name} in ${folder} is the package's`);
  }
}

// `folder` is exactly as seedInstallation left it (an update did not touch it).
function assertUntouched(folder, { runnable = false } = {}) {
  assert.deepEqual(listFiles(folder), ['lumeno.exe', 'uninstall.exe', 'user-notes.txt']);
  for (const name of ['lumeno.exe', 'uninstall.exe']) {
    if (runnable) assert.equal(sha256(join(folder, name)), sha256(packageFiles(paths)[name]));
    else assert.equal(readFileSync(join(folder, name), 'utf8'), `old ${name} 0.2.9\n`);
  }
  assert.equal(readFileSync(join(folder, 'user-notes.txt'), 'utf8'), 'mine\n');
}

function assertNoShortcuts() {
  assert.equal(existsSync(m.desktopLink), false, 'no Desktop shortcut');
  assert.equal(existsSync(m.groupFolder), false, 'no Start-menu group');
}

const seededUserKey = () => ({
  DisplayName: 'Lumeno (для текущего пользователя)', DisplayVersion: '0.2.9', Publisher: 'Lumeno',
  InstallLocation: m.winUserFolder, Foreign: 'kept',
});

// ---- the cases -----------------------------------------------------------------------------------

test('update with a known target: starts by itself, updates the named per-user folder only',
  { timeout: 150000 }, async () => {
    resetMachine(paths, m);
    seedInstallation(paths, m.userFolder);
    seedUserKey(paths, m);
    seedInstallation(paths, m.machineFolder, { runnable: true });
    seedMachineKey(paths, m);

    const { setup, page, record, seen } = await run({ args: ['/update', `/LUMENO-EXE=${m.winUserFolder}\\lumeno.exe`] });
    assert.deepEqual(await invokeDirect(setup, 'fetch_latest_info'), { ok: {
      version: VERSION, update: true, restart: false, locations: [m.winUserFolder, m.winMachineFolder],
      target: m.winUserFolder,
    } });
    await runEnded(page, 'the automatic update');
    assert.deepEqual(await pageState(page), {
      kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: 'Lumeno обновлён и готов к запуску.',
      pill: `v${VERSION}`, install: null, launch: 'primary', chooser: null, progress: DONE, fill: '100%',
    });
    await assertSteps(page, PORTABLE_STEPS);
    assert.deepEqual((await texts(page)).subtitles.slice(-2), [`Устанавливаем v${VERSION}.`, 'Lumeno обновлён и готов к запуску.']);
    assert.deepEqual(seen.invoked.filter((c) => c.command === 'run_install').map((c) => c.args), [{ target: m.winUserFolder }]);

    assertInstalled(m.userFolder, ['user-notes.txt']);
    assert.deepEqual(readKey(paths, USER_KEY), { ...userRegistration(m.winUserFolder, VERSION), Foreign: 'kept' });
    assertNoShortcuts();
    assertUntouched(m.machineFolder, { runnable: true });
    assert.equal(readKey(paths, MACHINE_KEY).DisplayVersion, '0.2.9');

    await page.click('#launch-btn');
    assert.equal(await exitCode(setup, 'exit after the launch'), 0);
    assert.deepEqual(await started(record, 1), [{
      role: 'lumeno.exe', cwd: m.winUserFolder, cmdline: `"${m.winUserFolder}\\lumeno.exe"`,
    }]);
    assert.deepEqual(seen.errors, []);
  });

test('update with the chooser: a known folder picked from the list', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  seedInstallation(paths, m.userFolder);
  seedUserKey(paths, m);
  seedInstallation(paths, m.machineFolder, { runnable: true });
  seedMachineKey(paths, m);

  const { setup, page, record, seen } = await run({ args: ['/update'] });
  await page.waitForFunction(() => document.getElementById('location').checkVisibility(), null, { timeout: 60000 });
  const choose = {
    kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: 'Выберите копию Lumeno, которую нужно обновить.',
    pill: `v${VERSION}`, install: ['Обновить Lumeno', 'enabled'], launch: null,
    chooser: {
      options: [['Выберите папку…', ''], [m.winUserFolder, m.winUserFolder], [m.winMachineFolder, m.winMachineFolder],
        ['Другая папка…', ':other']],
      value: '', disabled: false, other: null,
    },
    progress: null, fill: '0%',
  };
  assert.deepEqual(await pageState(page), choose);

  // The placeholder: the click only moves the focus to the list.
  await page.click('#install-btn');
  await page.waitForFunction(() => document.activeElement?.id === 'known-dirs');
  assert.deepEqual(await pageState(page), choose);

  await page.selectOption('#known-dirs', m.winUserFolder);
  await page.click('#install-btn');
  await runEnded(page, 'the update of the chosen folder');
  assert.deepEqual(await pageState(page), {
    ...choose, subtitle: 'Lumeno обновлён и готов к запуску.', install: null, launch: 'primary', chooser: null,
    progress: DONE, fill: '100%',
  });
  await assertSteps(page, PORTABLE_STEPS);
  assert.deepEqual(seen.invoked.map((c) => c.command), ['fetch_latest_info', 'run_install']);
  assert.deepEqual(seen.invoked[1].args, { target: m.winUserFolder });

  assertInstalled(m.userFolder, ['user-notes.txt']);
  assert.deepEqual(readKey(paths, USER_KEY), { ...userRegistration(m.winUserFolder, VERSION), Foreign: 'kept' });
  assertNoShortcuts();
  assertUntouched(m.machineFolder, { runnable: true });
  assert.equal(readKey(paths, MACHINE_KEY).DisplayVersion, '0.2.9');

  // After the run the page's close button ends the program; nothing was started.
  await page.click('.close');
  assert.equal(await exitCode(setup, 'exit after the close button'), 0);
  assert.equal(existsSync(record), false, 'no program was started');
  assert.deepEqual(seen.errors, []);
});

test('update with the chooser: another folder typed in, a wrong one first', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  seedInstallation(paths, m.userFolder);
  seedUserKey(paths, m);
  seedInstallation(paths, m.machineFolder, { runnable: true });
  seedMachineKey(paths, m);
  const portable = join(scratch, 'Portable Lumeno');
  const empty = join(scratch, 'Not Lumeno');
  rmSync(portable, { recursive: true, force: true });
  seedInstallation(paths, portable);
  mkdirSync(empty, { recursive: true });

  const { setup, page, record, seen } = await run({ args: ['/update'] });
  await page.waitForFunction(() => document.getElementById('location').checkVisibility(), null, { timeout: 60000 });
  await page.selectOption('#known-dirs', ':other');
  await page.waitForFunction(() => document.getElementById('target-dir').checkVisibility());
  // An empty field: the click only moves the focus to it.
  await page.click('#install-btn');
  await page.waitForFunction(() => document.activeElement?.id === 'target-dir');

  await page.fill('#target-dir', windowsPath(empty));
  await page.click('#install-btn');
  await runEnded(page, 'the update of a folder without Lumeno');
  assert.deepEqual(await pageState(page), {
    kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: 'Выберите копию Lumeno, которую нужно обновить.',
    pill: `v${VERSION}`, install: ['Повторить', 'enabled'], launch: null,
    chooser: {
      options: [['Выберите папку…', ''], [m.winUserFolder, m.winUserFolder], [m.winMachineFolder, m.winMachineFolder],
        ['Другая папка…', ':other']],
      value: ':other', disabled: false, other: windowsPath(empty),
    },
    progress: 'В выбранной папке нет установленного lumeno.exe', fill: '0%',
  });
  assert.equal(existsSync(join(empty, 'lumeno.exe')), false);

  // Surrounding spaces are not part of the path.
  await page.fill('#target-dir', `  ${windowsPath(portable)}  `);
  await page.click('#install-btn');
  await runEnded(page, 'the update of the typed folder');
  const done = await pageState(page);
  assert.equal(done.subtitle, 'Lumeno обновлён и готов к запуску.');
  assert.equal(done.progress, DONE);
  assert.equal(done.launch, 'primary');
  assert.equal(done.chooser, null);
  assert.equal(done.install, null);
  assert.deepEqual(seen.invoked.filter((c) => c.command === 'run_install').map((c) => c.args),
    [{ target: windowsPath(empty) }, { target: windowsPath(portable) }]);

  // A portable copy elsewhere: its files only; the per-user installation and the registrations
  // stay as they were, no shortcut appears.
  assertInstalled(portable, ['user-notes.txt']);
  assertUntouched(m.userFolder);
  assert.deepEqual(readKey(paths, USER_KEY), seededUserKey());
  assertNoShortcuts();
  assertUntouched(m.machineFolder, { runnable: true });
  assert.equal(readKey(paths, MACHINE_KEY).DisplayVersion, '0.2.9');

  // After the run the window's close request is accepted.
  assert.equal(await requestClose(setup), true);
  assert.equal(await exitCode(setup, 'exit after the close request'), 0);
  assert.equal(existsSync(record), false, 'no program was started');
  assert.deepEqual(seen.errors, []);
});

test('update of the machine-wide installation through its installer', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  seedInstallation(paths, m.machineFolder, { runnable: true });
  seedMachineKey(paths, m);

  const { setup, page, record, seen } = await run({ args: ['/update'] });
  assert.deepEqual(await invokeDirect(setup, 'fetch_latest_info'), { ok: {
    version: VERSION, update: true, restart: false, locations: [m.winMachineFolder], target: m.winMachineFolder,
  } });
  await runEnded(page, 'the machine-wide update');
  assert.deepEqual(await pageState(page), {
    kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: 'Lumeno обновлён и готов к запуску.',
    pill: `v${VERSION}`, install: null, launch: 'primary', chooser: null, progress: DONE, fill: '100%',
  });
  await assertSteps(page, SYSTEM_STEPS);
  assert.ok(!(await texts(page)).progress.includes('Установка файлов Lumeno…'));

  // The downloaded installer ran silently from its own maintenance folder, which is gone now.
  const [installer] = await started(record, 1);
  assert.equal(installer.role, 'system');
  // Its folder lies in the temporary folder of the user the program ran as (%TEMP%: Wine's
  // C:\users\NAME\Temp here; on Windows the test machine's, which may be named by its short
  // form C:\Users\RUNNER~1\...: compared by real path).
  const [, parent, name] = /^(.+)\\(Lumeno-maintenance-[A-Za-z0-9]{6})\\Lumeno-system\.exe$/i.exec(installer.exe) ?? [];
  assert.ok(name, `installer path ${installer.exe}`);
  assert.ok(sameFolder(unixPath(m, parent), unixPath(m, m.winTemp)),
    `the installer ${installer.exe} ran in the temporary folder ${m.winTemp}`);
  assert.match(installer.cmdline, / \/S \/UPDATE$/);
  assert.equal(existsSync(unixPath(m, `${parent}\\${name}`)), false, 'the maintenance folder is removed');
  // It was the release's system package.
  assert.equal(sha256(join(served, SYSTEM)), sha256(join(paths.release, SYSTEM)));

  // The installer's record now says 0.2.10 for the same folder; the files are the installer's
  // business (the setup program did not touch them); nothing per-user appeared.
  assert.deepEqual(readKey(paths, MACHINE_KEY), { InstallLocation: `"${m.winMachineFolder}"`, DisplayVersion: VERSION });
  assertUntouched(m.machineFolder, { runnable: true });
  assert.equal(existsSync(m.userFolder), false);
  assert.equal(readKey(paths, USER_KEY), null);
  assertNoShortcuts();

  // Launching starts the machine-wide lumeno.exe in its folder.
  await page.click('#launch-btn');
  assert.equal(await exitCode(setup, 'exit after the launch'), 0);
  const [, app] = await started(record, 2);
  assert.deepEqual(app, { role: 'lumeno.exe', cwd: m.winMachineFolder, cmdline: `"${m.winMachineFolder}\\lumeno.exe"` });
  assert.deepEqual(seen.errors, []);
});

test('a machine-wide update whose installer fails is shown, retried and changes nothing', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  seedInstallation(paths, m.machineFolder, { runnable: true });
  seedMachineKey(paths, m);

  const { setup, page, record, seen } = await run({
    args: ['/update'], env: { LUMENO_STUB_SYSTEM_MODE: 'fail', LUMENO_STUB_SYSTEM_EXIT: '3221225477' },
  });
  await runEnded(page, 'the failing machine-wide update');
  const failed = {
    kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: `Устанавливаем v${VERSION}.`,
    pill: `v${VERSION}`, install: ['Повторить', 'enabled'], launch: null, chooser: null,
    progress: 'Обновление не завершено (код 3221225477)', fill: '90%',
  };
  assert.deepEqual(await pageState(page), failed);
  // The retry is a whole new run: downloaded, checked and started again.
  await page.click('#install-btn');
  await runEnded(page, 'the retried machine-wide update');
  assert.deepEqual(await pageState(page), failed);
  const { progress } = await texts(page);
  assert.equal(progress.filter((t) => t === 'Обновление системной установки и службы LAN…').length, 2);
  assert.deepEqual(seen.invoked.map((c) => c.command), ['fetch_latest_info', 'run_install', 'run_install']);

  const runs = await started(record, 2);
  assert.deepEqual(runs.map((r) => r.role), ['system', 'system']);
  for (const r of runs) {
    const folder = /^(.*)\\Lumeno-system\.exe$/.exec(r.exe)[1];
    assert.equal(existsSync(unixPath(m, folder)), false, `${folder} is removed`);
  }
  assert.deepEqual(readKey(paths, MACHINE_KEY), { InstallLocation: `"${m.winMachineFolder}"`, DisplayVersion: '0.2.9' });
  assertUntouched(m.machineFolder, { runnable: true });
  assert.equal(readKey(paths, USER_KEY), null);
  assertNoShortcuts();

  assert.equal(await requestClose(setup), true);
  assert.equal(await exitCode(setup, 'exit after the close request'), 0);
  assert.deepEqual(seen.errors, []);
});

test('update mode with nothing installed asks for another folder at once', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  const { setup, page, seen } = await run({ args: ['/update'] });
  await page.waitForFunction(() => document.getElementById('location').checkVisibility(), null, { timeout: 60000 });
  assert.deepEqual(await pageState(page), {
    kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: 'Выберите копию Lumeno, которую нужно обновить.',
    pill: `v${VERSION}`, install: ['Обновить Lumeno', 'enabled'], launch: null,
    chooser: { options: [['Выберите папку…', ''], ['Другая папка…', ':other']], value: ':other', disabled: false, other: '' },
    progress: null, fill: '0%',
  });
  await page.click('.close');
  assert.equal(await exitCode(setup, 'exit after the close button'), 0);
  assert.deepEqual(seen.invoked.map((c) => c.command), ['fetch_latest_info', 'close_setup']);
  assert.equal(existsSync(m.userFolder), false);
  assert.deepEqual(seen.errors, []);
});

test('restart mode: the page starts Lumeno by itself after the update and setup ends with 0',
  { timeout: 150000 }, async () => {
    resetMachine(paths, m);
    // A crashed earlier run left its folder lock behind: it does not block this run, and goes at
    // its end as a lock made new does (a plain file of one name; a link, a folder or a second name
    // of another file would be refused and kept).
    seedInstallation(paths, m.userFolder, { staleLock: true });
    seedUserKey(paths, m);

    const { setup, page, record, seen } = await run({ args: ['/update', '/r'] });
    assert.equal(await exitCode(setup, 'exit after the automatic launch'), 0);
    assert.deepEqual(await started(record, 1), [{
      role: 'lumeno.exe', cwd: m.winUserFolder, cmdline: `"${m.winUserFolder}\\lumeno.exe"`,
    }]);
    assert.deepEqual(seen.invoked.map((c) => c.command), ['fetch_latest_info', 'run_install', 'launch_installed_app']);
    assert.deepEqual(seen.invoked[1].args, { target: m.winUserFolder });
    await assertSteps(page, PORTABLE_STEPS);

    assertInstalled(m.userFolder, ['user-notes.txt']);
    assert.deepEqual(readKey(paths, USER_KEY), { ...userRegistration(m.winUserFolder, VERSION), Foreign: 'kept' });
    assertNoShortcuts();
    assert.deepEqual(seen.errors, []);
  });

test('first installation: a failed download, then a retry from the page that succeeds', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  unlinkSync(join(served, PORTABLE));
  try {
    const { setup, page, record, seen } = await run();
    await page.waitForFunction(() => !document.getElementById('install-btn').disabled, null, { timeout: 60000 });
    await page.click('#install-btn');
    await runEnded(page, 'the run without a package on the server');
    const first = {
      kicker: '// lumeno setup', title: 'Lumeno',
      subtitle: 'Лёгкий клиент для общения и игр: P2P + Nebula LAN, игровой оверлей, изоляция звука игры.',
      pill: `v${VERSION}`, install: ['Повторить', 'enabled'], launch: null, chooser: null,
      progress: `HTTP status client error (404 Not Found) for url (${server.url}/${PORTABLE})`, fill: '1%',
    };
    assert.deepEqual(await pageState(page), { ...first });
    assert.equal(existsSync(m.userFolder), false, 'nothing installed');
    assert.equal(readKey(paths, USER_KEY), null, 'nothing registered');
    assertNoShortcuts();

    // The package is on the server now; the retry is a new run that downloads again.
    copyFileSync(join(paths.release, PORTABLE), join(served, PORTABLE));
    await page.click('#install-btn');
    await runEnded(page, 'the retry');
    assert.deepEqual(await pageState(page), {
      ...first, subtitle: 'Lumeno установлен и готов к запуску.', install: null, launch: 'primary', progress: DONE,
      fill: '100%',
    });
    const { progress } = await texts(page);
    await assertSteps(page, [...progress.slice(0, progress.indexOf(first.progress) + 1), ...PORTABLE_STEPS]);
    assert.deepEqual(seen.invoked.map((c) => c.command), ['fetch_latest_info', 'run_install', 'run_install']);

    // A first installation: files, icon, registration and both shortcuts.
    assertInstalled(m.userFolder, ['lumeno-orbita.ico']);
    assert.equal(sha256(join(m.userFolder, 'lumeno-orbita.ico')), sha256(join(repoRoot, 'page', 'lumeno-orbita.ico')));
    assert.deepEqual(readKey(paths, USER_KEY), userRegistration(m.winUserFolder, VERSION));
    const exe = `${m.winUserFolder}\\lumeno.exe`;
    for (const [file, folder] of [[m.desktopLink, m.winDesktop], [join(m.groupFolder, 'Lumeno.lnk'), m.winGroupFolder]]) {
      const link = readLink(file);
      assert.equal(linkTarget(link, folder).toLowerCase(), exe.toLowerCase(), `${file} starts lumeno.exe`);
      assert.equal(link.workingDir, m.winUserFolder);
      assert.equal(link.iconLocation, `${m.winUserFolder}\\lumeno-orbita.ico`);
      assert.equal(link.iconIndex, 0);
      assert.equal(link.showCommand, 1);
      assert.equal(link.fileSize, readFileSync(packageFiles(paths)['lumeno.exe']).length);
    }
    assert.deepEqual(listFiles(m.groupFolder), ['Lumeno.lnk']);

    await page.click('.close');
    assert.equal(await exitCode(setup, 'exit after the close button'), 0);
    assert.equal(existsSync(record), false, 'no program was started');
    assert.deepEqual(seen.errors, []);
  } finally {
    copyFileSync(join(paths.release, PORTABLE), join(served, PORTABLE));
  }
});

test("a package that is not the release's is refused before anything is touched", { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  seedInstallation(paths, m.userFolder);
  seedUserKey(paths, m);
  // The same size, one byte changed.
  const tampered = readFileSync(join(paths.release, PORTABLE));
  tampered[tampered.length - 1] ^= 0x01;
  writeFileSync(join(served, PORTABLE), tampered);
  try {
    const { setup, page, record, seen } = await run({ args: ['/update', '/r'] });
    await runEnded(page, 'the update with a tampered package');
    assert.deepEqual(await pageState(page), {
      kicker: '// lumeno update', title: 'Обновление Lumeno', subtitle: `Устанавливаем v${VERSION}.`,
      pill: `v${VERSION}`, install: ['Повторить', 'enabled'], launch: null, chooser: null,
      progress: 'Загруженный файл не соответствует подписанному релизу. Повторите загрузку.', fill: '84%',
    });
    const { progress } = await texts(page);
    assert.equal(progress.at(-2), 'Проверка пакета…');
    assertUntouched(m.userFolder);
    assert.deepEqual(readKey(paths, USER_KEY), seededUserKey());
    assertNoShortcuts();

    // Nothing was launched (restart mode launches only after a success); the program stays.
    assert.deepEqual(seen.invoked.map((c) => c.command), ['fetch_latest_info', 'run_install']);
    assert.equal(existsSync(record), false, 'no program was started');
    assert.equal(await requestClose(setup), true);
    assert.equal(await exitCode(setup, 'exit after the close request'), 0);
    assert.deepEqual(seen.errors, []);
  } finally {
    copyFileSync(join(paths.release, PORTABLE), join(served, PORTABLE));
  }
});

// A loopback TCP gate in front of the release server: connections wait, unanswered, until the
// gate opens; then each is joined to the server (TLS runs end to end).
async function startGate(upstreamPort) {
  const waiting = [];
  const sockets = new Set();
  let open = false;
  let arrived;
  const firstArrival = new Promise((resolve) => { arrived = resolve; });
  const join = (client) => {
    const upstream = net.connect(upstreamPort, '127.0.0.1');
    sockets.add(upstream);
    upstream.on('error', () => client.destroy());
    client.on('error', () => upstream.destroy());
    client.pipe(upstream);
    upstream.pipe(client);
  };
  const gate = net.createServer((client) => {
    sockets.add(client);
    client.on('error', () => {});
    if (open) join(client);
    else {
      waiting.push(client);
      arrived();
    }
  });
  await new Promise((resolve) => gate.listen(0, '127.0.0.1', resolve));
  return {
    url: `https://localhost:${gate.address().port}/releases`,
    arrived: firstArrival,
    open() {
      open = true;
      for (const client of waiting.splice(0)) join(client);
    },
    close() {
      for (const s of sockets) s.destroy();
      gate.close();
    },
  };
}

test('a close request while the run is busy is refused; after the run it is accepted', { timeout: 150000 }, async () => {
  resetMachine(paths, m);
  const gate = await startGate(Number(new URL(server.url).port));
  try {
    const { setup, page, seen } = await run({ baseUrl: gate.url });
    await page.waitForFunction(() => !document.getElementById('install-btn').disabled, null, { timeout: 60000 });
    await page.click('#install-btn');
    await within(gate.arrived, 60000, 'the download reaching the release server');
    await page.waitForFunction(() => document.getElementById('progress-text').textContent === 'Подготовка загрузки…');

    // The window's close request and the page's close button, while the download waits.
    assert.equal(await requestClose(setup), false);
    const answer = page.waitForResponse((r) => r.url().endsWith('/invoke/close_setup'));
    await page.click('.close');
    assert.deepEqual(await (await within(answer, 30000, 'the answer to close_setup')).json(), { ok: null });
    assert.equal(await requestClose(setup), false);
    assert.equal(setup.child.exitCode, null, 'the program still runs');
    assert.deepEqual(await pageState(page), {
      kicker: '// lumeno setup', title: 'Lumeno',
      subtitle: 'Лёгкий клиент для общения и игр: P2P + Nebula LAN, игровой оверлей, изоляция звука игры.',
      pill: `v${VERSION}`, install: ['Установка…', 'disabled'], launch: null, chooser: null,
      progress: 'Подготовка загрузки…', fill: '1%',
    });

    // The run goes on to its end.
    gate.open();
    await runEnded(page, 'the run after the refused close requests');
    assert.equal((await pageState(page)).progress, DONE);
    await assertSteps(page, PORTABLE_STEPS);
    assertInstalled(m.userFolder, ['lumeno-orbita.ico']);
    assert.deepEqual(readKey(paths, USER_KEY), userRegistration(m.winUserFolder, VERSION));

    // Now the close button ends the program.
    await page.click('.close');
    assert.equal(await exitCode(setup, 'exit after the close button'), 0);
    assert.deepEqual(seen.errors, []);
  } finally {
    gate.close();
  }
});
