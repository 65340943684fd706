// The support log: one line per step of the program's run (which runtime it found, each
// start-up result of the window, page loads, browser exits, the install run's steps and outcome,
// the exit code), so that a failed run on a user's machine can be told apart afterwards. This
// layer owns the file and the line format; any layer above may write a line. Whether it is on is
// decided once at start by app/ (main.cpp: on when LUMENO_SETUP_LOG names a file); until then,
// and when no file is named, every write does nothing. A line never carries page content or
// secrets: callers log facts (paths, versions, codes, progress), never message bodies.
//
// Line format: "2026-12-16T09:40:01.123Z 1234 <text>" (UTC time, process id, text), LF-ended;
// line breaks inside <text> become spaces. Safe from any thread; each line is one append.
#pragma once

#include <string>
#include <string_view>

namespace lumeno::support_log {

// Starts logging to `path` (created when missing, appended to); an empty path turns the log off.
// A file that cannot be opened leaves the log off: the log must never stop the program.
void open(const std::wstring& path);

// Stops logging (the file is closed).
void close();

[[nodiscard]] bool enabled();

// Appends one line; nothing when the log is off.
void write(std::string_view text);

// "0x80004005": the form HRESULTs take in the log.
[[nodiscard]] std::string hex(unsigned long value);

}  // namespace lumeno::support_log
