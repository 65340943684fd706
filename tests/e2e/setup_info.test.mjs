// fetch_latest_info of the real program, reached through the dev shell: LumenoSetup-dev.exe runs
// under Wine with options on its command line, this script asks for the SetupInfo over HTTP.
//   node setup_info.test.mjs <wine-run> <LumenoSetup-dev.exe>
// Other tests may install into the shared prefix's per-user folder or register a machine-wide
// installation meanwhile; so update mode is checked on what this script controls (the options,
// the explicit folder, the current directory), the first installation exactly.
import http from 'node:http';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchSetup, stopAll } from './lib.mjs';

const [wineRun, exe] = process.argv.slice(2);
const windowsPath = (p) => 'Z:' + p.replace(/\//g, '\\');

const start = (args, cwd) => launchSetup(wineRun, exe, { args, cwd, env: { LUMENO_DEV_SHELL_PORT: '0' } });

function post(port, token, route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, method: 'POST', path: route, timeout: 30000,
      headers: { Host: `127.0.0.1:${port}`, 'X-Lumeno-Token': token, 'Content-Length': Buffer.byteLength(body) },
    }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('timeout', () => req.destroy(new Error(`${route}: no answer within 30 s`)));
    req.on('error', reject);
    req.write(body);
    req.end();
  });
}

// Starts the program with `args` in `cwd`, returns the raw fetch_latest_info answer, closes it.
async function setupInfo(args, cwd) {
  const app = start(args, cwd);
  const { port, token } = await app.line;
  const answer = await post(port, token, '/invoke/fetch_latest_info', '{}');
  assert.equal(answer.status, 200);
  const close = await post(port, token, '/window/close', '');
  assert.deepEqual(JSON.parse(close.body), { closed: true });
  assert.equal(await app.exited, 0);
  return answer.body;
}

const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'lumeno-setup-info-'));
const named = path.join(scratch, 'Named Place');
const here = path.join(scratch, 'Started Here');
for (const dir of [named, here]) {
  fs.mkdirSync(dir);
  fs.writeFileSync(path.join(dir, 'lumeno.exe'), 'stub');
}
const empty = path.join(scratch, 'Empty');
fs.mkdirSync(empty);
after(() => {
  stopAll();
  fs.rmSync(scratch, { recursive: true, force: true });
});

test('first installation, whatever the options and the current directory', { timeout: 180000 }, async () => {
  for (const args of [[], ['/r'], ['/args', '/update'], ['/LUMENO-EXE=' + windowsPath(named) + '\\lumeno.exe']]) {
    assert.equal(await setupInfo(args, here),
      '{"ok":{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null}}', args.join(' '));
  }
});

test('update mode: the options, the named folder and the current directory', { timeout: 180000 }, async () => {
  const explicit = '/LUMENO-EXE=' + windowsPath(named) + '\\lumeno.exe';
  for (const [args, restart] of [
    [['/UPDATE', '/R', explicit], true],
    [['/update', '/args', '/r', explicit], false],
  ]) {
    const answer = JSON.parse(await setupInfo(args, empty));
    assert.deepEqual(Object.keys(answer.ok), ['version', 'update', 'restart', 'locations', 'target']);
    assert.equal(answer.ok.version, '0.2.10');
    assert.equal(answer.ok.update, true);
    assert.equal(answer.ok.restart, restart, args.join(' '));
    assert.equal(answer.ok.target, windowsPath(named));
    assert.equal(answer.ok.locations.at(-1), windowsPath(named));
  }
  // Started from inside an installation: the current directory is found, last.
  const answer = JSON.parse(await setupInfo(['/update'], here));
  assert.equal(answer.ok.update, true);
  assert.equal(answer.ok.locations.at(-1), windowsPath(here));
});
