// Reads the root certificates back out of a built LumenoSetup.exe: the built-in bundle and the
// release's extra roots, each a NUL-terminated PEM text compiled into the program, told apart by
// their first line. Certificates found anywhere else in the file are reported as stray.
//   node embedded-roots.mjs EXE           prints "<built-in count> <extra count>"
//   node embedded-roots.mjs EXE --json    prints {"built_in": [...], "extra": [...], "stray": [...]},
//                                         each certificate as its base64 body on one line
import { readFileSync } from 'node:fs';

const BUILT_IN = "# Root certificates trusted by Lumeno Setup's download.\n";
const EXTRA = '# Extra roots of this release\n';
const BLOCK = /-----BEGIN CERTIFICATE-----\r?\n([A-Za-z0-9+/=\r\n]+?)-----END CERTIFICATE-----/g;

const [exe, flag] = process.argv.slice(2);
if (!exe || (flag && flag !== '--json')) {
  console.error('usage: embedded-roots.mjs EXE [--json]');
  process.exit(2);
}
const bytes = readFileSync(exe).toString('latin1');

const certificates = (text) => [...text.matchAll(BLOCK)].map((m) => m[1].replace(/\s/g, ''));

// Every text that starts with `marker`, up to its terminating NUL, with where it lies.
function regions(marker) {
  const found = [];
  for (let at = bytes.indexOf(marker); at >= 0; at = bytes.indexOf(marker, at + 1)) {
    const end = bytes.indexOf('\0', at);
    found.push({ start: at, end: end < 0 ? bytes.length : end });
  }
  return found;
}

const builtInRegions = regions(BUILT_IN);
const extraRegions = regions(EXTRA);
const within = (list) => list.flatMap((r) => certificates(bytes.slice(r.start, r.end)));
const inside = (at) => [...builtInRegions, ...extraRegions].some((r) => at >= r.start && at < r.end);
const stray = [...bytes.matchAll(BLOCK)].filter((m) => !inside(m.index)).map((m) => m[1].replace(/\s/g, ''));

const result = { built_in: within(builtInRegions), extra: within(extraRegions), stray };
if (flag === '--json') console.log(JSON.stringify(result));
else console.log(`${result.built_in.length} ${result.extra.length}`);
