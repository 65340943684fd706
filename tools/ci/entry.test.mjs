// The "started directly" check of the entry scripts (tools/ci/entry.mjs) in the path forms of both
// systems, Windows' included (drive letters, backslashes, file:///D:/ addresses), and the entry
// scripts that ask it doing their work when started from a folder by a relative path.
//   node tools/ci/entry.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startedDirectly } from './entry.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, '..', '..');
const noLinks = () => null;

test('a script started by its own path, in every form either system gives it', () => {
  const cases = [
    // [what, platform, import.meta.url, argv[1], cwd, started directly]
    ['Windows: drive letter and backslashes (the CI job)', 'win32', 'file:///D:/a/lumeno/src/tests/fixtures/make-package.mjs',
      'D:\\a\\lumeno\\src\\tests\\fixtures\\make-package.mjs', 'D:\\a', true],
    ['Windows: the drive letter in lower case', 'win32', 'file:///D:/a/x.mjs', 'd:\\a\\x.mjs', 'C:\\', true],
    ['Windows: letters in another case', 'win32', 'file:///C:/Users/Runner/x.mjs', 'C:\\users\\RUNNER\\X.mjs', 'C:\\', true],
    ['Windows: relative to the current folder', 'win32', 'file:///D:/a/src/x.mjs', 'src\\x.mjs', 'D:\\a', true],
    ['Windows: forward slashes as Git Bash passes them', 'win32', 'file:///D:/a/x.mjs', 'D:/a/x.mjs', 'C:\\', true],
    ['Windows: a name outside ASCII (escaped in the URL)', 'win32',
      'file:///C:/%D0%9F%D0%BE%D0%BB%D1%8C%D0%B7%D0%BE%D0%B2%D0%B0%D1%82%D0%B5%D0%BB%D1%8C/x.mjs',
      'C:\\Пользователь\\x.mjs', 'C:\\', true],
    ['Windows: a space (escaped in the URL)', 'win32', 'file:///C:/Program%20Files/x.mjs', 'C:\\Program Files\\x.mjs', 'C:\\', true],
    ['Windows: a share', 'win32', 'file://server/share/x.mjs', '\\\\server\\share\\x.mjs', 'C:\\', true],
    ['Windows: another script', 'win32', 'file:///D:/a/x.mjs', 'D:\\a\\y.mjs', 'D:\\a', false],
    ['Windows: the same name on another drive', 'win32', 'file:///D:/a/x.mjs', 'C:\\a\\x.mjs', 'C:\\', false],
    ['POSIX: absolute', 'linux', 'file:///src/tests/x.mjs', '/src/tests/x.mjs', '/', true],
    ['POSIX: relative', 'linux', 'file:///src/tests/x.mjs', 'tests/x.mjs', '/src', true],
    ['POSIX: a space', 'linux', 'file:///a%20b/x.mjs', '/a b/x.mjs', '/', true],
    ['POSIX: case matters', 'linux', 'file:///src/x.mjs', '/src/X.mjs', '/', false],
    ['POSIX: another script', 'linux', 'file:///src/x.mjs', '/src/y.mjs', '/', false],
    ['no script at all (node -e)', 'linux', 'file:///src/x.mjs', undefined, '/', false],
    ['an address that is no file', 'linux', 'data:text/javascript,1', '/src/x.mjs', '/', false],
  ];
  for (const [what, platform, url, argv1, cwd, expected] of cases) {
    assert.equal(startedDirectly(url, argv1, { platform, cwd, realpath: noLinks }), expected, what);
  }
});

test('a script started through a link counts by its real path, as Node loads it', () => {
  const real = new Map([['/home/u/link.mjs', '/src/x.mjs'], ['/src/x.mjs', '/src/x.mjs']]);
  const realpath = (p) => real.get(p) ?? null;
  assert.equal(startedDirectly('file:///src/x.mjs', '/home/u/link.mjs', { platform: 'linux', cwd: '/', realpath }), true);
  assert.equal(startedDirectly('file:///src/x.mjs', '/home/u/other.mjs', { platform: 'linux', cwd: '/', realpath }), false);
  // Windows' short names (RUNNER~1) are links of that kind: the system's real path is the long one.
  const short = new Map([['C:\\Users\\RUNNER~1\\x.mjs', 'C:\\Users\\runneradmin\\x.mjs']]);
  assert.equal(startedDirectly('file:///C:/Users/runneradmin/x.mjs', 'C:\\Users\\RUNNER~1\\x.mjs',
    { platform: 'win32', cwd: 'C:\\', realpath: (p) => short.get(p) ?? null }), true);
});

test('this process: started directly, not when imported', () => {
  assert.equal(startedDirectly(import.meta.url), true);
  assert.equal(startedDirectly(new URL('./entry.mjs', import.meta.url).href), false);
});

// Here a path that is not the script's real one is a link to it (Node gives argv[1] as started,
// import.meta.url as the real path): a check that compares the two texts does nothing there, as
// it does on Windows.
test('the entry scripts that ask do their work when started by a relative path or a link', () => {
  const scratch = mkdtempSync(join(tmpdir(), 'lumeno-entry-'));
  try {
    const input = join(scratch, 'a.txt');
    writeFileSync(input, 'a\n');
    const makePackage = join(repo, 'tests', 'fixtures', 'make-package.mjs');
    const link = join(scratch, 'make-package.mjs');
    symlinkSync(makePackage, link);
    for (const [what, script, cwd] of [['relative', relative(repo, makePackage), repo], ['link', link, scratch]]) {
      const zip = join(scratch, `${what}.zip`);
      const made = spawnSync(process.execPath, [script, zip, `a.txt=${input}`], { cwd, encoding: 'utf8' });
      assert.equal(made.status, 0, `${what}: ${made.stderr}`);
      assert.ok(existsSync(zip), `${what}: make-package.mjs wrote the package`);
      assert.equal(readFileSync(zip).readUInt32LE(0), 0x04034b50, `${what}: a ZIP file`);
    }
    const runner = join(scratch, 'windows-tests.mjs');
    symlinkSync(join(here, 'windows-tests.mjs'), runner);
    for (const [what, script, cwd] of [['relative', 'tools/ci/windows-tests.mjs', repo], ['link', runner, scratch]]) {
      const usage = spawnSync(process.execPath, [script], { cwd, encoding: 'utf8' });
      assert.equal(usage.status, 2, `${what}: windows-tests.mjs answers with its usage`);
      assert.match(usage.stderr, /usage: windows-tests\.mjs pack/, what);
    }
  } finally {
    rmSync(scratch, { recursive: true, force: true });
  }
});
