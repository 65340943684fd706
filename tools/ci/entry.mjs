// Whether a script was started directly (`node script.mjs ...`) or imported by another script:
// the one answer every entry script of the repository asks for before it does its work.
//
// A script's own address (import.meta.url) is a file URL, and the path it was started by
// (process.argv[1]) is a path as the shell gave it: on Windows "file:///D:/a/x.mjs" against
// "D:\a\x.mjs" (or "d:\a\x.mjs", or a relative "x.mjs"). Both are made file paths of the same
// system, resolved against the current folder, and compared; on Windows without regard to case.
// Node resolves links in the path of the main script, so either side also counts by its real
// path.
//
//   if (startedDirectly(import.meta.url)) { ...the command line... }
import { realpathSync } from 'node:fs';
import { posix, win32 } from 'node:path';
import { fileURLToPath } from 'node:url';

// The real path of `path`, or nothing when there is none (not there, or not of this system).
function realPath(path) {
  try {
    return realpathSync.native(path);
  } catch (_) {
    return null;
  }
}

// `moduleUrl`: the script's import.meta.url. `argv1`: the path the process was started with.
// The rest is this process's by default; the tests give Windows' forms on any system.
export function startedDirectly(moduleUrl, argv1 = process.argv[1],
  { platform = process.platform, cwd = process.cwd(), realpath = realPath } = {}) {
  if (!argv1) return false;  // node -e, or the REPL
  const windows = platform === 'win32';
  const path = windows ? win32 : posix;
  let own;
  try {
    own = fileURLToPath(moduleUrl, { windows });
  } catch (_) {
    return false;  // not a file (data: or a loader's own address)
  }
  const started = path.resolve(cwd, argv1);
  const fold = (p) => (windows ? p.toLowerCase() : p);
  const mine = new Set([own, path.resolve(own), realpath(own)].filter(Boolean).map(fold));
  return [started, realpath(started)].filter(Boolean).some((p) => mine.has(fold(p)));
}
