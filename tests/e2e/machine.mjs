// The per-user and machine-wide state that whole-program runs leave in the build's one Wine
// prefix, seen from outside: the installed folders, the uninstall keys (through Wine's own
// reg.exe, since the prefix's .reg files lag behind a running wineserver), and the two shortcuts
// (read as MS-SHLLINK bytes). Tests that use this hold the CTest resource lock of the per-user
// state, put the machine into a known state before they start and clean up after themselves.
// In the Windows CI job the same functions act on the real user's folders and registry.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import {
  copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, realpathSync, rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, win32 } from 'node:path';
import { onWindows, repoRoot, wineLocalAppData } from './lib.mjs';

export const USER_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno.User';
export const MACHINE_KEY = 'HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumeno';

// The six files of an installed folder and where the package took each of them from.
export function packageFiles(paths) {
  const nebula = join(repoRoot, 'tests', 'fixtures', 'package', 'resources', 'nebula');
  const stubs = join(paths.buildDir, 'fixtures', 'stubs');
  return {
    'lumeno.exe': join(stubs, 'lumeno.exe'),
    'uninstall.exe': join(stubs, 'uninstall.exe'),
    'resources/nebula/nebula-cert.exe': join(nebula, 'nebula-cert.exe'),
    'resources/nebula/nebula.exe': join(nebula, 'nebula.exe'),
    'resources/nebula/lumeno-lan-svc.exe': join(nebula, 'lumeno-lan-svc.exe'),
    'resources/nebula/wintun.dll': join(nebula, 'wintun.dll'),
  };
}

export const sha256 = (file) => createHash('sha256').update(readFileSync(file)).digest('hex');

// Every file below `dir`, relative, with "/" separators, sorted.
export function listFiles(dir) {
  if (!existsSync(dir)) return null;
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name).slice(dir.length + 1).replaceAll('\\', '/'))
    .sort();
}

// Unix and Windows paths of the places a run touches, in the build's prefix; on Windows (the CI
// job) the real user's places, where both forms are the same.
export function machinePaths(paths) {
  if (onWindows) return windowsMachinePaths();
  const local = wineLocalAppData(paths);
  if (!local) throw new Error('the Wine prefix has no LocalAppData folder: is the wine fixture set up?');
  const home = join(local, '..', '..');
  const user = home.split('/').at(-1);
  const winHome = `C:\\users\\${user}`;
  const drive = join(paths.wineRoot, 'prefix', 'drive_c');
  return {
    userFolder: join(local, 'Lumeno'),
    winUserFolder: `${winHome}\\AppData\\Local\\Lumeno`,
    desktopLink: join(home, 'Desktop', 'Lumeno.lnk'),
    winDesktop: `${winHome}\\Desktop`,
    groupFolder: join(home, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Lumeno'),
    winGroupFolder: `${winHome}\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs\\Lumeno`,
    machineFolder: join(drive, 'Program Files', 'Lumeno'),
    winMachineFolder: 'C:\\Program Files\\Lumeno',
    drive,
    winTemp: `${winHome}\\Temp`,
  };
}

function windowsMachinePaths() {
  const local = join(process.env.LOCALAPPDATA, 'Lumeno');
  const desktop = join(process.env.USERPROFILE, 'Desktop');
  const group = join(process.env.APPDATA, 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Lumeno');
  const machine = join(process.env.ProgramFiles ?? 'C:\\Program Files', 'Lumeno');
  return {
    userFolder: local, winUserFolder: local,
    desktopLink: join(desktop, 'Lumeno.lnk'), winDesktop: desktop,
    groupFolder: group, winGroupFolder: group,
    machineFolder: machine, winMachineFolder: machine,
    drive: null,
    // The program's temporary folder as GetTempPath finds it: TMP first, then TEMP.
    winTemp: process.env.TMP || process.env.TEMP || process.env.USERPROFILE,
  };
}

// A Unix path of the prefix's drive C: or of the Z: drive, for a Windows path (on Windows the
// path itself).
export function unixPath(m, winPath) {
  if (onWindows) return winPath;
  if (/^z:\\/i.test(winPath)) return winPath.slice(2).replaceAll('\\', '/');
  if (/^c:\\/i.test(winPath)) return join(m.drive, ...winPath.slice(3).split('\\'));
  throw new Error(`no Unix path for ${winPath}`);
}

// Whether two paths name the same folder: by their real paths where both exist (Windows may
// name one folder by its short and its long form), else as written; letters in any case, as
// Windows compares names.
export function sameFolder(a, b) {
  const real = (p) => {
    try {
      return realpathSync.native(p);
    } catch (_) {
      return resolve(p);
    }
  };
  return real(a).toLowerCase() === real(b).toLowerCase();
}

export const windowsPath = (unix) => (onWindows ? unix : 'Z:' + unix.replaceAll('/', '\\'));

function reg(paths, args, { check = true } = {}) {
  try {
    const [command, commandArgs] = onWindows ? ['reg', args] : [paths.wineRun, ['reg', ...args]];
    execFileSync(command, commandArgs, { stdio: 'pipe', timeout: 60000 });
    return true;
  } catch (err) {
    if (check) throw new Error(`reg ${args.join(' ')} failed: ${err.stderr ?? err.message}`);
    return false;
  }
}

// The values of `key` (not of its subkeys) as { name: string | number }, or null when the key
// does not exist. Read from the UTF-16 file that Wine's `reg export` writes.
export function readKey(paths, key) {
  const dir = mkdtempSync(join(tmpdir(), 'lumeno-reg-'));
  try {
    const file = join(dir, 'key.reg');
    if (!reg(paths, ['export', key, windowsPath(file), '/y'], { check: false }) || !existsSync(file)) return null;
    const lines = readFileSync(file).toString('utf16le').replace(/^\uFEFF/, '').split(/\r?\n/);
    const values = {};
    let inKey = false;
    for (const line of lines) {
      if (line.startsWith('[')) {
        inKey = line.slice(1, -1).toLowerCase() === expandRoot(key).toLowerCase();
        continue;
      }
      if (!inKey) continue;
      const m = /^"((?:[^"\\]|\\.)*)"=(.*)$/.exec(line);
      if (!m) continue;
      const name = unescapeReg(m[1]);
      const data = m[2];
      if (data.startsWith('"')) values[name] = unescapeReg(data.slice(1, -1));
      else if (data.startsWith('dword:')) values[name] = parseInt(data.slice(6), 16);
      else values[name] = data;
    }
    return values;
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

function expandRoot(key) {
  return key.replace(/^HKCU\\/i, 'HKEY_CURRENT_USER\\').replace(/^HKLM\\/i, 'HKEY_LOCAL_MACHINE\\');
}
const unescapeReg = (s) => s.replace(/\\(.)/g, '$1');

export function deleteKey(paths, key) {
  reg(paths, ['delete', key, '/f'], { check: false });
  reg(paths, ['delete', key, '/f', '/reg:32'], { check: false });
}

export function setValues(paths, key, values) {
  for (const [name, value] of Object.entries(values)) {
    const [type, data] = typeof value === 'number' ? ['REG_DWORD', String(value)] : ['REG_SZ', value];
    reg(paths, ['add', key, '/v', name, '/t', type, '/d', data, '/f']);
  }
}

// Removes everything a run can leave: the per-user folder, its key, both shortcuts (and the
// program group), the machine-wide folder and record this suite makes.
export function resetMachine(paths, m) {
  rmSync(m.userFolder, { recursive: true, force: true });
  rmSync(m.desktopLink, { force: true });
  rmSync(m.groupFolder, { recursive: true, force: true });
  rmSync(m.machineFolder, { recursive: true, force: true });
  deleteKey(paths, USER_KEY);
  deleteKey(paths, MACHINE_KEY);
}

// An older installation in `folder`: lumeno.exe and uninstall.exe with old content (or the stub
// programs, with `runnable`), and one file of the user's that no update may touch; with
// `staleLock`, also the folder lock file a crashed run left behind.
export function seedInstallation(paths, folder, { runnable = false, staleLock = false } = {}) {
  mkdirSync(folder, { recursive: true });
  if (staleLock) writeFileSync(join(folder, '.lumeno-install.lock'), '');
  const files = packageFiles(paths);
  for (const name of ['lumeno.exe', 'uninstall.exe']) {
    if (runnable) copyFileSync(files[name], join(folder, name));
    else writeFileSync(join(folder, name), `old ${name} 0.2.9\n`);
  }
  writeFileSync(join(folder, 'user-notes.txt'), 'mine\n');
}

// The per-user registration an earlier setup left, version 0.2.9, plus a value of someone else's.
export function seedUserKey(paths, m) {
  setValues(paths, USER_KEY, {
    DisplayName: 'Lumeno (для текущего пользователя)', DisplayVersion: '0.2.9', Publisher: 'Lumeno',
    InstallLocation: m.winUserFolder, Foreign: 'kept',
  });
}

// The record the machine-wide installer leaves for its folder.
export function seedMachineKey(paths, m, version = '0.2.9') {
  setValues(paths, MACHINE_KEY, { InstallLocation: `"${m.winMachineFolder}"`, DisplayVersion: version });
}

// The nine values of the per-user registration for `folder` and `version`.
export function userRegistration(folder, version) {
  return {
    DisplayName: 'Lumeno (для текущего пользователя)',
    DisplayVersion: version,
    Publisher: 'Lumeno',
    InstallLocation: folder,
    DisplayIcon: `${folder}\\lumeno.exe`,
    UninstallString: `"${folder}\\uninstall.exe"`,
    QuietUninstallString: `"${folder}\\uninstall.exe" /S`,
    NoModify: 1,
    NoRepair: 1,
  };
}

// The parts of an MS-SHLLINK file that say where it leads.
export function readLink(file) {
  const b = readFileSync(file);
  if (b.readUInt32LE(0) !== 0x4c) throw new Error(`${file}: not a shell link`);
  const flags = b.readUInt32LE(20);
  const link = { flags, fileSize: b.readUInt32LE(52), iconIndex: b.readInt32LE(56), showCommand: b.readUInt32LE(60) };
  let at = 76;
  if (flags & 0x1) at += 2 + b.readUInt16LE(at);
  if (flags & 0x2) at += b.readUInt32LE(at);
  const unicode = (flags & 0x80) !== 0;
  for (const [bit, name] of [[0x4, 'name'], [0x8, 'relativePath'], [0x10, 'workingDir'], [0x20, 'arguments'],
    [0x40, 'iconLocation']]) {
    if (!(flags & bit)) continue;
    const count = b.readUInt16LE(at);
    at += 2;
    const bytes = unicode ? count * 2 : count;
    link[name] = b.subarray(at, at + bytes).toString(unicode ? 'utf16le' : 'latin1');
    at += bytes;
  }
  return link;
}

// The executable a link starts: its relative path taken from the link's own folder.
export const linkTarget = (link, winLinkFolder) => win32.resolve(winLinkFolder, link.relativePath);
