// The test build's dev shell from outside, as a browser would reach it: LumenoSetup-dev.exe runs
// under Wine with LUMENO_DEV_SHELL_PORT=0, this script talks HTTP to the printed address.
//   node dev_shell.test.mjs <wine-run> <LumenoSetup-dev.exe>
// Every wait is bounded; every started program is killed by its PID at the end.
import http from 'node:http';
import net from 'node:net';
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchSetup, stopAll, within } from './lib.mjs';

const [wineRun, exe] = process.argv.slice(2);
const start = (env) => launchSetup(wineRun, exe, { env });
after(() => stopAll());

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

test('refusals, the page, the commands and the close request', { timeout: 120000 }, async () => {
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
});

test('close_setup ends the program with 0', { timeout: 120000 }, async () => {
  const app = start({ LUMENO_DEV_SHELL_PORT: '0', LUMENO_DEV_SHELL_TOKEN: 'given-token' });
  const { port, token } = await app.line;
  assert.equal(token, 'given-token');
  assert.deepEqual(await invoke(port, token, 'close_setup', {}), { ok: null });
  assert.equal(await within(app.exited, 30000, 'exit after close_setup'), 0);
});

test('a start-up failure is exit code 101 with one line', { timeout: 120000 }, async () => {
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
});

// While a run is active (its download stalls on a release server that accepts and says nothing),
// the close request is vetoed and close_setup does nothing; the run's events reach /events; once
// the run has failed the same close request ends the program with 0.
test('the close request is vetoed while a run is active', { timeout: 240000 }, async () => {
  const held = [];
  let connected;
  const firstConnection = new Promise((resolve) => { connected = resolve; });
  let releasing = false;
  const stall = net.createServer((socket) => {
    socket.on('error', () => {});
    if (releasing) { socket.destroy(); return; }
    held.push(socket);
    connected();
  });
  await new Promise((resolve) => stall.listen(0, '127.0.0.1', resolve));
  try {
    const app = start({
      LUMENO_DEV_SHELL_PORT: '0',
      LUMENO_DEV_RELEASE_BASE_URL: `https://localhost:${stall.address().port}/releases`,
      LUMENO_DEV_CONNECT_TIMEOUT_MS: '60000',
      LUMENO_DEV_READ_TIMEOUT_MS: '60000',
    });
    const { port, token } = await app.line;
    const sse = await events(port, token);
    const run = invoke(port, token, 'run_install', { target: '' });
    await within(firstConnection, 60000, 'the run reaching the release server');
    await within(new Promise((resolve) => {
      const poll = setInterval(() => { if (sse.text.includes('"pct":1,')) { clearInterval(poll); resolve(); } }, 50);
    }), 30000, 'the first progress event');
    assert.match(sse.text, /event: installer:progress\ndata: \{"pct":1,"text":"[^"]+"\}\n\n/);

    const closeRequest = () => request({ port, method: 'POST', path: '/window/close',
                                         headers: { 'X-Lumeno-Token': token }, body: '' });
    assert.deepEqual(JSON.parse((await closeRequest()).body), { closed: false });
    assert.deepEqual(await invoke(port, token, 'close_setup', {}), { ok: null });
    assert.deepEqual(await invoke(port, token, 'run_install', { target: '' }), { err: 'Установка уже идёт' });
    assert.equal(app.child.exitCode, null, 'still running');

    releasing = true;
    for (const socket of held) socket.destroy();
    const answer = await within(run, 60000, 'the run ending');
    assert.equal(typeof answer.err, 'string', JSON.stringify(answer));
    assert.deepEqual(JSON.parse((await closeRequest()).body), { closed: true });
    assert.equal(await within(app.exited, 30000, 'exit after the run'), 0);
  } finally {
    for (const socket of held) socket.destroy();
    stall.close();
  }
});
