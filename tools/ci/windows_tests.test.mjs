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
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { listEntry, resolveEntry } from './windows-tests.mjs';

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
  const root = resolve(scratch, 'unpacked');
  const slashed = root.split('\\').join('/');
  const resolved = resolveEntry({
    name: 't',
    command: ['node', '$ROOT/src/x.mjs', '--wine=$ROOT/bin/wine-run', "sh -c 'ls $ROOT/bin'"],
    env: { A: '$ROOT/bin', B: 'plain' },
    cwd: '$ROOT/bin/src',
    timeout: 1, fixturesRequired: [], fixturesSetup: [], fixturesCleanup: [],
  }, root);
  assert.deepEqual(resolved.command, ['node', join(root, 'src', 'x.mjs'), `--wine=${slashed}/bin/wine-run`,
    `sh -c 'ls ${slashed}/bin'`]);
  assert.deepEqual(resolved.env, { A: join(root, 'bin'), B: 'plain' });
  assert.equal(resolved.cwd, join(root, 'bin', 'src'));
});

test('the run: set-ups before their tests, clean-ups last, failures named, exit 1', () => {
  const root = join(scratch, 'small');
  mkdirSync(root, { recursive: true });
  const node = (code) => ['node', '-e', code];
  const entry = (name, command, more = {}) => ({
    name, command, env: { MARK: '$ROOT/mark' }, cwd: '$ROOT', timeout: 60,
    fixturesRequired: [], fixturesSetup: [], fixturesCleanup: [], ...more,
  });
  const tests = [
    entry('uses_f', node("process.exit(require('fs').existsSync(process.env.MARK) ? 0 : 4)"), { fixturesRequired: ['f', 'wine'] }),
    entry('fails', node('console.log("some output"); process.exit(3)')),
    entry('needs_g', node('process.exit(0)'), { fixturesRequired: ['g'] }),
    entry('cleanup_f', node("require('fs').rmSync(process.env.MARK)"), { fixturesCleanup: ['f'] }),
    entry('setup_g', node('process.exit(5)'), { fixturesSetup: ['g'] }),
    entry('setup_f', node("require('fs').writeFileSync(process.env.MARK, 'x')"), { fixturesSetup: ['f'] }),
  ];
  writeFileSync(join(root, 'tests.json'), JSON.stringify({ tests }));
  const r = spawnSync(process.execPath, [script, 'run', root], { encoding: 'utf8' });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  const lines = r.stdout.trim().split('\n').map((l) => l.replace(/ \(.*$/, ''));
  assert.deepEqual(lines, ['ok setup_f', 'ok uses_f', 'FAILED fails', 'FAILED setup_g', 'FAILED needs_g',
    'ok cleanup_f', '3 of 6 passed; failed: fails, setup_g, needs_g']);
  assert.match(r.stdout, /FAILED fails \(exit 3; .*fails\.log\)/);
  assert.match(r.stdout, /FAILED needs_g \(not run: the set-up of g failed\)/);
  assert.match(readFileSync(join(root, 'logs', 'fails.log'), 'utf8'), /some output\n[\s\S]*== exit 3/);
  assert.equal(existsSync(join(root, 'mark')), false, 'the clean-up ran');

  const only = spawnSync(process.execPath, [script, 'run', root, '--only', 'uses_f'], { encoding: 'utf8' });
  assert.equal(only.status, 0, only.stdout + only.stderr);
  assert.deepEqual(only.stdout.trim().split('\n'), ['ok setup_f', 'ok uses_f', 'ok cleanup_f', '3 of 3 passed']);
  const unknown = spawnSync(process.execPath, [script, 'run', root, '--only', 'nope'], { encoding: 'utf8' });
  assert.equal(unknown.status, 1);
  assert.match(unknown.stderr, /not in the list: nope/);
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
  assert.deepEqual(r.stdout.trim().split('\n'), ['ok platform_test_links', 'ok platform_test', 'ok app_identity_test', '3 of 3 passed']);
  assert.match(readFileSync(join(root, 'logs', 'app_identity_test.log'), 'utf8'), /\[ {2}PASSED {2}\]/);
});
