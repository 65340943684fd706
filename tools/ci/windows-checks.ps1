# What only Windows can say, checked after the first-installation smoke (tests/e2e/smoke.mjs) in
# the Windows CI job: the per-user uninstall entry as the registry provider reads it, both
# Lumeno.lnk files as the Windows shell reads them (IShellLinkW: target, working folder, icon),
# and the installed files those of the update (package B), hashed by Windows.
#   windows-checks.ps1 -Result <smoke output>/smoke-result.json
# Prints one line per check; exits 1 when any failed.
# Saved with a UTF-8 byte order mark: Windows PowerShell 5.1 reads a script without one in the
# ANSI code page, which would garble the Russian texts below.
param([Parameter(Mandatory = $true)] [string] $Result)
$ErrorActionPreference = 'Stop'

$smoke = Get-Content -LiteralPath $Result -Raw -Encoding utf8 | ConvertFrom-Json
$folder = $smoke.folder
$exe = Join-Path $folder 'lumeno.exe'
$failed = [System.Collections.Generic.List[string]]::new()
function Check([string] $what, [bool] $ok, [string] $seen) {
  if ($ok) { Write-Output "ok     $what" } else { Write-Output "FAILED $what (seen: $seen)"; $failed.Add($what) }
}
Write-Output "installation folder: $folder"

# The uninstall entry, through the registry provider: the nine values and their kinds.
$key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\Lumeno.User'
Check 'the uninstall entry exists' (Test-Path -LiteralPath $key) 'no key'
if (Test-Path -LiteralPath $key) {
  $item = Get-Item -LiteralPath $key
  $expected = [ordered]@{
    DisplayName          = @('String', 'Lumeno (для текущего пользователя)')
    DisplayVersion       = @('String', $smoke.version)
    Publisher            = @('String', 'Lumeno')
    InstallLocation      = @('String', $folder)
    DisplayIcon          = @('String', $exe)
    UninstallString      = @('String', "`"$folder\uninstall.exe`"")
    QuietUninstallString = @('String', "`"$folder\uninstall.exe`" /S")
    NoModify             = @('DWord', 1)
    NoRepair             = @('DWord', 1)
  }
  foreach ($name in $expected.Keys) {
    $kind, $value = $expected[$name]
    $seenValue = $item.GetValue($name)
    $seenKind = if ($null -eq $seenValue) { 'none' } else { $item.GetValueKind($name) }
    Check "uninstall entry $name" ($seenKind -eq $kind -and $seenValue -eq $value) "$seenKind '$seenValue'"
  }
}

# The two shortcuts, read by the shell's own link object (Unicode throughout).
Add-Type -TypeDefinition @'
using System;
using System.Runtime.InteropServices;
using System.Text;

[ComImport, Guid("000214F9-0000-0000-C000-000000000046"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
interface IShellLinkW {
  void GetPath([Out, MarshalAs(UnmanagedType.LPWStr)] StringBuilder file, int size, IntPtr data, uint flags);
  void GetIDList(out IntPtr list);
  void SetIDList(IntPtr list);
  void GetDescription([Out, MarshalAs(UnmanagedType.LPWStr)] StringBuilder name, int size);
  void SetDescription([MarshalAs(UnmanagedType.LPWStr)] string name);
  void GetWorkingDirectory([Out, MarshalAs(UnmanagedType.LPWStr)] StringBuilder dir, int size);
  void SetWorkingDirectory([MarshalAs(UnmanagedType.LPWStr)] string dir);
  void GetArguments([Out, MarshalAs(UnmanagedType.LPWStr)] StringBuilder args, int size);
  void SetArguments([MarshalAs(UnmanagedType.LPWStr)] string args);
  void GetHotkey(out short key);
  void SetHotkey(short key);
  void GetShowCmd(out int show);
  void SetShowCmd(int show);
  void GetIconLocation([Out, MarshalAs(UnmanagedType.LPWStr)] StringBuilder path, int size, out int index);
  void SetIconLocation([MarshalAs(UnmanagedType.LPWStr)] string path, int index);
  void SetRelativePath([MarshalAs(UnmanagedType.LPWStr)] string path, uint reserved);
  void Resolve(IntPtr window, uint flags);
  void SetPath([MarshalAs(UnmanagedType.LPWStr)] string file);
}

[ComImport, Guid("0000010B-0000-0000-C000-000000000046"), InterfaceType(ComInterfaceType.InterfaceIsIUnknown)]
interface IPersistFile {
  void GetClassID(out Guid id);
  [PreserveSig] int IsDirty();
  void Load([MarshalAs(UnmanagedType.LPWStr)] string file, uint mode);
  void Save([MarshalAs(UnmanagedType.LPWStr)] string file, [MarshalAs(UnmanagedType.Bool)] bool remember);
  void SaveCompleted([MarshalAs(UnmanagedType.LPWStr)] string file);
  void GetCurFile(out IntPtr file);
}

[ComImport, Guid("00021401-0000-0000-C000-000000000046")]
class ShellLinkObject {}

public static class LumenoLinkReader {
  // Target path, working folder, icon path and icon index of the link file at `path`.
  public static string[] Read(string path) {
    var link = (IShellLinkW)new ShellLinkObject();
    ((IPersistFile)link).Load(path, 0);
    var target = new StringBuilder(32768);
    link.GetPath(target, target.Capacity, IntPtr.Zero, 0);
    var dir = new StringBuilder(32768);
    link.GetWorkingDirectory(dir, dir.Capacity);
    var icon = new StringBuilder(32768);
    int index;
    link.GetIconLocation(icon, icon.Capacity, out index);
    return new[] { target.ToString(), dir.ToString(), icon.ToString(), index.ToString() };
  }
}
'@

$links = @(
  (Join-Path ([Environment]::GetFolderPath('Desktop')) 'Lumeno.lnk'),
  (Join-Path ([Environment]::GetFolderPath('Programs')) 'Lumeno\Lumeno.lnk')
)
$scripting = New-Object -ComObject WScript.Shell
foreach ($link in $links) {
  Check "$link exists" (Test-Path -LiteralPath $link) 'no file'
  if (-not (Test-Path -LiteralPath $link)) { continue }
  $target, $dir, $icon, $index = [LumenoLinkReader]::Read($link)
  Check "$link leads to the installed lumeno.exe" ($target -eq $exe) $target
  Check "$link starts in the installation folder" ($dir -eq $folder) $dir
  Check "$link shows lumeno-orbita.ico" ($icon -eq (Join-Path $folder 'lumeno-orbita.ico') -and $index -eq '0') "$icon,$index"
  # The scripting shell object's view, for the log (it may not keep letters outside the ANSI code page).
  Write-Output "       WScript.Shell reads the target as $($scripting.CreateShortcut($link).TargetPath)"
}

# The installed files are the update's, as Windows hashes them.
foreach ($file in $smoke.files.PSObject.Properties) {
  $path = Join-Path $folder ($file.Name -replace '/', '\')
  $hash = if (Test-Path -LiteralPath $path) { (Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash.ToLowerInvariant() } else { 'missing' }
  Check "$($file.Name) is the update's" ($hash -eq $file.Value) $hash
}

if ($failed.Count -gt 0) {
  Write-Output "$($failed.Count) check(s) failed: $($failed -join '; ')"
  exit 1
}
Write-Output 'all checks passed'
