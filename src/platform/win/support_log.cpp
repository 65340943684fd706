/*
 * Keeps one log file handle for the whole process behind a mutex and appends a stamped line per
 * write. The handle itself is the on/off switch: open replaces it, enabled tests it, and write
 * returns early without it.
 */
#include "platform/win/support_log.h"

#include <cstdio>
#include <mutex>

#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno::support_log {
namespace {

struct State {
  std::mutex mutex;
  win::unique_hfile file;
};

State& state() {
  static State* s = new State();  // never destroyed: threads may log until ExitProcess
  return *s;
}

}  // namespace

void open(const std::wstring& path) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // The old file is closed first, so an empty path or a failed open leaves the log off.
  s.file.reset();
  if (path.empty())
    return;
  // FILE_APPEND_DATA alone: every write lands at the end, also with other processes appending.
  s.file.reset(CreateFileW(path.c_str(), FILE_APPEND_DATA,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

void close() {
  // Called without holding the mutex, because open locks it.
  open(L"");
}

bool enabled() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return static_cast<bool>(s.file);
}

void write(std::string_view text) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.file)
    return;
  SYSTEMTIME t{};
  GetSystemTime(&t);
  char head[64];
  std::snprintf(head, sizeof head, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ %lu ", t.wYear, t.wMonth,
                t.wDay, t.wHour, t.wMinute, t.wSecond, t.wMilliseconds,
                static_cast<unsigned long>(GetCurrentProcessId()));
  std::string line = head;
  // "\r\n" becomes two spaces, which keeps one write on one line.
  for (char c : text)
    line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  DWORD written = 0;
  // One call for the whole line, so other writers cannot split it.
  WriteFile(s.file.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

std::string hex(unsigned long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", value);
  return text;
}

}  // namespace lumeno::support_log
