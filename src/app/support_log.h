// The support log: when the environment variable LUMENO_SETUP_LOG names a file, the program
// appends one line per step of its run to it (which runtime it found, each start-up result of
// the window, page loads, browser exits, install steps and their outcome, the exit code), so that
// a failed run on a user's machine can be told apart afterwards. Off when the variable is unset
// or empty. A line never carries page content or secrets: callers log facts (paths, versions,
// codes, progress), never message bodies.
//
// Line format: "2026-12-16T09:40:01.123Z 1234 <text>" (UTC time, process id, text), LF-ended;
// line breaks inside <text> become spaces. Safe from any thread; each line is one append.
#pragma once

#include <string>
#include <string_view>

namespace lumeno::support_log {

inline constexpr wchar_t kEnvironmentVariable[] = L"LUMENO_SETUP_LOG";

// Starts logging to the file LUMENO_SETUP_LOG names (created when missing, appended to). A file
// that cannot be opened leaves the log off: the log must never stop the program.
void open_from_environment();

// Starts logging to `path` (appending); an empty path turns the log off.
void open(const std::wstring& path);

// Stops logging (the file is closed).
void close();

[[nodiscard]] bool enabled();

// Appends one line; nothing when the log is off.
void write(std::string_view text);

// "0x80004005": the form HRESULTs take in the log.
[[nodiscard]] std::string hex(unsigned long value);

}  // namespace lumeno::support_log
