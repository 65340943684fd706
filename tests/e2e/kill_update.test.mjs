// An update of the per-user installation whose setup program is killed (SIGKILL of its Wine
// process: no clean-up code runs, as after a crash or a power cut) while it replaces files;
// then the program is started again with /update and must leave the complete release, with no
// staging folder left behind.
//   node tests/e2e/kill_update.test.mjs [BUILD_DIR]      (BUILD_DIR: build/mingw by default)
// The moment of the kill is the first sight of the journal record for uninstall.exe (the four new
// files of the LAN toolset were placed before it), while the run has not answered: every file
// must be whole at that moment, and the next run must repair and finish. A kill that lands
// after the run answered tests nothing: that attempt is made again, and the test fails when no
// attempt of three hit the run while it was busy.
import { after, afterEach, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  buildPaths, invokeDirect, startReleaseServer, startSetup, stopAll, stopOne, within,
} from './lib.mjs';
import {
  listFiles, machinePaths, packageFiles, resetMachine, seedInstallation, sha256,
} from './machine.mjs';

const paths = buildPaths(process.argv[2]);
let m;
let server;
let current = null;

before(async () => {
  m = machinePaths(paths);
  server = await startReleaseServer(paths, { lifetime: 300 });
});

afterEach(() => {
  if (current) stopOne(current.child);
  current = null;
  resetMachine(paths, m);
});

after(() => stopAll());

const staging = (folder) => (existsSync(folder) ? readdirSync(folder) : [])
  .filter((name) => name.startsWith('.lumeno-update-'));

async function update() {
  const setup = await startSetup(paths, {
    args: ['/update', `/LUMENO-EXE=${m.winUserFolder}\\lumeno.exe`],
    env: { LUMENO_DEV_RELEASE_BASE_URL: server.url },
  });
  current = setup;
  return setup;
}

// The moment the kill must land: the run still busy (no answer to its run_install) and its
// journal showing uninstall.exe's replacement. A kill that came after the run had answered
// tests nothing; a fast machine may get there first: then the attempt is made again.
const kAttempts = 3;
// The journal's record of uninstall.exe's replacement (replace_journal.h): kept as a link or
// moved aside ("link <size> <sha256> uninstall.exe" or "move ..."), then replaced.
const kReplacing = /^(?:link|move) \d+ [0-9a-f]{64} uninstall\.exe$/m;

// One attempt: a fresh old installation, an update started and killed at the first sight of the
// journal record (or of the answer, should the run be quicker than the polling). Returns what the
// kill met: { moment, busy }.
async function killedUpdate(attempt) {
  resetMachine(paths, m);
  seedInstallation(paths, m.userFolder);
  const first = await update();
  // The call's outcome: the answer, or the connection lost with the killed program.
  const answer = invokeDirect(first, 'run_install', { target: m.winUserFolder })
    .then((reply) => ({ reply }), (error) => ({ error }));
  let answered = false;
  answer.then(() => { answered = true; });
  let journal = false;
  const killed = new Promise((resolve) => {
    const poll = setInterval(() => {
      journal = staging(m.userFolder).some((s) => {
        const file = join(m.userFolder, s, 'journal');
        try {
          return kReplacing.test(readFileSync(file, 'utf8'));
        } catch (_) {
          return false;  // not there (yet, or any more)
        }
      });
      if (journal || answered) {
        clearInterval(poll);
        process.kill(first.child.pid, 'SIGKILL');
        resolve();
      }
    }, 2);
  });
  await within(killed, 120000, 'the first run reached its replace step');
  await within(first.exited, 30000, 'the killed run ended');
  const outcome = await within(answer, 30000, 'the call to the killed run ended');
  // Busy when the kill landed: the run never answered (its connection went with it).
  const busy = journal && !('reply' in outcome);
  const moment = busy ? 'uninstall.exe was being replaced'
    : `the run had answered ${JSON.stringify(outcome.reply ?? String(outcome.error))}`;
  console.log(`attempt ${attempt}: killed when ${moment}`);
  return { moment, busy };
}

test('an update killed while it replaces files is finished by the next /update', { timeout: 240000 * kAttempts }, async () => {
  const old = (name) => `old ${name} 0.2.9\n`;
  const files = packageFiles(paths);

  // The first run: killed as soon as its journal shows uninstall.exe's replacement under way.
  let kill;
  for (let attempt = 1; attempt <= kAttempts && !kill?.busy; attempt++) kill = await killedUpdate(attempt);
  assert.ok(kill.busy, `the kill landed while the run was busy in none of ${kAttempts} attempts ` +
    `(last: ${kill.moment}): nothing was tested`);

  // Every file is whole: the previous version, the package's, or (a file the update adds) not
  // there yet; the user's own file untouched.
  const state = [];
  for (const [name, source] of Object.entries(files)) {
    const path = join(m.userFolder, name);
    const previous = name === 'lumeno.exe' || name === 'uninstall.exe' ? old(name) : null;
    if (!existsSync(path)) {
      assert.equal(previous, null, `${name} is missing after the kill`);
      state.push(`${name}: not yet`);
      continue;
    }
    const fresh = sha256(path) === sha256(source);
    assert.ok(fresh || readFileSync(path, 'utf8') === previous, `${name} is whole after the kill`);
    state.push(`${name}: ${fresh ? 'new' : 'previous'}`);
  }
  console.log(`after the kill: ${state.join(', ')}; staging folders: ${staging(m.userFolder).length}`);
  assert.equal(readFileSync(join(m.userFolder, 'user-notes.txt'), 'utf8'), 'mine\n');

  // The next run with /update repairs what the killed one left and installs the release.
  const second = await update();
  assert.deepEqual(await invokeDirect(second, 'run_install', { target: m.winUserFolder }), { ok: null });
  assert.deepEqual(listFiles(m.userFolder), [...Object.keys(files), 'user-notes.txt'].sort());
  for (const [name, source] of Object.entries(files)) {
    assert.equal(sha256(join(m.userFolder, name)), sha256(source), `${name} is the package's`);
  }
  assert.deepEqual(staging(m.userFolder), [], 'no staging folder left');
});
