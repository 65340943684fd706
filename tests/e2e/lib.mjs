// What the page's end-to-end runs and `./dev demo` share: the local release server, the test
// build LumenoSetup-dev.exe under Wine with its dev shell, and the page in Debian's Chromium.
// Everything started here is remembered and stopped by its PID; every wait is bounded.
import { spawn } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const repoRoot = join(here, '..', '..');

const started = [];
// The Windows CI job runs these scripts natively: the program is started directly, and the
// machine's state is the real user's (machine.mjs).
export const onWindows = process.platform === 'win32';

export function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// Spawns a process whose output is collected; `lines` resolves once `pattern` matched stdout.
function launch(command, args, { env = {}, cwd, pattern, what, stdin = 'ignore', timeoutMs = 60000 }) {
  const child = spawn(command, args, { cwd, env: { ...process.env, ...env }, stdio: [stdin, 'pipe', 'pipe'] });
  started.push(child);
  let stdout = '';
  let stderr = '';
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve(code ?? signal)));
  const matched = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what}: not ready within ${timeoutMs / 1000} s; ` +
      `stdout: ${stdout} stderr: ${stderr}`)), timeoutMs);
    const check = () => {
      const m = pattern.exec(stdout);
      if (m) {
        clearTimeout(timer);
        resolve(m);
      }
    };
    child.stdout.on('data', (d) => { stdout += d; check(); });
    child.stderr.on('data', (d) => { stderr += d; });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error(`${what} exited with ${code} before it was ready; stderr: ${stderr}`));
    });
  });
  matched.catch(() => {});
  return { child, exited, matched, output: () => ({ stdout, stderr }) };
}

export function buildPaths(buildDir = join(repoRoot, 'build', 'mingw')) {
  return {
    buildDir,
    exe: join(buildDir, 'bin', 'LumenoSetup-dev.exe'),
    wineRun: join(buildDir, 'wine-run'),
    release: join(buildDir, 'demo-release'),
    pki: join(buildDir, 'fixtures', 'pki'),
    wineRoot: join(buildDir, 'wine'),
  };
}

// The release server over HTTPS on loopback (test CA), serving the demo release (or the files
// of `root`) below /releases; a file is looked up anew on every request. It stops when its
// standard input closes (our exit) or after `lifetime` seconds. With `throttle`, every file's
// body is spread over about that many seconds.
export async function startReleaseServer(paths, { lifetime = 300, root = paths.release, throttle } = {}) {
  const server = launch('node', [join(repoRoot, 'tests', 'fixtures', 'servers', 'release-server.mjs'),
    '--root', root, '--pki', paths.pki, '--lifetime', String(lifetime),
    ...(throttle ? ['--throttle', String(throttle)] : [])],
  { stdin: 'pipe', pattern: /release-server: (https:\/\/\S+\/releases)\n[\s\S]*release-server: ready/,
    what: 'release server', timeoutMs: 30000 });
  const m = await server.matched;
  return { ...server, url: m[1] };
}

// LumenoSetup-dev.exe under Wine (on Windows directly), not waited for: `line` resolves with the
// address of its dev shell ({ url, port, token }) once it listens, and rejects if the program
// ends before.
export function launchSetup(wineRun, exe, { args = [], env = {}, cwd } = {}) {
  const [command, commandArgs] = onWindows ? [exe, args] : [wineRun, [exe, ...args]];
  const setup = launch(command, commandArgs, {
    env, cwd,
    pattern: /^dev-shell: (http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+))\r?\n/m,
    what: 'LumenoSetup-dev.exe',
    timeoutMs: 90000,
  });
  const line = setup.matched.then((m) => ({ url: m[1], port: Number(m[2]), token: m[3] }));
  line.catch(() => {});
  return { ...setup, line };
}

// LumenoSetup-dev.exe under Wine with its dev shell on a free loopback port, once it listens.
export async function startSetup(paths, { args = [], env = {} } = {}) {
  const setup = launchSetup(paths.wineRun, paths.exe, { args, env: { LUMENO_DEV_SHELL_PORT: '0', ...env } });
  return { ...setup, ...(await setup.line) };
}

// One command straight to the dev shell, as the page's bridge sends it.
export async function invokeDirect(setup, command, args = {}) {
  const r = await fetch(`http://127.0.0.1:${setup.port}/invoke/${command}`, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Lumeno-Token': setup.token },
    body: JSON.stringify(args),
    signal: AbortSignal.timeout(30000),
  });
  return r.json();
}

// The window's close request of the dev shell: true when the program accepted it (and ends).
export async function requestClose(setup) {
  const r = await fetch(`http://127.0.0.1:${setup.port}/window/close`, {
    method: 'POST', headers: { 'X-Lumeno-Token': setup.token }, body: '', signal: AbortSignal.timeout(30000),
  });
  return (await r.json()).closed;
}

// Resolves once `condition()` holds, polling every 50 ms; fails after `ms`.
export function until(condition, ms, what) {
  let poll;
  return within(new Promise((resolve) => {
    poll = setInterval(() => {
      if (condition()) resolve();
    }, 50);
  }), ms, what).finally(() => clearInterval(poll));
}

// The Wine user's LocalAppData folder (Unix path) of this build's prefix.
export function wineLocalAppData(paths) {
  const users = join(paths.wineRoot, 'prefix', 'drive_c', 'users');
  if (!existsSync(users)) return null;
  for (const user of readdirSync(users)) {
    if (user === 'Public') continue;
    const local = join(users, user, 'AppData', 'Local');
    if (existsSync(local)) return local;
  }
  return null;
}

// Stops one process started here, by its PID, if it still runs.
export function stopOne(child) {
  if (child.exitCode === null && child.signalCode === null) {
    try { child.stdin?.end(); } catch (_) { /* closed */ }
    try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
  }
}

// Stops everything this process started, by PID, newest first.
export function stopAll() {
  for (const child of started.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      try { child.stdin?.end(); } catch (_) { /* closed */ }
      try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    }
  }
  started.length = 0;
}
