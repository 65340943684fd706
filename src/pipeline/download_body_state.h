// The body of the final response as the download reads it: how much each read takes, what
// counts as progress and as the body's end, how the package grows, and the body's deadline.
// The WinHTTP callbacks report into it (under the request's lock) and act on what it answers.
// Portable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/progress.h"
#include "core/result.h"
#include "pipeline/download_progress.h"
#include "pipeline/download_rules.h"

namespace lumeno {

// How the body ended, or kRunning.
enum class BodyEnd { kRunning, kComplete, kBroken, kTooLarge };

struct BodyState {
  bool chunked = false;         // framed in chunks: complete only at its last chunk
  std::uint64_t announced = 0;  // 0: no Content-Length
  std::uint64_t max_size = 0;   // a body of exactly this size is accepted
  std::string version;          // for the progress text
  std::chrono::milliseconds read_timeout{};
  // The connection ended (a receipt of no bytes) while the body was read.
  bool connection_ended = false;
  std::uint64_t received = 0;  // bytes of the body delivered into the package
  DownloadProgress progress;
  BodyEnd end = BodyEnd::kRunning;

 private:
  // When the last byte of the body was delivered (or the body's reading started). Only bytes
  // delivered count: framing, junk and reports of bytes available do not. Only the functions
  // below move it, so no caller can count anything else as progress.
  DownloadClock::time_point last_progress_{};
  friend BodyState start_body(std::uint64_t,
                              bool,
                              std::uint64_t,
                              std::string,
                              std::chrono::milliseconds,
                              DownloadClock::time_point);
  friend DownloadClock::time_point body_deadline(const BodyState&);
  friend std::optional<ProgressEvent> body_read(BodyState&,
                                                Bytes&,
                                                std::span<const std::uint8_t>,
                                                DownloadClock::time_point);
};

// Starts reading at `now`.
BodyState start_body(std::uint64_t announced,
                     bool chunked,
                     std::uint64_t max_size,
                     std::string version,
                     std::chrono::milliseconds read_timeout,
                     DownloadClock::time_point now);

// The body's deadline: the read time-out after the last byte delivered.
DownloadClock::time_point body_deadline(const BodyState& body);

// Ends a running body at `now` when its deadline has passed (as broken); returns its end.
BodyEnd body_expire(BodyState& body, DownloadClock::time_point now);

// WinHTTP reports `available` bytes at `now`: how many to read (at most `piece`, never more than
// has arrived or than the announced length leaves, one byte past the limit at most), or 0 when
// the body ended (nothing more available, more than announced, or its deadline passed). A report
// is no progress: the deadline moves only with bytes delivered.
std::uint64_t body_available(BodyState& body,
                             std::uint64_t available,
                             std::uint64_t piece,
                             DownloadClock::time_point now);

// A read delivered `bytes` at `now` (empty: the end of the body): appended to `package` (an
// announced length has its room already; without one the package grows to each piece, its
// capacity doubling up to the limit) unless that passes the limit. The progress event to send,
// if any; `body.end` tells whether to read on.
std::optional<ProgressEvent> body_read(BodyState& body,
                                       Bytes& package,
                                       std::span<const std::uint8_t> bytes,
                                       DownloadClock::time_point now);

// The connection ended (a receipt of no bytes) while the body was read.
void body_connection_ended(BodyState& body);

// The download's outcome once the body is no longer running: nothing (the package holds
// `received` bytes) or the failure text. A body that ended before its announced length is broken.
Result<> body_outcome(const BodyState& body);

}  // namespace lumeno
