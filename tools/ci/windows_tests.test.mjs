// The Windows CI job's artifact and its run, checked here: the list written from CTest's own
// (paths made relative, fixtures kept), the run's order and verdicts on a small list of Node
// commands, and the real build folder packed, unpacked and two of its Windows tests run from the
// copy through the shared runner (under Wine here, as on Windows they run natively).
//   node tools/ci/windows_tests.test.mjs BUILD_DIR
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve, win32 } from 'node:path';
import { fileURLToPath } from 'node:url';
import {
  listEntry, machinePath, resolveEntry, runPlan, skippedCases, summaryLines,
} from './windows-tests.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const script = join(here, 'windows-tests.mjs');
const buildDir = resolve(process.argv[2] ?? join(here, '..', '..', 'build', 'mingw'));
const scratch = mkdtempSync(join(tmpdir(), 'lumeno-windows-tests-'));
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));

test('a CTest entry becomes a list entry with every path relative to the artifact', () => {
  const src = '/src/tree';
  const bin = '/src/tree/build/mingw';
  const cases = [
    {
      what: 'a Windows test program through the runner',
      ctest: {
        name: 'core_test',
        command: ['/usr/bin/node', `${src}/tools/ci/run-windows.mjs`, `--wine=${bin}/wine-run`, `${bin}/src/core/core_test.exe`],
        properties: [
          { name: 'ENVIRONMENT', value: [`LUMENO_SOURCE_DIR=${src}`, `LUMENO_BINARY_DIR=${bin}`, 'PLAIN=1'] },
          { name: 'FIXTURES_REQUIRED', value: ['wine', 'links'] },
          { name: 'LABELS', value: ['windows'] },
          { name: 'TIMEOUT', value: 120 },
          { name: 'WORKING_DIRECTORY', value: `${bin}/src/core` },
        ],
      },
      entry: {
        name: 'core_test',
        command: ['node', '$ROOT/src/tools/ci/run-windows.mjs', '--wine=$ROOT/bin/wine-run', '$ROOT/bin/src/core/core_test.exe'],
        env: { LUMENO_SOURCE_DIR: '$ROOT/src', LUMENO_BINARY_DIR: '$ROOT/bin', PLAIN: '1' },
        cwd: '$ROOT/bin/src/core',
        timeout: 120,
        fixturesRequired: ['wine', 'links'],
        fixturesSetup: [],
        fixturesCleanup: [],
      },
    },
    {
      what: 'a fixture set-up in a shell, paths inside its command line',
      ctest: {
        name: 'links',
        command: ['/usr/bin/sh', '-c', `rm -rf '${bin}/test-links' && ln -s ../outside '${bin}/test-links/l'`],
        properties: [{ name: 'FIXTURES_SETUP', value: 'links' }, { name: 'WORKING_DIRECTORY', value: bin }],
      },
      entry: {
        name: 'links',
        command: ['sh', '-c', "rm -rf '$ROOT/bin/test-links' && ln -s ../outside '$ROOT/bin/test-links/l'"],
        env: {},
        cwd: '$ROOT/bin',
        timeout: 1500,
        fixturesRequired: [],
        fixturesSetup: ['links'],
        fixturesCleanup: [],
      },
    },
  ];
  for (const c of cases) assert.deepEqual(listEntry(c.ctest, bin, src), c.entry, c.what);
});

test('$ROOT becomes the artifact folder: native paths alone, forward slashes inside a command line', () => {
  const entry = {
    name: 't',
    command: ['node', '$ROOT/src/x.mjs', '--wine=$ROOT/bin/wine-run', "sh -c 'ls $ROOT/bin'"],
    env: { A: '$ROOT/bin', B: 'plain' },
    cwd: '$ROOT/bin/src',
    timeout: 1, fixturesRequired: [], fixturesSetup: [], fixturesCleanup: [],
  };
  // Here, and as the CI job's Windows machine has it (the runner's path module is Windows' there).
  const here = resolve(scratch, 'unpacked');
  const cases = [
    ['this system', here, undefined, {
      command: ['node', join(here, 'src', 'x.mjs'), `--wine=${here}/bin/wine-run`, `sh -c 'ls ${here}/bin'`],
      env: { A: join(here, 'bin'), B: 'plain' }, cwd: join(here, 'bin', 'src'),
    }],
    ['Windows, a drive letter and backslashes', 'D:\\a\\lumeno\\lumeno-windows-tests', win32, {
      command: ['node', 'D:\\a\\lumeno\\lumeno-windows-tests\\src\\x.mjs', '--wine=D:/a/lumeno/lumeno-windows-tests/bin/wine-run',
        "sh -c 'ls D:/a/lumeno/lumeno-windows-tests/bin'"],
      env: { A: 'D:\\a\\lumeno\\lumeno-windows-tests\\bin', B: 'plain' },
      cwd: 'D:\\a\\lumeno\\lumeno-windows-tests\\bin\\src',
    }],
    ['Windows, forward slashes and a trailing one', 'D:/a/lumeno/lumeno-windows-tests/', win32, {
      command: ['node', 'D:\\a\\lumeno\\lumeno-windows-tests\\src\\x.mjs', '--wine=D:/a/lumeno/lumeno-windows-tests/bin/wine-run',
        "sh -c 'ls D:/a/lumeno/lumeno-windows-tests/bin'"],
      env: { A: 'D:\\a\\lumeno\\lumeno-windows-tests\\bin', B: 'plain' },
      cwd: 'D:\\a\\lumeno\\lumeno-windows-tests\\bin\\src',
    }],
  ];
  for (const [what, root, path, expected] of cases) {
    const resolved = resolveEntry(entry, root, path);
    assert.deepEqual({ command: resolved.command, env: resolved.env, cwd: resolved.cwd }, expected, what);
  }
});

test('no path of the packing machine may stay in the list, in either system\'s form', () => {
  const cases = [
    ['/usr/bin/node', true], ["sh -c 'rm -rf /home/u/build'", true], ['LUMENO=Z:\\home\\u\\build', true],
    ['--root=C:/Users/u', true], ['file:///D:/a/x.mjs', true], ['"D:\\a\\b"', true],
    ['$ROOT/bin/x.exe', false], ['--wine=$ROOT/bin/wine-run', false], ["sh -c 'ls $ROOT/bin'", false],
    ['node', false], ['1', false], ['a:b', false], ['https://localhost:1/x', false],
  ];
  for (const [text, left] of cases) assert.equal(machinePath(text), left, text);
});

test('the plan runs every test of the list once: set-ups first, a set-up nobody needs as a test', () => {
  const entry = (name, more = {}) => ({ name, fixturesRequired: [], fixturesSetup: [], fixturesCleanup: [], ...more });
  const list = [
    entry('uses_f', { fixturesRequired: ['f', 'wine'] }),
    entry('cleanup_f', { fixturesCleanup: ['f'] }),
    entry('setup_f', { fixturesSetup: ['f'] }),
    // Sets up a fixture whose only user does not run on Windows (not in the list).
    entry('shortcuts_test', { fixturesSetup: ['links'] }),
    entry('cleanup_nobody', { fixturesCleanup: ['unused'] }),
    entry('plain'),
  ];
  const plan = (only) => runPlan(list, only && new Set(only)).map((p) => `${p.kind} ${p.test.name}`);
  assert.deepEqual(plan(), ['setup setup_f', 'test uses_f', 'test shortcuts_test', 'test plain',
    'cleanup cleanup_f', 'cleanup cleanup_nobody']);
  assert.equal(plan().length, list.length, 'as many run as listed');
  assert.deepEqual(plan(['uses_f']), ['setup setup_f', 'test uses_f', 'cleanup cleanup_f']);
  assert.deepEqual(plan(['shortcuts_test']), ['test shortcuts_test']);
  assert.deepEqual(plan(['plain']), ['test plain']);
});

test('skipped cases are found by name with their reasons: GoogleTest and node:test', () => {
  const gtest = [
    '[==========] Running 3 tests from 1 test suite.',
    '[ RUN      ] LumenoSetupExe.Window',
    'D:\\a\\src\\webview2_exe_test.cpp:144: Skipped',
    'a WebView2 Runtime is installed machine-wide',
    'second line',
    '',
    '[  SKIPPED ] LumenoSetupExe.Window (3 ms)',
    '[ RUN      ] LumenoSetupExe.Plain',
    '[       OK ] LumenoSetupExe.Plain (1 ms)',
    '[ RUN      ] Sha256.Fast',
    'sha256_test.cpp:84: Skipped',
    '',
    '[  SKIPPED ] Sha256.Fast (0 ms)',
    '[  PASSED  ] 1 test.',
    '[  SKIPPED ] 2 tests, listed below:',
    '[  SKIPPED ] LumenoSetupExe.Window',
    '[  SKIPPED ] Sha256.Fast',
  ];
  const expected = [
    { name: 'LumenoSetupExe.Window', reason: 'a WebView2 Runtime is installed machine-wide second line' },
    { name: 'Sha256.Fast', reason: 'no reason given' },
  ];
  assert.deepEqual(skippedCases(gtest.join('\n')), expected, 'LF');
  assert.deepEqual(skippedCases(gtest.join('\r\n')), expected, 'CRLF, as a Windows program writes it');
  const tap = ['TAP version 13', '# Subtest: a', 'ok 1 - a', '# Subtest: b', 'ok 2 - b # SKIP no Chrome here',
    '    ok 1 - inner # SKIP', 'not ok 3 - c', '# skipped 1'].join('\n');
  assert.deepEqual(skippedCases(tap), [{ name: 'b', reason: 'no Chrome here' }, { name: 'inner', reason: 'no reason given' }]);
  assert.deepEqual(skippedCases('\u2714 a (1.2ms)\n\ufe63 b (0.1ms) # no Chrome here\n'), [{ name: 'b', reason: 'no Chrome here' }]);
  assert.deepEqual(skippedCases('[  PASSED  ] 3 tests.\n# skipped 0\n'), []);
});

test('the summary line: listed, run, passed, skipped cases by name', () => {
  const base = { listed: 3, run: 3, passed: 3, failed: [], notRun: [], skipped: [], ok: true };
  assert.deepEqual(summaryLines(base), ['windows tests: 3 listed, 3 run, 3 passed, 0 failed, 0 cases skipped',
    'windows tests: passed']);
  assert.deepEqual(summaryLines({ ...base, run: 2, passed: 2, notRun: ['c'], ok: false,
    skipped: [{ test: 'a', name: 'S.C', reason: 'why' }] }), [
    'windows tests: 3 listed, 2 run, 2 passed, 0 failed, 1 cases skipped', 'not run: c', 'skipped: a: S.C: why',
    'windows tests: FAILED (3 listed but 2 run)']);
});

test('the run: set-ups before their tests, clean-ups last, skips named, failures named, exit 1', () => {
  const root = join(scratch, 'small');
  mkdirSync(root, { recursive: true });
  const node = (code) => ['node', '-e', code];
  const entry = (name, command, more = {}) => ({
    name, command, env: { MARK: '$ROOT/mark' }, cwd: '$ROOT', timeout: 60,
    fixturesRequired: [], fixturesSetup: [], fixturesCleanup: [], ...more,
  });
  const gtestSkip = node("console.log('[ RUN      ] S.Win\\nx.cpp:1: Skipped\\nno runtime\\n\\n[  SKIPPED ] S.Win (0 ms)')");
  const tests = [
    entry('uses_f', node("process.exit(require('fs').existsSync(process.env.MARK) ? 0 : 4)"), { fixturesRequired: ['f', 'wine'] }),
    entry('fails', node('console.log("some output"); process.exit(3)')),
    entry('needs_g', node('process.exit(0)'), { fixturesRequired: ['g'] }),
    entry('cleanup_f', node("require('fs').rmSync(process.env.MARK)"), { fixturesCleanup: ['f'] }),
    entry('setup_g', node('process.exit(5)'), { fixturesSetup: ['g'] }),
    entry('setup_f', node("require('fs').writeFileSync(process.env.MARK, 'x')"), { fixturesSetup: ['f'] }),
    entry('setup_nobody_needs', node('process.exit(0)'), { fixturesSetup: ['links'] }),
    entry('skips', gtestSkip),
  ];
  writeFileSync(join(root, 'tests.json'), JSON.stringify({ tests }));
  const r = spawnSync(process.execPath, [script, 'run', root], { encoding: 'utf8' });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  const lines = r.stdout.trim().split('\n').map((l) => l.replace(/ \(.*$/, ''));
  assert.deepEqual(lines, ['ok setup_f', 'ok uses_f', 'FAILED fails', 'FAILED setup_g', 'FAILED needs_g',
    'ok setup_nobody_needs', 'ok skips', 'ok cleanup_f',
    'windows tests: 8 listed, 7 run, 5 passed, 3 failed, 1 cases skipped', 'not run: needs_g',
    'failed: fails, setup_g, needs_g', 'skipped: skips: S.Win: no runtime', 'windows tests: FAILED']);
  assert.match(r.stdout, /FAILED fails \(exit 3; .*fails\.log\)/);
  assert.match(r.stdout, /FAILED needs_g \(not run: the set-up of g failed\)/);
  assert.match(r.stdout, /ok skips \(1 skipped: S\.Win\)/);
  assert.match(r.stdout, /windows tests: FAILED \(8 listed but 7 run\)/);
  assert.match(readFileSync(join(root, 'logs', 'fails.log'), 'utf8'), /some output\n[\s\S]*== exit 3/);
  assert.equal(existsSync(join(root, 'mark')), false, 'the clean-up ran');
  const summary = JSON.parse(readFileSync(join(root, 'logs', 'summary.json'), 'utf8'));
  assert.deepEqual(summary, { listed: 8, run: 7, passed: 5, failed: ['fails', 'setup_g', 'needs_g'], notRun: ['needs_g'],
    skipped: [{ test: 'skips', name: 'S.Win', reason: 'no runtime' }], ok: false });
  const again = spawnSync(process.execPath, [script, 'summary', join(root, 'logs')], { encoding: 'utf8' });
  assert.equal(again.status, 1);
  assert.equal(again.stdout, r.stdout.slice(r.stdout.indexOf('windows tests:')));

  const only = spawnSync(process.execPath, [script, 'run', root, '--only', 'uses_f,skips'], { encoding: 'utf8' });
  assert.equal(only.status, 0, only.stdout + only.stderr);
  assert.deepEqual(only.stdout.trim().split('\n'), ['ok setup_f', 'ok uses_f', 'ok skips (1 skipped: S.Win)', 'ok cleanup_f',
    'windows tests: 4 listed, 4 run, 4 passed, 0 failed, 1 cases skipped', 'skipped: skips: S.Win: no runtime',
    'windows tests: passed']);
  const unknown = spawnSync(process.execPath, [script, 'run', root, '--only', 'nope'], { encoding: 'utf8' });
  assert.equal(unknown.status, 1);
  assert.match(unknown.stderr, /not in the list: nope/);
  const none = spawnSync(process.execPath, [script, 'summary', join(root, 'no-logs')], { encoding: 'utf8' });
  assert.equal(none.status, 1);
  assert.match(none.stdout, /no summary .*the run did not finish/);
});

test('the build folder packed, unpacked, and its Windows tests run from the copy', { timeout: 900000 }, () => {
  const out = join(scratch, 'pack');
  const packed = spawnSync(process.execPath, [script, 'pack', buildDir, out], { encoding: 'utf8' });
  assert.equal(packed.status, 0, packed.stdout + packed.stderr);
  const list = readFileSync(join(out, 'lumeno-windows-tests', 'tests.json'), 'utf8');
  const names = JSON.parse(list).tests.map((t) => t.name);
  for (const name of ['core_test', 'portable_install_test', 'download_test', 'webview2_exe_test', 'platform_test_links']) {
    assert.ok(names.includes(name), `${name} is in the list`);
  }
  for (const name of ['wine_start', 'wine_stop', 'demo_release_test', 'release_build', 'shortcuts_readers_test']) {
    assert.ok(!names.includes(name), `${name} (for this machine only) is not`);
  }
  const sourceDir = resolve(here, '..', '..');
  assert.ok(!list.includes(buildDir) && !list.includes(sourceDir), 'no path of this machine in the list');

  const unpacked = join(scratch, 'unpacked');
  mkdirSync(unpacked);
  execFileSync('tar', ['-xzf', join(out, 'lumeno-windows-tests.tar.gz'), '-C', unpacked]);
  rmSync(out, { recursive: true, force: true });
  const root = join(unpacked, 'lumeno-windows-tests');
  for (const file of ['bin/bin/LumenoSetup-dev.exe', 'bin/demo-release/Lumeno_0.2.10_portable.zip', 'bin/fixtures/pki/ca.pem',
    'src/page/index.html', 'src/tools/ci/run-windows.mjs', 'src/package-lock.json']) {
    assert.ok(existsSync(join(root, file)), `${file} is in the artifact`);
  }
  // A program with a link fixture made by a shell command, and one that reads the built programs.
  const r = spawnSync(process.execPath, [script, 'run', root, '--only', 'platform_test,app_identity_test'],
    { encoding: 'utf8', timeout: 600000 });
  assert.equal(r.status, 0, r.stdout + r.stderr);
  assert.deepEqual(r.stdout.trim().split('\n'), ['ok platform_test_links', 'ok platform_test', 'ok app_identity_test',
    'windows tests: 3 listed, 3 run, 3 passed, 0 failed, 0 cases skipped', 'windows tests: passed']);
  assert.match(readFileSync(join(root, 'logs', 'app_identity_test.log'), 'utf8'), /\[ {2}PASSED {2}\]/);
});
