// ./dev demo [update]: the whole program end to end on this machine. Starts the local HTTPS
// release server (throttled, so the bar can be seen mid-download), LumenoSetup-dev.exe under Wine
// with its dev shell, and the page in Chromium (a window when a display exists, else headless);
// then runs a first installation (or, with "update", an update of what is installed), saves a
// screenshot of each step in out/demo/install/ (or out/demo/update/), emptied first, says where
// everything went, and stops everything it started, by PID.
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { join, relative } from 'node:path';
import { launchBrowser } from '../page/harness.mjs';
import {
  buildPaths, repoRoot, startReleaseServer, startSetup, stopAll, wineLocalAppData, within,
} from './lib.mjs';

const mode = process.argv[2] === 'update' ? 'update' : 'install';
const paths = buildPaths();
const outDir = join(repoRoot, 'out', 'demo', mode);
rmSync(outDir, { recursive: true, force: true });
mkdirSync(outDir, { recursive: true });

// The package's body is spread over this many seconds, long enough for a shot mid-download.
const DOWNLOAD_SECONDS = 6;

function pidAlive(file) {
  try {
    process.kill(Number(readFileSync(file, 'utf8').trim()), 0);
    return true;
  } catch (_) {
    return false;
  }
}
const wineWasRunning = pidAlive(join(paths.wineRoot, 'wineserver.pid'));

let browser;
let step = 0;
async function shot(page, name) {
  const file = join(outDir, `${String(++step).padStart(2, '0')}-${name}.png`);
  await page.screenshot({ path: file });
  console.log(`demo: screenshot ${relative(repoRoot, file)}`);
}

async function state(page) {
  return page.evaluate(() => ({
    title: document.getElementById('title').textContent,
    subtitle: document.getElementById('subtitle').textContent,
    progress: document.getElementById('progress-wrap').hidden ? '' : document.getElementById('progress-text').textContent,
    fill: document.getElementById('progress-fill').style.width,
    install: document.getElementById('install-btn').checkVisibility() ? document.getElementById('install-btn').textContent : '',
    launch: document.getElementById('launch-btn').checkVisibility(),
    chooser: document.getElementById('location').checkVisibility(),
  }));
}

// True once the run has ended: done (launch button) or failed (main button enabled again).
function runEnded() {
  const install = document.getElementById('install-btn');
  return document.getElementById('launch-btn').checkVisibility() ||
    (install.checkVisibility() && !install.disabled);
}

async function main() {
  for (const file of [paths.exe, join(paths.release, 'Lumeno_0.2.10_portable.zip'), join(paths.pki, 'ca.pem')]) {
    if (!existsSync(file)) throw new Error(`missing ${relative(repoRoot, file)}: run ./dev demo, which builds it`);
  }
  const server = await startReleaseServer(paths, { lifetime: 600, throttle: DOWNLOAD_SECONDS });
  console.log(`demo: release server ${server.url} (pid ${server.child.pid}), each package sent over ${DOWNLOAD_SECONDS} s`);
  const setup = await startSetup(paths, {
    args: mode === 'update' ? ['/update'] : [],
    env: { LUMENO_DEV_RELEASE_BASE_URL: server.url },
  });
  console.log(`demo: LumenoSetup-dev.exe${mode === 'update' ? ' /update' : ''} under Wine (pid ${setup.child.pid}), ` +
    `dev shell on 127.0.0.1:${setup.port}`);

  const headless = !process.env.DISPLAY;
  browser = await launchBrowser({ headless });
  const page = await browser.context.newPage();
  await page.goto(setup.url);
  console.log(`demo: page opened in Chromium (${headless ? 'headless' : 'window'})`);
  await page.waitForFunction(() => !document.getElementById('install-btn').disabled ||
    document.getElementById('install-btn').textContent === 'Обновление…', null, { timeout: 60000 });
  let s = await state(page);
  await shot(page, s.chooser ? 'chooser' : 'ready');
  console.log(`demo: ${s.title}: ${s.subtitle}${s.progress ? ` [${s.progress}]` : ''}`);

  if (s.install === 'Повторить') {
    console.log('demo: the program could not start the run (see the message above)');
  } else if (s.launch) {
    console.log('demo: the update with a known folder ran by itself and is done');
  } else {
    let chosen = true;
    if (s.chooser) {
      const first = await page.evaluate(() => Array.from(document.getElementById('known-dirs').options)
        .map((o) => o.value).find((v) => v && v !== ':other'));
      if (first) {
        await page.selectOption('#known-dirs', first);
        console.log(`demo: chose ${first}`);
      } else {
        chosen = false;
        console.log('demo: no installation found to update: run ./dev demo first');
      }
    }
    if (chosen) {
      if (s.install !== 'Обновление…') await page.click('#install-btn');
      // A third of the way through the download; or, when the program reports no progress
      // within the download, most of the way through its time.
      await page.waitForFunction(`(${runEnded})() || parseFloat(document.getElementById('progress-fill').style.width) >= 30`,
        null, { timeout: DOWNLOAD_SECONDS * 800 }).catch(() => {});
      await page.waitForTimeout(200);  // the bar's short width transition
      s = await state(page);
      await shot(page, mode === 'update' ? 'updating' : 'installing');
      console.log(`demo: ${s.fill} [${s.progress}]`);
      await page.waitForFunction(runEnded, null, { timeout: 300000 });
      await page.waitForTimeout(300);
      s = await state(page);
      await shot(page, s.launch ? 'done' : 'failed');
      console.log(`demo: ${s.subtitle} [${s.progress}]`);
    }
  }

  const local = wineLocalAppData(paths);
  if (local) {
    const target = join(local, 'Lumeno');
    if (existsSync(target)) {
      console.log(`demo: installed into ${target} (C:\\users\\…\\AppData\\Local\\Lumeno in the Wine prefix): ` +
        readdirSync(target, { recursive: true }).join(', '));
    } else {
      console.log(`demo: nothing installed in ${target}`);
    }
  }
  if (s.launch) {
    await page.click('#launch-btn');
    const code = await within(setup.exited, 60000, 'exit after the launch').catch(() => null);
    console.log(code === 0 ? 'demo: Lumeno started; the setup program ended with exit code 0'
      : 'demo: the launch did not end the setup program');
    if (code !== 0) throw new Error('the setup program did not end after the launch');
  } else {
    await page.click('.close');
    const code = await within(setup.exited, 30000, 'exit after the close button').catch(() => null);
    console.log(`demo: close button: the setup program ended with exit code ${code}`);
    throw new Error(`no ${mode} was done`);
  }
  if (mode === 'install') console.log('demo: next: ./dev demo update (updates the installed copy)');
}

let failed = false;
try {
  await main();
} catch (err) {
  failed = true;
  console.error(`demo: ${err.message}`);
} finally {
  await browser?.close();
  stopAll();
  if (!wineWasRunning) {
    try { execFileSync(paths.wineRun, ['--stop'], { stdio: 'ignore', timeout: 60000 }); } catch (_) { /* gone */ }
  }
}
process.exit(failed ? 1 : 0);
