// The test build's dev shell from outside, as a browser would reach it: LumenoSetup-dev.exe runs
// under Wine with LUMENO_DEV_SHELL_PORT=0, this script talks HTTP to the printed address.
//   node dev_shell.test.mjs <wine-run> <LumenoSetup-dev.exe>
// Every wait is bounded; every started program is killed by its PID at the end.
import { spawn } from 'node:child_process';
import http from 'node:http';
import assert from 'node:assert/strict';

const [wineRun, exe] = process.argv.slice(2);
const started = [];

function start(env) {
  const child = spawn(wineRun, [exe], {
    env: { ...process.env, ...env },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  started.push(child);
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const line = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no dev-shell line within 60 s; stderr: ' + stderr)), 60000);
    const check = () => {
      const m = /^dev-shell: http:\/\/127\.0\.0\.1:(\d+)\/\?token=(\S+)\n/m.exec(stdout);
      if (m) { clearTimeout(timer); resolve({ port: Number(m[1]), token: m[2] }); }
    };
    child.stdout.on('data', check);
    exited.then((code) => { clearTimeout(timer); reject(new Error(`exited with ${code} before listening; stderr: ${stderr}`)); });
  });
  return { child, line, exited, output: () => ({ stdout, stderr }) };
}

function request({ port, method = 'GET', path, host, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method, path,
      // A browser's fetch sends a string body with its length; the dev shell takes no chunked bodies.
      headers: { Host: host ?? `127.0.0.1:${port}`,
                 ...(body === undefined ? {} : { 'Content-Length': Buffer.byteLength(body) }), ...headers },
      timeout: 30000,
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('timeout', () => req.destroy(new Error(`${method} ${path}: no answer within 30 s`)));
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

const invoke = (port, token, command, args) => request({
  port, method: 'POST', path: '/invoke/' + command,
  headers: { 'X-Lumeno-Token': token, 'Content-Type': 'application/json' },
  body: JSON.stringify(args),
}).then((r) => { assert.equal(r.status, 200); return JSON.parse(r.body); });

function within(promise, ms, what) {
  let timer;
  return Promise.race([promise, new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: not within ${ms / 1000} s`)), ms);
  })]).finally(() => clearTimeout(timer));
}

// Opens /events and collects frames until the stream ends.
function events(port, token) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port, path: '/events?token=' + token,
                           headers: { Host: `localhost:${port}` } }, (res) => {
      const stream = { res, text: '' };
      res.setEncoding('utf8');
      res.on('data', (d) => { stream.text += d; });
      resolve(stream);
    });
    req.on('error', reject);
  });
}

async function refusalsPageCommandsAndClose() {
  const app = start({ LUMENO_DEV_SHELL_PORT: '0' });
  const { port, token } = await app.line;
  assert.match(token, /^[0-9a-f]{32}$/, 'a random token of 128 bits');

  // 403 and nothing happens: no token, a wrong one, a foreign Host, the token where it does not go.
  for (const r of [
    await request({ port, path: '/' }),
    await request({ port, path: '/?token=' + token.slice(0, 31) }),
    await request({ port, path: '/?token=' + token, host: `evil.example:${port}` }),
    await request({ port, path: '/?token=' + token, host: `127.0.0.1:${port + 1}` }),
    await request({ port, path: '/events' }),
    await request({ port, method: 'POST', path: '/invoke/close_setup', body: '{}' }),
    await request({ port, method: 'POST', path: '/invoke/close_setup?token=' + token, body: '{}' }),
    await request({ port, method: 'POST', path: '/window/close', headers: { 'X-Lumeno-Token': 'x' }, body: '' }),
    await request({ port, method: 'POST', path: '/window/close', host: `evil.example:${port}`,
                    headers: { 'X-Lumeno-Token': token }, body: '' }),
  ]) assert.equal(r.status, 403);

  const page = await request({ port, path: '/?token=' + token, host: `localhost:${port}` });
  assert.equal(page.status, 200);
  assert.equal(page.headers['content-type'], 'text/html; charset=utf-8');
  const bridgeAt = page.body.indexOf("Object.defineProperty(window, 'lumeno'");
  assert.ok(bridgeAt > 0, 'the bridge is in the page');
  const ownScript = page.body.indexOf('<script', page.body.indexOf('</script>'));
  assert.ok(bridgeAt < ownScript, 'the bridge comes before the page\'s own scripts');
  assert.ok(page.body.includes(`const token = "${token}";`));

  const sse = await events(port, token);
  assert.equal(sse.res.statusCode, 200);
  assert.equal(sse.res.headers['content-type'], 'text/event-stream');

  // The real body: started without options, this is a first installation.
  const info = await request({ port, method: 'POST', path: '/invoke/fetch_latest_info',
                               headers: { 'X-Lumeno-Token': token }, body: '{}' });
  assert.equal(info.body, '{"ok":{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null}}');
  assert.deepEqual(await invoke(port, token, 'launch_installed_app', {}), { err: 'Установка ещё не завершена' });
  assert.deepEqual(await invoke(port, token, 'nope', {}), { err: 'command nope not found' });
  assert.deepEqual(await invoke(port, token, 'run_install', { target: 5 }),
    { err: 'invalid argument `target` of command run_install: expected a string or null, got number' });
  assert.deepEqual(await invoke(port, token, 'run_install', { target: false }),
    { err: 'invalid argument `target` of command run_install: expected a string or null, got boolean' });
  const drag = await request({ port, method: 'POST', path: '/window/drag', headers: { 'X-Lumeno-Token': token }, body: '{}' });
  assert.equal(drag.status, 200);

  const close = await request({ port, method: 'POST', path: '/window/close', headers: { 'X-Lumeno-Token': token }, body: '' });
  assert.equal(close.status, 200);
  assert.deepEqual(JSON.parse(close.body), { closed: true });
  assert.equal(await within(app.exited, 30000, 'exit after /window/close'), 0);
}

async function closeSetupEndsWithZero() {
  const app = start({ LUMENO_DEV_SHELL_PORT: '0', LUMENO_DEV_SHELL_TOKEN: 'given-token' });
  const { port, token } = await app.line;
  assert.equal(token, 'given-token');
  assert.deepEqual(await invoke(port, token, 'close_setup', {}), { ok: null });
  assert.equal(await within(app.exited, 30000, 'exit after close_setup'), 0);
}

async function startupFailureIs101WithOneLine() {
  for (const [env, description] of [
    [{ LUMENO_DEV_SHELL_PORT: '70000' }, 'LUMENO_DEV_SHELL_PORT must be a port number from 0 to 65535'],
    [{ LUMENO_DEV_SHELL_PORT: '0', LUMENO_DEV_PORTABLE_SHA256: 'ABC' },
     'LUMENO_DEV_PORTABLE_SHA256 must be 64 lowercase hexadecimal characters'],
  ]) {
    const app = start(env);
    app.line.catch(() => {});
    assert.equal(await within(app.exited, 30000, 'start-up failure'), 101);
    assert.ok(app.output().stderr.split('\n').includes('error running Lumeno Setup: ' + description),
      app.output().stderr);
    assert.equal(app.output().stdout, '');
  }
}

const tests = [refusalsPageCommandsAndClose, closeSetupEndsWithZero, startupFailureIs101WithOneLine];
let failed = 0;
const overall = setTimeout(() => { console.error('dev shell e2e: over 4 minutes'); cleanup(); process.exit(1); }, 240000);
function cleanup() {
  for (const child of started) {
    if (child.exitCode === null && child.signalCode === null) {
      try { process.kill(child.pid, 'SIGKILL'); } catch (_) { /* already gone */ }
    }
  }
}
for (const test of tests) {
  try {
    await test();
    console.log('ok', test.name);
  } catch (err) {
    failed++;
    console.log('FAILED', test.name, err);
  }
}
clearTimeout(overall);
cleanup();
process.exit(failed ? 1 : 0);
