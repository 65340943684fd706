#!/usr/bin/env node
// The Windows tests as one artifact, and their run from it: what the Windows CI job runs, with
// nothing listed twice. CMake registers every test; the ones that run on Windows carry the
// label "windows". `pack` takes that list from CTest (ctest --show-only=json-v1), makes every
// path in it relative to the artifact, and copies the source tree and the built test programs
// beside it; `run` runs the list from an unpacked artifact, each program through
// tools/ci/run-windows.mjs as CTest runs it here.
//
//   node windows-tests.mjs pack BUILD_DIR OUT_DIR
//       writes OUT_DIR/lumeno-windows-tests/ (tests.json, src/, bin/) and
//       OUT_DIR/lumeno-windows-tests.tar.gz
//   node windows-tests.mjs run ARTIFACT_DIR [--logs DIR] [--only NAME,NAME...]
//       runs the listed tests one at a time (each after the set-ups of its fixtures, a set-up no
//       test needs as a test of its own, clean-ups last); each test's output goes to
//       DIR/NAME.log (default ARTIFACT_DIR/logs); one line per test, then the summary (also
//       DIR/summary.json): tests listed, run, passed, failed, and every skipped case by name with
//       its reason. Exit code 1 when any test failed or the number run differs from the number
//       listed
//   node windows-tests.mjs summary DIR
//       prints the summary of the run whose logs are in DIR again (the CI job's last step)
//
// In tests.json every path of the source tree starts with "$ROOT/src" and every path of the
// build folder with "$ROOT/bin"; `run` puts the artifact's absolute folder for "$ROOT". Programs
// that CTest found by absolute path outside both (node, sh) are named by their file name and
// looked up on PATH.
import { execFileSync, spawn } from 'node:child_process';
import {
  appendFileSync, copyFileSync, createWriteStream, existsSync, mkdirSync, readFileSync, readdirSync, rmSync,
  writeFileSync,
} from 'node:fs';
import pathOfThisSystem, { basename, dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { startedDirectly } from './entry.mjs';

const sourceDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const LABEL = 'windows';
const ROOT = '$ROOT';

// ---- pack ----------------------------------------------------------------------------------------

// Folders of the source tree that are not sources. Of a build folder: the folders the tests read
// as data whole, elsewhere the programs only (no objects, libraries, CMake's or Ninja's files, the
// Wine world, or what earlier test runs left in test-* folders).
const SKIP_SOURCE = new Set(['.git', 'build', 'node_modules', 'out']);
const BUILD_DATA = new Set(['bin', 'fixtures', 'demo-release', 'generated', 'zip-fixtures']);
const SKIP_BUILD = (name) => ['CMakeFiles', '_deps', 'Testing', 'wine', 'lib', 'engine-artifacts'].includes(name) ||
  name.startsWith('test-') || name.startsWith('release');
const OBJECT = /\.(obj|o|a|d|rsp)$/;

// Copies the files below `from` that `keep(entry, path)` accepts (folders too; links are left
// out: the tests' fixtures make theirs where they run); a file or folder that went away meanwhile
// (another test's output) is left out.
function copyTree(from, to, keep) {
  let count = 0;
  let entries;
  try {
    entries = readdirSync(from, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return 0;
    throw err;
  }
  for (const entry of entries) {
    const source = join(from, entry.name);
    if (!keep(entry, source)) continue;
    if (entry.isDirectory()) {
      count += copyTree(source, join(to, entry.name), keep);
    } else if (entry.isFile()) {
      mkdirSync(to, { recursive: true });
      try {
        copyFileSync(source, join(to, entry.name));
        count++;
      } catch (err) {
        if (err.code !== 'ENOENT') throw err;
      }
    }
  }
  return count;
}

// `text` with the two trees written as $ROOT/src and $ROOT/bin (the build folder may lie inside
// the source tree, so it is replaced first).
function relativeText(text, buildDir, srcDir) {
  return text.split(buildDir).join(`${ROOT}/bin`).split(srcDir).join(`${ROOT}/src`);
}

// One test of CTest's JSON as the artifact lists it.
export function listEntry(test, buildDir, srcDir) {
  const props = Object.fromEntries((test.properties ?? []).map((p) => [p.name, p.value]));
  const rel = (text) => relativeText(text, buildDir, srcDir);
  const command = test.command.map(rel);
  // A program CTest found by absolute path outside both trees: by name, from PATH.
  if (command[0].startsWith('/')) command[0] = basename(command[0]);
  const list = (value) => (value === undefined ? [] : [].concat(value));
  const env = {};
  for (const line of list(props.ENVIRONMENT)) {
    const at = line.indexOf('=');
    env[line.slice(0, at)] = rel(line.slice(at + 1));
  }
  return {
    name: test.name,
    command,
    env,
    cwd: rel(props.WORKING_DIRECTORY ?? buildDir),
    timeout: props.TIMEOUT ?? 1500,
    fixturesRequired: list(props.FIXTURES_REQUIRED),
    fixturesSetup: list(props.FIXTURES_SETUP),
    fixturesCleanup: list(props.FIXTURES_CLEANUP),
  };
}

// Whether `text` holds an absolute path of a machine, alone or inside a command line: a POSIX
// one, a drive path of either slash (Wine's Z:\\ of this machine included) or a file URL.
export const machinePath = (text) => /(^|[\s'"=])(\/[\w.]|[A-Za-z]:[\\/]|file:\/\/)/.test(text);

// The tests labelled for Windows, from CTest's own list of the build folder.
export function windowsTests(ctestJson, buildDir, srcDir) {
  const labelled = (t) => (t.properties ?? []).some((p) => p.name === 'LABELS' && [].concat(p.value).includes(LABEL));
  return ctestJson.tests.filter(labelled).map((t) => listEntry(t, buildDir, srcDir));
}

function pack(buildDirArg, outDirArg) {
  const buildDir = resolve(buildDirArg);
  const outDir = resolve(outDirArg);
  const json = JSON.parse(execFileSync('ctest', ['--test-dir', buildDir, '--show-only=json-v1'],
    { encoding: 'utf8', maxBuffer: 64 << 20 }));
  const tests = windowsTests(json, buildDir, sourceDir);
  if (tests.length === 0) throw new Error(`no test of ${buildDir} carries the label "${LABEL}"`);
  // Nothing of this machine may be left: no absolute path in a command, its environment or its
  // folder, alone or inside a command line.
  for (const t of tests) {
    const leftover = [...t.command, ...Object.values(t.env), t.cwd].find(machinePath);
    if (leftover) throw new Error(`${t.name}: a path of this machine is left in the list: ${leftover}`);
  }

  const name = 'lumeno-windows-tests';
  const root = join(outDir, name);
  rmSync(root, { recursive: true, force: true });
  rmSync(`${root}.tar.gz`, { force: true });
  mkdirSync(root, { recursive: true });
  const inside = (path, dir) => path === dir || path.startsWith(dir + sep);
  const sources = copyTree(sourceDir, join(root, 'src'), (e, path) => !inside(path, outDir) &&
    !(e.isDirectory() && dirname(path) === sourceDir && SKIP_SOURCE.has(e.name)));
  const built = copyTree(buildDir, join(root, 'bin'), (e, path) => {
    if (inside(path, outDir)) return false;
    const rel = relative(buildDir, path);
    const top = rel.split(sep)[0];
    if (e.isDirectory()) return e.name !== 'CMakeFiles' && (rel.includes(sep) || !SKIP_BUILD(top));
    if (BUILD_DATA.has(top) && rel.includes(sep)) return !OBJECT.test(e.name);
    return /\.(exe|dll)$/i.test(e.name) || rel === 'wine-run';
  });
  writeFileSync(join(root, 'tests.json'), JSON.stringify({ tests }, null, 1) + '\n');
  execFileSync('tar', ['-czf', `${name}.tar.gz`, name], { cwd: outDir });
  console.log(`pack: ${tests.length} tests (${tests.map((t) => t.name).join(', ')})`);
  console.log(`pack: ${sources} source files, ${built} files of ${relative(process.cwd(), buildDir) || '.'}`);
  console.log(`pack: ${join(outDir, `${name}.tar.gz`)}`);
}

// ---- run -----------------------------------------------------------------------------------------

// The list with $ROOT replaced: paths in arguments and the environment in the system's form,
// inside a shell command line with forward slashes (which every shell and Windows accept).
// `path` is the running system's path module (the tests give Windows' on any system).
export function resolveEntry(entry, root, path = pathOfThisSystem) {
  const native = (text) => (text.startsWith(ROOT) ? path.resolve(root, '.' + text.slice(ROOT.length)) : text);
  const slashed = path.resolve(root).split(path.sep).join('/');
  const any = (text) => native(text).split(ROOT).join(slashed);
  return {
    ...entry,
    command: entry.command.map(any),
    env: Object.fromEntries(Object.entries(entry.env).map(([k, v]) => [k, any(v)])),
    cwd: native(entry.cwd),
  };
}

// The order of a run of `all` (every test of the list, or the names of `only`): each test after
// the set-ups of the fixtures it requires; a set-up that no test of the run requires runs as a
// test of its own where it stands (it tests something, even when the tests that need it do not
// run on Windows); the clean-ups last, of the fixtures that were set up and those no test of the
// run requires. Returns [{ test, kind: 'setup' | 'test' | 'cleanup' }]: every test asked for
// appears once.
export function runPlan(all, only = null) {
  const asked = (t) => !only || only.has(t.name);
  const isSetup = (t) => t.fixturesSetup.length > 0;
  const isCleanup = (t) => t.fixturesCleanup.length > 0 && !isSetup(t);
  const ordinary = all.filter((t) => !isSetup(t) && !isCleanup(t) && asked(t));
  const required = new Set(ordinary.flatMap((t) => t.fixturesRequired));
  const plan = [];
  const planned = new Set();
  const add = (test, kind) => {
    if (planned.has(test.name)) return;
    planned.add(test.name);
    plan.push({ test, kind });
  };
  for (const test of all) {
    if (isSetup(test)) {
      // Run before its first user below, or here when nobody in this run uses it.
      if (asked(test) && !test.fixturesSetup.some((f) => required.has(f))) add(test, 'test');
      continue;
    }
    if (isCleanup(test) || !asked(test)) continue;
    for (const fixture of test.fixturesRequired) {
      for (const setup of all.filter((s) => isSetup(s) && s.fixturesSetup.includes(fixture))) add(setup, 'setup');
    }
    add(test, 'test');
  }
  const setUp = new Set(plan.filter((p) => p.kind === 'setup').flatMap((p) => p.test.fixturesSetup));
  for (const test of all.filter(isCleanup)) {
    const mine = test.fixturesCleanup.some((f) => setUp.has(f));
    const unused = !test.fixturesCleanup.some((f) => required.has(f));
    if (mine || (unused && asked(test))) add(test, 'cleanup');
  }
  return plan;
}

// The cases a test's output says were skipped, with their reasons: GoogleTest's
//   [ RUN      ] Suite.Case
//   file:line: Skipped
//   REASON...
//   [  SKIPPED ] Suite.Case (N ms)
// and node:test's "ok N - NAME # SKIP REASON" (TAP) or "﹣ NAME (N ms) # REASON" (its default
// reporter).
export function skippedCases(output) {
  const lines = output.split(/\r?\n/);
  const found = [];
  let caseLines = [];
  for (const line of lines) {
    if (/^\[ RUN {6}\] /.test(line)) {
      caseLines = [];
      continue;
    }
    const gtest = /^\[ {2}SKIPPED \] (\S+) \(\d+ ms\)$/.exec(line);
    if (gtest) {
      const marker = caseLines.findIndex((l) => /(^|: )Skipped$/.test(l));
      const reason = marker < 0 ? '' : caseLines.slice(marker + 1).join(' ').trim();
      found.push({ name: gtest[1], reason: reason || 'no reason given' });
      caseLines = [];
      continue;
    }
    caseLines.push(line);
    const tap = /^\s*ok \d+ - (.+?) # SKIP\b\s*(.*)$/i.exec(line);
    const pretty = /^\s*﹣ (.+?) \([\d.]+m?s\) # (.*)$/.exec(line);
    const node = tap ?? pretty;
    if (node) found.push({ name: node[1], reason: node[2].trim() || 'no reason given' });
  }
  return found;
}

// The summary of a run as one line: listed (what the run was asked for), run, passed, failed,
// skipped cases by name with their reasons.
export function summaryLines(summary) {
  const lines = [`windows tests: ${summary.listed} listed, ${summary.run} run, ${summary.passed} passed` +
    `, ${summary.failed.length} failed, ${summary.skipped.length} cases skipped`];
  if (summary.notRun.length) lines.push(`not run: ${summary.notRun.join(', ')}`);
  if (summary.failed.length) lines.push(`failed: ${summary.failed.join(', ')}`);
  for (const s of summary.skipped) lines.push(`skipped: ${s.test}: ${s.name}: ${s.reason}`);
  lines.push(summary.ok ? 'windows tests: passed' : 'windows tests: FAILED' +
    (summary.run !== summary.listed ? ` (${summary.listed} listed but ${summary.run} run)` : ''));
  return lines;
}

// Runs one test with its output in `log`; resolves { code, reason }. A test over its time is
// ended with everything it started.
function runOne(test, log) {
  return new Promise((done) => {
    mkdirSync(test.cwd, { recursive: true });
    const out = createWriteStream(log);
    out.write(`$ ${test.command.join(' ')}\n(in ${test.cwd})\n`);
    const onWindows = process.platform === 'win32';
    const child = spawn(test.command[0], test.command.slice(1), {
      cwd: test.cwd, env: { ...process.env, ...test.env }, stdio: ['ignore', 'pipe', 'pipe'],
      detached: !onWindows, windowsHide: true,
    });
    child.stdout.pipe(out, { end: false });
    child.stderr.pipe(out, { end: false });
    let reason = null;
    const timer = setTimeout(() => {
      reason = `over its ${test.timeout} s`;
      if (onWindows) spawn('taskkill', ['/T', '/F', '/PID', String(child.pid)], { stdio: 'ignore' });
      else try { process.kill(-child.pid, 'SIGKILL'); } catch (_) { /* gone */ }
    }, test.timeout * 1000);
    const finish = (code, why) => {
      clearTimeout(timer);
      out.end(`\n== exit ${code}${why ? ` (${why})` : ''}\n`, () => done({ code, reason: why }));
    };
    child.on('error', (err) => finish(127, `cannot start: ${err.message}`));
    child.on('close', (code, signal) => finish(code ?? 1, reason ?? (signal ? `signal ${signal}` : null)));
  });
}

async function run(artifactArg, options) {
  const root = resolve(artifactArg);
  const logs = resolve(options.logs ?? join(root, 'logs'));
  mkdirSync(logs, { recursive: true });
  const all = JSON.parse(readFileSync(join(root, 'tests.json'), 'utf8')).tests.map((t) => resolveEntry(t, root));
  const only = options.only ? new Set(options.only.split(',')) : null;
  if (only) {
    const unknown = [...only].filter((n) => !all.some((t) => t.name === n));
    if (unknown.length) throw new Error(`not in the list: ${unknown.join(', ')}`);
  }
  const plan = runPlan(all, only);
  // What the run was asked for: the whole list, or the tests named and their set-ups and
  // clean-ups. Each of them must run; a test the plan left out would pass unseen.
  const listed = only ? plan.length : all.length;

  const results = [];  // { name, ran, passed, skipped }
  const fixtures = new Map();  // fixture -> its set-up passed
  for (const { test, kind } of plan) {
    const missing = kind === 'cleanup' ? [] : test.fixturesRequired.filter((f) => fixtures.get(f) === false);
    if (missing.length) {
      results.push({ name: test.name, ran: false, passed: false, skipped: [] });
      console.log(`FAILED ${test.name} (not run: the set-up of ${missing.join(', ')} failed)`);
      continue;
    }
    const log = join(logs, `${test.name}.log`);
    const { code, reason } = await runOne(test, log);
    const passed = code === 0;
    const skipped = skippedCases(readFileSync(log, 'utf8'));
    results.push({ name: test.name, ran: true, passed, skipped });
    if (kind === 'setup') for (const f of test.fixturesSetup) fixtures.set(f, passed);
    const skipNote = skipped.length ? `; ${skipped.length} skipped: ${skipped.map((c) => c.name).join(', ')}` : '';
    console.log(passed ? `ok ${test.name}${skipNote ? ` (${skipNote.slice(2)})` : ''}`
      : `FAILED ${test.name} (exit ${code}${reason ? `, ${reason}` : ''}${skipNote}; ${relative(process.cwd(), log)})`);
  }
  const ran = results.filter((r) => r.ran);
  const summary = {
    listed,
    run: ran.length,
    passed: ran.filter((r) => r.passed).length,
    failed: results.filter((r) => !r.passed).map((r) => r.name),
    notRun: [...(only ? plan.map((p) => p.test) : all)].map((t) => t.name).filter((n) => !ran.some((r) => r.name === n)),
    skipped: results.flatMap((r) => r.skipped.map((c) => ({ test: r.name, ...c }))),
  };
  summary.ok = summary.failed.length === 0 && summary.run === summary.listed;
  writeFileSync(join(logs, 'summary.json'), JSON.stringify(summary, null, 1) + '\n');
  for (const line of summaryLines(summary)) console.log(line);
  return summary.ok ? 0 : 1;
}

// The summary of a finished run (its logs folder), for the end of the CI job; also appended in
// Markdown to the file GITHUB_STEP_SUMMARY names, when it is set. Exit 1 when the run left no
// summary or did not pass.
function summarize(logsArg) {
  const file = join(resolve(logsArg), 'summary.json');
  if (!existsSync(file)) {
    console.log(`windows tests: no summary (${file}): the run did not finish`);
    return 1;
  }
  const summary = JSON.parse(readFileSync(file, 'utf8'));
  const lines = summaryLines(summary);
  for (const line of lines) console.log(line);
  if (process.env.GITHUB_STEP_SUMMARY) {
    appendFileSync(process.env.GITHUB_STEP_SUMMARY, lines.map((l) => `- ${l}`).join('\n') + '\n');
  }
  return summary.ok ? 0 : 1;
}

// ---- command line --------------------------------------------------------------------------------

function usage(why) {
  console.error(`windows-tests: ${why}\nusage: windows-tests.mjs pack BUILD_DIR OUT_DIR\n` +
    '       windows-tests.mjs run ARTIFACT_DIR [--logs DIR] [--only NAME,NAME...]\n' +
    '       windows-tests.mjs summary LOGS_DIR');
  process.exit(2);
}

if (startedDirectly(import.meta.url)) {
  const [mode, ...rest] = process.argv.slice(2);
  try {
    if (mode === 'pack') {
      if (rest.length !== 2) usage('pack needs BUILD_DIR and OUT_DIR');
      pack(rest[0], rest[1]);
    } else if (mode === 'run') {
      const options = {};
      const positional = [];
      for (let i = 0; i < rest.length; i++) {
        if (rest[i] === '--logs' || rest[i] === '--only') {
          if (i + 1 >= rest.length) usage(`${rest[i]} needs a value`);
          options[rest[i].slice(2)] = rest[++i];
        } else positional.push(rest[i]);
      }
      if (positional.length !== 1) usage('run needs ARTIFACT_DIR');
      process.exitCode = await run(positional[0], options);
    } else if (mode === 'summary') {
      if (rest.length !== 1) usage('summary needs LOGS_DIR');
      process.exitCode = summarize(rest[0]);
    } else {
      usage(mode ? `unknown command ${mode}` : 'no command');
    }
  } catch (err) {
    console.error(`windows-tests: ${err.message}`);
    process.exit(1);
  }
}
