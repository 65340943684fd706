// The first-installation smoke: a first installation through the page, then an update to a
// second package (B) while the installed lumeno.exe of the first (A) still runs, against the
// local HTTPS release server. The same steps drive the page whichever way it is reached:
//   --via webview2  (Windows) LumenoSetup-dev.exe with its real window in the installed WebView2
//                   Runtime, which a test variable opens to the DevTools protocol on a loopback
//                   port; playwright-core connects over it
//   --via devshell  (here, the default off Windows) LumenoSetup-dev.exe under Wine with its dev
//                   shell; the page in Chromium
//   node tests/e2e/smoke.mjs [BUILD_DIR] [--via webview2|devshell] [--out DIR]
// It saves a screenshot of each step and each run's support log (LUMENO_SETUP_LOG) in DIR
// (default out/smoke/<via>), and asserts what a script can see of each run: the page's calls
// answered, the installed files (A, then B while A's lumeno.exe runs), the exit codes, and with
// the real window what the support log says of the runtime (found, its version that of the
// browser on the DevTools protocol), of the window (shown only after the page loaded) and of the
// page's messages (none from another document). It ends with DIR/smoke-result.json for the checks
// that follow on Windows (tools/ci/windows-checks.ps1). Everything started here is stopped by PID.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import {
  appendFileSync, copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync,
} from 'node:fs';
import net from 'node:net';
import { join, resolve, win32 } from 'node:path';
import { chromium } from 'playwright-core';
import { launchBrowser } from '../page/harness.mjs';
import {
  buildPaths, repoRoot, startReleaseServer, startSetup, stopAll, until, within,
} from './lib.mjs';
import {
  USER_KEY, listFiles, machinePaths, packageFiles, resetMachine, sameFolder, sha256, windowsPath,
} from './machine.mjs';

const onWindows = process.platform === 'win32';
const options = { via: onWindows ? 'webview2' : 'devshell', build: null, out: null };
for (let i = 2; i < process.argv.length; i++) {
  const a = process.argv[i];
  if (a === '--via' || a === '--out') options[a.slice(2)] = process.argv[++i];
  else options.build = a;
}
if (!['webview2', 'devshell'].includes(options.via)) throw new Error(`--via ${options.via}: webview2 or devshell`);
if (options.via === 'webview2' && !onWindows) throw new Error('--via webview2 needs Windows and its WebView2 Runtime');

const paths = buildPaths(options.build ? resolve(options.build) : undefined);
const outDir = resolve(options.out ?? join(repoRoot, 'out', 'smoke', options.via));
const VERSION = '0.2.10';
const PORTABLE = `Lumeno_${VERSION}_portable.zip`;
const DONE = `Готово · v${VERSION}`;
const PAGE_ORIGIN = 'https://lumeno-setup.example/';

// A Windows path for the program: as it is on Windows, through Wine's Z: drive here.
const programPath = (path) => (onWindows ? path : windowsPath(path));

// ---- the machine's per-user state -----------------------------------------------------------------

// Where the program installs for this user, and how to start from a machine without Lumeno.
function userState() {
  if (!onWindows) {
    const m = machinePaths(paths);
    return { folder: m.userFolder, winFolder: m.winUserFolder, reset: () => resetMachine(paths, m) };
  }
  const folder = join(process.env.LOCALAPPDATA, 'Lumeno');
  return {
    folder,
    winFolder: folder,
    reset() {
      rmSync(folder, { recursive: true, force: true });
      try { execFileSync('reg', ['delete', USER_KEY, '/f'], { stdio: 'ignore' }); } catch (_) { /* none */ }
      rmSync(join(process.env.USERPROFILE, 'Desktop', 'Lumeno.lnk'), { force: true });
      rmSync(join(process.env.APPDATA, 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Lumeno'),
        { recursive: true, force: true });
    },
  };
}

// ---- getting the page of one run ----------------------------------------------------------------

function freePort() {
  return new Promise((resolvePort, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolvePort(port));
    });
  });
}

// Polls the DevTools endpoint until it answers; false when `ended()` first, or after a minute.
async function endpointUp(endpoint, ended) {
  for (let i = 0; i < 300 && !ended(); i++) {
    try {
      if ((await fetch(`${endpoint}/json/version`, { signal: AbortSignal.timeout(2000) })).ok) return true;
    } catch (_) { /* not listening yet */ }
    await new Promise((r) => setTimeout(r, 200));
  }
  return false;
}

// The program with its real window, the runtime listening for the DevTools protocol on a free
// loopback port; the page once the runtime has it.
const windowRuns = [];
async function startWithWindow(args, env) {
  const port = await freePort();
  const child = spawn(paths.exe, args, {
    env: { ...process.env, ...env, LUMENO_DEV_REMOTE_DEBUGGING_PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  windowRuns.push(child);
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  let ended = false;
  const exited = new Promise((done) => child.on('exit', (code) => { ended = true; done(code); }));
  const endpoint = `http://127.0.0.1:${port}`;
  if (!(await endpointUp(endpoint, () => ended))) {
    throw new Error(`no DevTools endpoint on port ${port}${ended ? ' (the program ended)' : ''}; stderr: ${stderr}`);
  }
  const browser = await chromium.connectOverCDP(endpoint, { timeout: 30000 });
  let page;
  const find = () => browser.contexts().flatMap((c) => c.pages()).find((p) => p.url().startsWith(PAGE_ORIGIN));
  await until(() => (page = find()) || ended, 60000, 'the page in the WebView2 runtime');
  if (!page) throw new Error(`LumenoSetup-dev.exe ended before its page was there; stderr: ${stderr}`);
  return { exited, page, browserVersion: browser.version(), close: () => browser.close().catch(() => {}) };
}

// The program under Wine with its dev shell; the page in Chromium.
let chromiumBrowser = null;
async function startWithDevShell(args, env) {
  const setup = await startSetup(paths, { args, env });
  chromiumBrowser ??= await launchBrowser();
  const page = await chromiumBrowser.context.newPage();
  await page.goto(setup.url);
  return { exited: setup.exited, page, browserVersion: null, close: () => page.close().catch(() => {}) };
}

const startRun = (args, env) => (options.via === 'webview2' ? startWithWindow : startWithDevShell)(args, env);

// ---- the steps, the same whichever way the page came -------------------------------------------

let step = 0;
async function shot(page, name) {
  const file = join(outDir, `${String(++step).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file });
}

async function pageState(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      pill: $('ver-pill').textContent,
      subtitle: $('subtitle').textContent,
      install: $('install-btn').checkVisibility() ? [$('install-btn').textContent, $('install-btn').disabled] : null,
      launch: $('launch-btn').checkVisibility(),
      progress: $('progress-wrap').checkVisibility() ? $('progress-text').textContent : null,
    };
  });
}

async function runEnded(page, what) {
  await page.waitForFunction(() => document.getElementById('launch-btn').checkVisibility() ||
    (document.getElementById('install-btn').textContent === 'Повторить' &&
     !document.getElementById('install-btn').disabled), null, { timeout: 180000 })
    .catch(async (err) => { throw new Error(`${what}: ${err.message}; page: ${JSON.stringify(await pageState(page))}`); });
}

// Clicks the launch button and waits for the program's exit code. With the real window the page
// goes away with the process, so the click does not wait for anything after it.
async function launchAndExit(run, what) {
  await run.page.click('#launch-btn', { noWaitAfter: true }).catch((err) => {
    if (!/closed|Target|disconnected/i.test(err.message)) throw err;
  });
  return within(run.exited, 60000, what);
}

// The support log's lines of one run.
const logLines = (file) => (existsSync(file) ? readFileSync(file, 'utf8').split(/\r?\n/).filter(Boolean) : []);

// What the log of one run with the real window must say (docs/webview2-first-run.md): the
// runtime found, with the browser's version; the page loaded before the window was shown; no
// page message from another document; no failed step; the user data folder removed at the end.
function assertWindowLog(lines, browserVersion, what) {
  const text = lines.join('\n');
  const runtime = lines.map((l) => /window: runtime (.+) version (\d+(?:\.\d+){3})$/.exec(l)).find(Boolean);
  assert.ok(runtime, `${what}: the log names the runtime found:\n${text}`);
  console.log(`smoke: ${what}: runtime ${runtime[1]} version ${runtime[2]}; the DevTools protocol says ${browserVersion}`);
  assert.equal(runtime[2], browserVersion, `${what}: the runtime's version is the browser's`);
  const loaded = lines.findIndex((l) => /window: navigation \d+ loaded/.test(l));
  const shown = lines.findIndex((l) => l.endsWith('window: window shown'));
  assert.ok(loaded >= 0 && shown > loaded, `${what}: the window was shown after the page loaded:\n${text}`);
  assert.equal(lines.filter((l) => l.includes('message from another document ignored')).length, 0,
    `${what}: no page message from another document:\n${text}`);
  assert.deepEqual(lines.filter((l) => /window: .*failed/.test(l)), [], `${what}: no failed step of the window`);
  assert.ok(lines.some((l) => /window: additional browser arguments: --remote-debugging-port=\d+$/.test(l)),
    `${what}: the log names the DevTools switch:\n${text}`);
  assert.ok(lines.some((l) => l.endsWith('window: user data folder removed')),
    `${what}: the runtime's user data folder was removed at the end:\n${text}`);
  // It was made in the user's temporary folder, as the program finds it (TMP, then TEMP): the
  // Cyrillic run of the CI job names both, so that a name outside ASCII reaches the runtime.
  const userData = lines.map((l) => /window: user data folder (.+\\LumenoSetup\.WebView2\.[^\\]+)$/.exec(l)).find(Boolean);
  assert.ok(userData, `${what}: the log names the user data folder:\n${text}`);
  const temp = process.env.TMP || process.env.TEMP;
  console.log(`smoke: ${what}: user data folder ${userData[1]}`);
  assert.ok(sameFolder(win32.dirname(userData[1]), temp),
    `${what}: the user data folder ${userData[1]} lies in the temporary folder ${temp}`);
}

function assertCommonLog(lines, what) {
  const text = lines.join('\n');
  assert.ok(lines.some((l) => l.endsWith(' started')), `${what}: the log starts:\n${text}`);
  assert.ok(lines.some((l) => l.endsWith(' install: succeeded')), `${what}: the install succeeded:\n${text}`);
  assert.ok(lines.at(-1)?.endsWith(' exit code 0'), `${what}: the last line is the exit code 0:\n${text}`);
}

// `folder` holds the files of `expected` ({ name: sha256 }) and nothing else, but for a
// staging folder that an update could not remove yet (it may hold the previous lumeno.exe while
// that program still runs; the next run removes it), which is named on the output.
function assertFiles(folder, expected, what) {
  const all = listFiles(folder) ?? [];
  const staged = all.filter((f) => /^\.lumeno-update-[A-Za-z0-9]{6}\//.test(f));
  if (staged.length) console.log(`smoke: ${what}: left in a staging folder: ${staged.join(', ')}`);
  assert.deepEqual(all.filter((f) => !staged.includes(f)), Object.keys(expected).sort(), `${what}: the files in ${folder}`);
  for (const [name, sum] of Object.entries(expected)) assert.equal(sha256(join(folder, name)), sum, `${what}: ${name}`);
}

// ---- the smoke ----------------------------------------------------------------------------------

async function main() {
  rmSync(outDir, { recursive: true, force: true });
  mkdirSync(outDir, { recursive: true });
  const user = userState();
  user.reset();

  // Package A is the demo release (its digest is built in); B differs in lumeno.exe and one file
  // of the LAN toolset (bytes appended, so lumeno.exe still runs), served by a second server.
  const filesA = Object.fromEntries(Object.entries(packageFiles(paths)).map(([n, f]) => [n, sha256(f)]));
  const bDir = join(outDir, 'package-b');
  mkdirSync(join(bDir, 'releases'), { recursive: true });
  const sources = { ...packageFiles(paths) };
  for (const name of ['lumeno.exe', 'resources/nebula/wintun.dll']) {
    const copy = join(bDir, name.replaceAll('/', '-'));
    copyFileSync(sources[name], copy);
    appendFileSync(copy, Buffer.from('\0lumeno smoke package B\n'));
    sources[name] = copy;
  }
  const zipB = join(bDir, 'releases', PORTABLE);
  execFileSync(process.execPath, [join(repoRoot, 'tests', 'fixtures', 'make-package.mjs'), zipB,
    ...Object.entries(sources).map(([n, f]) => `${n}=${f}`)]);
  const filesB = Object.fromEntries(Object.entries(sources).map(([n, f]) => [n, sha256(f)]));
  // The icon the first installation writes beside lumeno.exe for its shortcuts; updates keep it.
  filesA['lumeno-orbita.ico'] = filesB['lumeno-orbita.ico'] = sha256(join(repoRoot, 'page', 'lumeno-orbita.ico'));
  const serverA = await startReleaseServer(paths, { lifetime: 900 });
  const serverB = await startReleaseServer(paths, { lifetime: 900, root: join(bDir, 'releases') });

  const record = join(outDir, 'lumeno-started.txt');
  hold = join(outDir, 'lumeno-hold');
  writeFileSync(hold, 'the stub lumeno.exe runs while this file exists\n');
  const recordText = () => (existsSync(record) ? readFileSync(record, 'utf8') : '');
  const common = { LUMENO_STUB_RECORD: programPath(record), LUMENO_STUB_HOLD: programPath(hold) };

  // A first installation, from the first screen to the started application.
  const logInstall = join(outDir, 'support-1-install.log');
  let run = await startRun([], {
    ...common, LUMENO_DEV_RELEASE_BASE_URL: serverA.url, LUMENO_SETUP_LOG: programPath(logInstall),
  });
  await run.page.waitForFunction(() => !document.getElementById('install-btn').disabled, null, { timeout: 60000 });
  assert.deepEqual(await pageState(run.page), {
    pill: `v${VERSION}`,
    subtitle: 'Лёгкий клиент для общения и игр: P2P + Nebula LAN, игровой оверлей, изоляция звука игры.',
    install: ['Установить Lumeno', false], launch: false, progress: null,
  });
  await shot(run.page, 'install-ready');
  await run.page.click('#install-btn');
  await runEnded(run.page, 'the first installation');
  await shot(run.page, 'install-done');
  assert.deepEqual(await pageState(run.page), {
    pill: `v${VERSION}`, subtitle: 'Lumeno установлен и готов к запуску.', install: null, launch: true, progress: DONE,
  });
  assertFiles(user.folder, filesA, 'after the first installation');
  assert.equal(await launchAndExit(run, 'exit after the first launch'), 0);
  await run.close();
  await until(() => recordText().includes('held\n'), 60000, 'the started lumeno.exe (A)');
  const installLog = logLines(logInstall);
  assertCommonLog(installLog, 'first installation');
  if (options.via === 'webview2') assertWindowLog(installLog, run.browserVersion, 'first installation');

  // The update to B, started as the installed application starts it, while A's lumeno.exe runs.
  const logUpdate = join(outDir, 'support-2-update.log');
  run = await startRun(['/update', `/LUMENO-EXE=${user.winFolder}\\lumeno.exe`], {
    ...common, LUMENO_DEV_RELEASE_BASE_URL: serverB.url, LUMENO_DEV_PORTABLE_SHA256: sha256(zipB),
    LUMENO_SETUP_LOG: programPath(logUpdate),
  });
  await runEnded(run.page, 'the update');
  await shot(run.page, 'update-done');
  assert.deepEqual(await pageState(run.page), {
    pill: `v${VERSION}`, subtitle: 'Lumeno обновлён и готов к запуску.', install: null, launch: true, progress: DONE,
  });
  assert.ok(!recordText().includes('released'), 'lumeno.exe (A) still runs after the update');
  assertFiles(user.folder, filesB, 'after the update while lumeno.exe (A) runs');
  rmSync(hold);
  await until(() => recordText().includes('released\n'), 30000, 'lumeno.exe (A) ends');
  assert.equal(await launchAndExit(run, 'exit after the second launch'), 0);
  await run.close();
  await until(() => recordText().split('role=lumeno.exe').length === 3, 60000, 'the started lumeno.exe (B)');
  const updateLog = logLines(logUpdate);
  assertCommonLog(updateLog, 'update');
  if (options.via === 'webview2') assertWindowLog(updateLog, run.browserVersion, 'update');

  writeFileSync(join(outDir, 'smoke-result.json'), JSON.stringify({
    via: options.via, version: VERSION, folder: user.winFolder, files: filesB,
  }, null, 1) + '\n');
  console.log(`smoke: first installation and update through the ${options.via} page passed; ` +
    `screenshots and support logs in ${outDir}`);
}

let hold = null;  // while this file exists, a started stub lumeno.exe keeps running
let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error('smoke: FAILED', err);
} finally {
  if (hold) rmSync(hold, { force: true });
  await chromiumBrowser?.close();
  for (const child of windowRuns) if (child.exitCode === null) child.kill();
  stopAll();
}
process.exit(failed ? 1 : 0);
