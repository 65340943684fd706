// The CI workflows, checked before a push: each file against the workflow schema and its job
// references (npm's @action-validator/core), and every ${{ }} expression in it parsed and its
// names checked (contexts and functions the runner knows), which that validator does not do; and
// the Windows job's own rules (windowsJobFaults). A table of broken copies shows that each check
// fails where it should.
//   node tools/ci/workflow.test.mjs
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const { validateWorkflow } = require('@action-validator/core');

const workflows = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '.github', 'workflows');

const CONTEXTS = new Set(['github', 'env', 'vars', 'job', 'jobs', 'steps', 'runner', 'secrets', 'strategy', 'matrix',
  'needs', 'inputs']);
const FUNCTIONS = new Set(['contains', 'startsWith', 'endsWith', 'format', 'join', 'toJSON', 'fromJSON', 'hashFiles',
  'success', 'always', 'cancelled', 'failure']);

// The tokens of one expression; throws on a character the expression syntax does not have.
function tokens(text) {
  const out = [];
  const re = /\s+|(\d+(?:\.\d+)?)|('(?:[^']|'')*')|([A-Za-z_][A-Za-z0-9_-]*)|(==|!=|<=|>=|&&|\|\||[!<>().,[\]*])/y;
  let at = 0;
  while (at < text.length) {
    re.lastIndex = at;
    const m = re.exec(text);
    if (!m) throw new Error(`unexpected "${text.slice(at, at + 10)}"`);
    at = re.lastIndex;
    if (m[1]) out.push({ kind: 'number', text: m[1] });
    else if (m[2]) out.push({ kind: 'string', text: m[2] });
    else if (m[3]) out.push({ kind: 'name', text: m[3] });
    else if (m[4]) out.push({ kind: 'op', text: m[4] });
  }
  return out;
}

// Parses one expression (the text between "${{" and "}}"); throws with the reason when it is not
// one, or names a context or a function the runner does not know.
export function checkExpression(text) {
  const t = tokens(text);
  let i = 0;
  const peek = () => t[i];
  const take = (op) => {
    if (t[i]?.text !== op) throw new Error(`expected "${op}" at ${t[i] ? `"${t[i].text}"` : 'the end'}`);
    i++;
  };
  const binary = [['||'], ['&&'], ['==', '!='], ['<', '>', '<=', '>=']];
  const expression = (level = 0) => {
    if (level === binary.length) return unary();
    expression(level + 1);
    while (peek()?.kind === 'op' && binary[level].includes(peek().text)) {
      i++;
      expression(level + 1);
    }
  };
  const unary = () => {
    if (peek()?.text === '!') {
      i++;
      return unary();
    }
    primary();
    for (;;) {  // property access and index
      if (peek()?.text === '.') {
        i++;
        if (peek()?.kind !== 'name' && peek()?.text !== '*') throw new Error('a property name must follow "."');
        i++;
      } else if (peek()?.text === '[') {
        i++;
        expression();
        take(']');
      } else return;
    }
  };
  const primary = () => {
    const tok = t[i++];
    if (!tok) throw new Error('the expression ends too early');
    if (tok.kind === 'number' || tok.kind === 'string') return;
    if (tok.text === '(') {
      expression();
      return take(')');
    }
    if (tok.kind !== 'name') throw new Error(`unexpected "${tok.text}"`);
    if (['true', 'false', 'null'].includes(tok.text)) return;
    if (peek()?.text === '(') {
      if (!FUNCTIONS.has(tok.text)) throw new Error(`unknown function ${tok.text}()`);
      i++;
      if (peek()?.text !== ')') {
        expression();
        while (peek()?.text === ',') {
          i++;
          expression();
        }
      }
      return take(')');
    }
    if (!CONTEXTS.has(tok.text)) throw new Error(`unknown context "${tok.text}"`);
  };
  expression();
  if (i !== t.length) throw new Error(`unexpected "${t[i].text}" after the expression`);
}

// Every fault of one workflow's text: the validator's, then each expression's.
export function workflowFaults(text) {
  const faults = validateWorkflow(text).errors.map((e) => `${e.path}: ${e.title}: ${e.detail ?? ''}`);
  text.split('\n').forEach((line, n) => {
    let at = 0;
    for (;;) {
      const open = line.indexOf('${{', at);
      if (open < 0) break;
      const close = line.indexOf('}}', open + 3);
      if (close < 0) {
        faults.push(`line ${n + 1}: "\${{" is not closed on its line`);
        break;
      }
      try {
        checkExpression(line.slice(open + 3, close));
      } catch (err) {
        faults.push(`line ${n + 1}: ${line.slice(open, close + 2)}: ${err.message}`);
      }
      at = close + 2;
    }
  });
  return faults;
}

// The steps of one job as written: { text, id, if, run } each (the workflow's own layout: a job's
// steps are list items indented by six spaces).
function jobSteps(text, job) {
  const start = text.indexOf(`\n  ${job}:\n`);
  if (start < 0) return [];
  const rest = text.slice(start + 1);
  const next = rest.slice(1).search(/\n {2}[\w-]+:\n/);
  const body = next < 0 ? rest : rest.slice(0, next + 1);
  const list = body.slice(body.indexOf('\n    steps:\n') + 1);
  return list.split(/\n(?= {6}- )/).slice(1).map((step) => ({
    text: step,
    id: /^ {6}(?:- | {2})id: (\S+)$/m.exec(step)?.[1] ?? null,
    if: /^ {6}(?:- | {2})if: (.+)$/m.exec(step)?.[1] ?? '',
    run: /^ {6}(?:- | {2})run: ([\s\S]*?)(?=\n {6}(?:- | {2})[\w-]+:|(?![\s\S]))/m.exec(step)?.[1] ?? '',
  }));
}

// The rules of the Windows workflow that no schema knows; `checksScript` is the bytes of
// windows-checks.ps1.
export function windowsJobFaults(text, checksScript) {
  const faults = [];
  // Windows PowerShell 5.1 reads a script without a byte order mark in the ANSI code page.
  if (!(checksScript[0] === 0xef && checksScript[1] === 0xbb && checksScript[2] === 0xbf)) {
    faults.push('windows-checks.ps1 has no UTF-8 byte order mark');
  }
  for (const m of text.matchAll(/node-version: (\S+)/g)) {
    if (!(Number(m[1]) >= 22)) faults.push(`node-version ${m[1]}: 22 or later (20 is past its end of life)`);
  }
  if (!/\n {2}push:\n {4}branches:/.test(text)) faults.push('push runs on every branch: a pull request would run twice');
  const steps = [...jobSteps(text, 'build'), ...jobSteps(text, 'windows')];
  for (const step of steps.filter((st) => st.text.includes('actions/upload-artifact'))) {
    if (!/\n {10}overwrite: true\b/.test(step.text)) faults.push(`an upload without overwrite: true (re-runs): ${step.text.split('\n')[0]}`);
  }
  const windows = jobSteps(text, 'windows');
  for (const reader of windows.filter((st) => /-Result (\S+)\/smoke-result\.json/.test(st.run))) {
    const folder = /-Result (\S+)\/smoke-result\.json/.exec(reader.run)[1];
    const writer = windows.find((st) => st.run.includes(`--out ${folder}`));
    if (!writer?.id || !reader.if.includes(`steps.${writer.id}.outcome == 'success'`)) {
      faults.push(`the step that reads ${folder}/smoke-result.json does not wait for the smoke that writes it`);
    }
  }
  // Both Cyrillic runs (the smoke, and the case that makes a maintenance folder) have every
  // folder of the user in Cyrillic.
  for (const [id, what] of [['cyrillic', 'the Cyrillic smoke'], ['cyrillic-maintenance', 'the Cyrillic machine-wide update']]) {
    const step = windows.find((st) => st.id === id);
    for (const name of ['LOCALAPPDATA', 'TEMP', 'TMP']) {
      if (!step || !new RegExp(`\\n {10}${name}: .*[^\\x00-\\x7f]`).test(step.text)) {
        faults.push(`${what} does not set ${name} to a Cyrillic folder`);
      }
    }
  }
  // The Cyrillic checks read what the Cyrillic smoke installed: nothing that removes it may run
  // between them.
  const order = (id) => windows.findIndex((st) => st.id === id);
  if (!(order('cyrillic-checks') >= 0 && order('cyrillic-checks') < order('cyrillic-maintenance'))) {
    faults.push('the machine-wide update case (which cleans up) runs before the Cyrillic checks');
  }
  const last = windows.at(-1);
  if (!last || !/windows-tests\.mjs summary/.test(last.run) || !last.if.includes('always()')) {
    faults.push("the Windows job does not end with the tests' summary");
  }
  return faults;
}

const files = readdirSync(workflows).filter((f) => /\.ya?ml$/.test(f));
const checksScript = readFileSync(join(workflows, '..', '..', 'tools', 'ci', 'windows-checks.ps1'));

test('every workflow passes the schema, its references and its expressions', () => {
  assert.ok(files.includes('windows.yml'), 'the Windows workflow is there');
  for (const file of files) {
    assert.deepEqual(workflowFaults(readFileSync(join(workflows, file), 'utf8')), [], file);
  }
});

test('a broken copy of the Windows workflow is refused, each fault where it is', () => {
  const good = readFileSync(join(workflows, 'windows.yml'), 'utf8');
  const cases = [
    ['a job that needs an unknown job', '    needs: build\n', '    needs: biuld\n', /Unresolved job/],
    ['a key the schema does not have', '    runs-on: ubuntu-latest\n', '    run-on: ubuntu-latest\n', /\/jobs\/build: OneOf/],
    ['a number that is text', 'timeout-minutes: 120', 'timeout-minutes: many', /\/jobs\/windows: OneOf/],
    ['an expression not closed', 'name: Tests on ${{ matrix.os }}', 'name: Tests on ${{ matrix.os }',
      /line \d+: "\$\{\{" is not closed/],
    ['an unknown context', 'name: Tests on ${{ matrix.os }}', 'name: Tests on ${{ matrx.os }}', /unknown context "matrx"/],
    ['an unknown function', '${{ !cancelled() &&', '${{ !canceled() &&', /unknown function canceled\(\)/],
    ['a call not closed', '${{ always() }}', '${{ always( }}', /the expression ends too early/],
    ['an operator the syntax lacks', '${{ always() }}', '${{ always() & true }}', /unexpected "&/],
  ];
  for (const [what, from, to, fault] of cases) {
    assert.ok(good.includes(from), `${what}: the workflow has ${from.trim()}`);
    const faults = workflowFaults(good.replace(from, to));
    assert.ok(faults.some((f) => fault.test(f)), `${what}: ${JSON.stringify(faults)}`);
  }
});

test('the Windows job keeps its own rules; a copy that breaks one is refused', () => {
  const good = readFileSync(join(workflows, 'windows.yml'), 'utf8');
  assert.deepEqual(windowsJobFaults(good, checksScript), []);
  const cases = [
    ['Node 20', 'node-version: 22', 'node-version: 20', /node-version 20/],
    ['push on every branch', '  push:\n    branches: [main]\n', '  push:\n', /pull request would run twice/],
    ['an upload that cannot be re-run', '          retention-days: 14\n          overwrite: true\n', '          retention-days: 14\n',
      /upload without overwrite/],
    ['checks not waiting for their smoke', "if: ${{ !cancelled() && steps.smoke.outcome == 'success' }}",
      'if: ${{ !cancelled() }}', /reads logs\/smoke\/profile\/smoke-result\.json does not wait/],
    ['the smoke without its id', '        id: smoke\n', '', /reads logs\/smoke\/profile\/smoke-result\.json does not wait/],
    ['TEMP left ASCII in the Cyrillic smoke', '          TEMP: ${{ runner.temp }}\\Пользователь Лумено\\AppData\\Local\\Temp\n', '',
      /the Cyrillic smoke does not set TEMP/],
    ['TMP left ASCII in the Cyrillic smoke', '          TMP: ${{ runner.temp }}\\Пользователь Лумено\\AppData\\Local\\Temp\n', '',
      /the Cyrillic smoke does not set TMP/],
    ['the Cyrillic machine-wide update without its id', '        id: cyrillic-maintenance\n', '',
      /the Cyrillic machine-wide update does not set LOCALAPPDATA/],
    ['the machine-wide update before the Cyrillic checks', '        id: cyrillic-checks\n', '        id: cyrillic-checks-x\n',
      /runs before the Cyrillic checks/],
    ['no summary at the end', 'node lumeno-windows-tests/src/tools/ci/windows-tests.mjs summary logs/tests', 'Write-Output done',
      /does not end with the tests' summary/],
  ];
  for (const [what, from, to, fault] of cases) {
    assert.ok(good.includes(from), `${what}: the workflow has ${from.trim()}`);
    const faults = windowsJobFaults(good.replace(from, to), checksScript);
    assert.ok(faults.some((f) => fault.test(f)), `${what}: ${JSON.stringify(faults)}`);
  }
  const noBom = windowsJobFaults(good, checksScript.subarray(3));
  assert.deepEqual(noBom, ['windows-checks.ps1 has no UTF-8 byte order mark']);
});
