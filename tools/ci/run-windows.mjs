#!/usr/bin/env node
// Runs one Windows test program: on Windows directly, elsewhere under this build's Wine runner.
// CTest starts every Windows test program through this script (the build's crosscompiling
// emulator), and the Windows CI job runs the packed list of those tests through it too.
//   node run-windows.mjs [--wine=WINE_RUN] PROGRAM [ARGS...]
// --wine names the Wine runner (build/mingw/wine-run); on Windows it is not needed and ignored.
// The exit code is the program's; a program ended by a signal ends this script the same way.
import { spawn } from 'node:child_process';

const args = process.argv.slice(2);
let wine = null;
if (args[0]?.startsWith('--wine=')) wine = args.shift().slice('--wine='.length);
if (args.length === 0) {
  process.stderr.write('usage: run-windows.mjs [--wine=WINE_RUN] PROGRAM [ARGS...]\n');
  process.exit(2);
}

const onWindows = process.platform === 'win32';
if (!onWindows && !wine) {
  process.stderr.write('run-windows: not on Windows, and no --wine=WINE_RUN given\n');
  process.exit(2);
}
const [command, commandArgs] = onWindows ? [args[0], args.slice(1)] : [wine, args];
const child = spawn(command, commandArgs, { stdio: 'inherit', windowsHide: true });
// A signal to this script (CTest's time-out) goes on to the program.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => child.kill(signal));
}
child.on('error', (err) => {
  process.stderr.write(`run-windows: cannot start ${command}: ${err.message}\n`);
  process.exit(127);
});
child.on('exit', (code, signal) => {
  if (signal) {
    process.removeAllListeners(signal);
    process.kill(process.pid, signal);
  }
  process.exit(code ?? 1);
});
