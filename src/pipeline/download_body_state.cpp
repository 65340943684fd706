#include "pipeline/download_body_state.h"

#include <algorithm>
#include <cstring>

#include "pipeline/download_errors.h"

namespace lumeno {
namespace {

// The end of the body as WinHTTP reports it (no more bytes): complete, unless a chunked body's
// connection ended first (WinHTTP under Wine takes a cut chunked body for a whole one).
BodyEnd reported_end(const BodyState& body) {
  return body.chunked && body.connection_ended ? BodyEnd::kBroken : BodyEnd::kComplete;
}

}  // namespace

BodyState start_body(std::uint64_t announced,
                     bool chunked,
                     std::uint64_t max_size,
                     std::string version,
                     std::chrono::milliseconds read_timeout,
                     DownloadClock::time_point now) {
  BodyState body;
  body.announced = announced;
  body.chunked = chunked;
  body.max_size = max_size;
  body.version = std::move(version);
  body.read_timeout = read_timeout;
  body.last_progress_ = now;
  return body;
}

DownloadClock::time_point body_deadline(const BodyState& body) {
  return body.last_progress_ + body.read_timeout;
}

BodyEnd body_expire(BodyState& body, DownloadClock::time_point now) {
  if (body.end == BodyEnd::kRunning && now >= body_deadline(body))
    body.end = BodyEnd::kBroken;
  return body.end;
}

std::uint64_t body_available(BodyState& body,
                             std::uint64_t available,
                             std::uint64_t piece,
                             DownloadClock::time_point now) {
  if (body_expire(body, now) != BodyEnd::kRunning)
    return 0;
  if (available == 0) {
    body.end = reported_end(body);
    return 0;
  }
  if (body.announced != 0 && body.received >= body.announced) {
    body.end = BodyEnd::kBroken;  // more than announced
    return 0;
  }
  // Never more than has arrived: a read completes only once its buffer is full or the body
  // ends, so a larger read would hide a slow but steady server's bytes until the deadline.
  std::uint64_t want = std::min(available, piece);
  if (body.announced != 0)
    want = std::min(body.announced - body.received, want);
  // One byte past the limit is enough to tell a package that is too large.
  return std::min(want, body.max_size + 1 - body.received);
}

std::optional<ProgressEvent> body_read(BodyState& body,
                                       Bytes& package,
                                       std::span<const std::uint8_t> bytes,
                                       DownloadClock::time_point now) {
  if (body.end != BodyEnd::kRunning)
    return std::nullopt;
  if (bytes.empty()) {
    body.end = reported_end(body);
    return std::nullopt;
  }
  const std::uint64_t total = body.received + bytes.size();
  if (total > body.max_size) {
    body.end = BodyEnd::kTooLarge;
    return std::nullopt;
  }
  if (total > package.size()) {
    if (total > package.capacity())
      package.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(total, std::uint64_t{package.capacity()} * 2), body.max_size)));
    package.resize(static_cast<std::size_t>(total));
  }
  std::memcpy(package.data() + body.received, bytes.data(), bytes.size());
  body.received = total;
  body.last_progress_ = now;
  return next_download_event(body.progress, body.received, body.announced, body.version);
}

void body_connection_ended(BodyState& body) {
  body.connection_ended = true;
}

Result<> body_outcome(const BodyState& body) {
  if (body.end == BodyEnd::kTooLarge)
    return fail(std::string(kPackageTooLarge));
  if (body.end != BodyEnd::kComplete)
    return fail(std::string(kBodyError));
  // A connection that ends before the announced length is a broken body, not a short package.
  if (body.announced != 0 && body.received != body.announced)
    return fail(std::string(kBodyError));
  return {};
}

}  // namespace lumeno
