/*
 * Checks how a body's reading ends, grows its package and reports progress, by calling the state
 * functions directly with made-up times, so nothing waits and no request is needed. A table of
 * cases goes through one runner, which replays each step against a fresh body and package, then
 * compares the end, the count of bytes and, once the body has ended, the outcome and the package's
 * content. Two further tests feed fixed pieces by hand, because the runner looks at neither
 * capacities nor progress events.
 */
#include "pipeline/download_body_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumeno {
namespace {

using std::chrono::milliseconds;

// Smaller than the limit, so that the cap on one read shows apart from the cap on the whole body:
// 1 << 20 bytes available must still give a read of 256. It bounds only what the body asks for; a
// kRead step may deliver more at once, as the 999-byte ones do.
constexpr std::uint64_t kPiece = 256;
constexpr std::uint64_t kLimit = 1000;

// Turns the end into text so that a failed comparison prints a word.
const char* name_of(BodyEnd end) {
  switch (end) {
    case BodyEnd::kRunning:
      return "running";
    case BodyEnd::kComplete:
      return "complete";
    case BodyEnd::kBroken:
      return "broken";
    case BodyEnd::kTooLarge:
      return "too large";
  }
  return "?";
}

// One report of WinHTTP at `at` ms after the body's start: bytes available (what the body then
// asks to read is checked), bytes read, the connection's end, or the download's own look at the
// deadline.
struct Step {
  // kAvailable and kLook can both end the body by its deadline; kRead does not check the deadline.
  enum Kind { kAvailable, kRead, kConnectionEnded, kLook } kind;
  std::int64_t at;
  std::uint64_t count = 0;  // bytes available or read
  // Left out of a step it is 0, which for kAvailable means that the body must have ended.
  std::uint64_t want = 0;   // kAvailable: what the body asks to read
};

struct Case {
  const char* name;
  std::uint64_t announced;
  bool chunked;
  std::vector<Step> steps;
  BodyEnd end;             // after the last step
  std::uint64_t received;  // after the last step
  // Not compared while the body is still running, so such a case may leave it empty.
  const char* outcome;     // "" when the package is taken
};

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  const DownloadClock::time_point t0{};
  // The deadline starts at 1000 ms and is inclusive: a look at 999 leaves the body running, one at
  // 1000 breaks it.
  BodyState body = start_body(c.announced, c.chunked, kLimit, "1.0", milliseconds(1000), t0);
  // Sized as the download does it: the whole announced length up front, or empty when there is
  // none, so both ways of storing a piece are covered.
  Bytes package(c.announced);
  // Runs on across the reads and wraps at 256, so byte i of a whole package must equal i modulo
  // 256; a piece copied to the wrong offset would show.
  std::uint8_t next = 0;
  for (const Step& s : c.steps) {
    SCOPED_TRACE("step at " + std::to_string(s.at) + " ms");
    const auto now = t0 + milliseconds(s.at);
    switch (s.kind) {
      case Step::kAvailable:
        EXPECT_EQ(body_available(body, s.count, kPiece, now), s.want);
        break;
      case Step::kRead: {
        std::vector<std::uint8_t> bytes(s.count);
        for (auto& b : bytes)
          b = next++;
        body_read(body, package, bytes, now);
        break;
      }
      case Step::kConnectionEnded:
        body_connection_ended(body);
        break;
      case Step::kLook:
        body_expire(body, now);
        break;
    }
  }
  EXPECT_STREQ(name_of(body.end), name_of(c.end));
  EXPECT_EQ(body.received, c.received);
  // A running body has no outcome yet: body_outcome would report it as the body error.
  if (body.end == BodyEnd::kRunning)
    return;
  const Result<> outcome = body_outcome(body);
  EXPECT_EQ(outcome ? std::string() : outcome.error().message, c.outcome);
  if (outcome) {
    // Must hold before the loop, which runs over the package's own size and would pass on an empty
    // one. A failure here leaves only this case; the later ones still run.
    ASSERT_EQ(package.size(), c.received);
    for (std::size_t i = 0; i < package.size(); ++i)
      ASSERT_EQ(package[i], static_cast<std::uint8_t>(i)) << i;
  }
}

using S = Step;

// An end of kComplete is not yet a success: 4 bytes of an announced 10 end as complete, and
// body_outcome then turns the mismatch into the body error. For chunked bodies the order of steps
// decides: the connection's end before the final report makes it broken, after it changes nothing.
TEST(BodyState, OnlyBytesReadAreProgressAndTheEndIsDecidedByTheFraming) {
  // Two traces. A read at 900 moves the deadline to 1900, so the look at 1800 passes; the read at
  // 1890 moves it to 2890, so the report at 2850 still completes the body. At 999 bytes received,
  // the limit leaves 1000 + 1 - 999 = 2 bytes to ask for: one delivered is accepted, two are too
  // large and leave the count at 999.
  const Case cases[] = {
      {"whole body in one piece",
       10,
       false,
       {{S::kAvailable, 0, 10, 10}, {S::kRead, 1, 10}, {S::kAvailable, 2, 0, 0}},
       BodyEnd::kComplete,
       10,
       ""},
      {"reads take only what arrived, up to the announced length",
       10,
       false,
       {{S::kAvailable, 0, 4, 4},
        {S::kRead, 0, 4},
        {S::kAvailable, 0, 50, 6},
        {S::kRead, 0, 6},
        {S::kAvailable, 0, 0, 0}},
       BodyEnd::kComplete,
       10,
       ""},
      {"a piece at most",
       0,
       false,
       {{S::kAvailable, 0, 1 << 20, kPiece}},
       BodyEnd::kRunning,
       0,
       ""},
      // Reports of bytes available that never lead to a delivered byte (a read that never
      // completes, framing, junk) do not hold the deadline off.
      {"reports of bytes available are no progress",
       10,
       false,
       {{S::kAvailable, 0, 4, 4},
        {S::kAvailable, 600, 4, 4},
        {S::kAvailable, 900, 4, 4},
        {S::kLook, 1000}},
       BodyEnd::kBroken,
       0,
       "request or response body error"},
      {"a report after the deadline ends the body",
       10,
       false,
       {{S::kAvailable, 0, 4, 4}, {S::kAvailable, 999, 4, 4}, {S::kAvailable, 1000, 4, 0}},
       BodyEnd::kBroken,
       0,
       "request or response body error"},
      {"bytes read move the deadline",
       10,
       false,
       {{S::kRead, 900, 4},
        {S::kLook, 1800},
        {S::kAvailable, 1850, 6, 6},
        {S::kRead, 1890, 6},
        {S::kLook, 2800},
        {S::kAvailable, 2850, 0, 0}},
       BodyEnd::kComplete,
       10,
       ""},
      {"a pause of the read time-out after the last byte",
       10,
       false,
       {{S::kRead, 500, 4}, {S::kAvailable, 1400, 2, 2}, {S::kLook, 1500}},
       BodyEnd::kBroken,
       4,
       "request or response body error"},
      {"more than announced",
       4,
       false,
       {{S::kAvailable, 0, 4, 4}, {S::kRead, 0, 4}, {S::kAvailable, 0, 3, 0}},
       BodyEnd::kBroken,
       4,
       "request or response body error"},
      {"the end before the announced length",
       10,
       false,
       {{S::kRead, 0, 4}, {S::kAvailable, 0, 0, 0}},
       BodyEnd::kComplete,
       4,
       "request or response body error"},
      {"an empty read ends it too",
       10,
       false,
       {{S::kRead, 0, 10}, {S::kRead, 0, 0}},
       BodyEnd::kComplete,
       10,
       ""},
      {"the limit itself is taken",
       0,
       false,
       {{S::kRead, 0, 999}, {S::kAvailable, 0, 500, 2}, {S::kRead, 0, 1}, {S::kAvailable, 0, 0, 0}},
       BodyEnd::kComplete,
       1000,
       ""},
      {"one byte past the limit",
       0,
       false,
       {{S::kRead, 0, 999}, {S::kAvailable, 0, 500, 2}, {S::kRead, 0, 2}},
       BodyEnd::kTooLarge,
       999,
       "Пакет превышает допустимый размер"},
      {"a chunked body whose connection ended first is cut",
       0,
       true,
       {{S::kRead, 0, 5}, {S::kConnectionEnded, 0}, {S::kAvailable, 0, 0, 0}},
       BodyEnd::kBroken,
       5,
       "request or response body error"},
      {"a chunked body ended by its last chunk",
       0,
       true,
       {{S::kRead, 0, 5}, {S::kAvailable, 0, 0, 0}, {S::kConnectionEnded, 0}},
       BodyEnd::kComplete,
       5,
       ""},
      {"a body with a length may see its connection end",
       5,
       false,
       {{S::kRead, 0, 5}, {S::kConnectionEnded, 0}, {S::kAvailable, 0, 0, 0}},
       BodyEnd::kComplete,
       5,
       ""},
      {"nothing after the end",
       0,
       false,
       {{S::kRead, 0, 3}, {S::kAvailable, 0, 0, 0}, {S::kRead, 0, 3}, {S::kAvailable, 0, 3, 0}},
       BodyEnd::kComplete,
       3,
       ""},
  };
  for (const Case& c : cases)
    run(c);
}

// Capacity changes only when the total outgrows it, to the larger of the total and twice the old
// capacity, cut to the limit: 300 bytes turn 200 into 400, and 900 turn 800 into 1000 instead of
// 1600. The exact list relies on reserve giving just what it is asked for.
TEST(BodyState, PackageGrowsByDoublingUpToTheLimitWithoutALength) {
  const DownloadClock::time_point t0{};
  BodyState body = start_body(0, false, kLimit, "1.0", milliseconds(1000), t0);
  Bytes package;
  const std::vector<std::uint8_t> piece(100, 7);
  std::vector<std::size_t> capacities;
  // Ten pieces of 100 reach the limit exactly, so the last one is still accepted.
  for (int i = 0; i < 10; ++i) {
    body_read(body, package, piece, t0);
    capacities.push_back(package.capacity());
  }
  EXPECT_EQ(capacities,
            (std::vector<std::size_t>{100, 200, 400, 400, 800, 800, 800, 800, 1000, 1000}));
  EXPECT_EQ(package.size(), 1000u);
}

TEST(BodyState, ProgressEventsFollowTheBytesRead) {
  const DownloadClock::time_point t0{};
  BodyState body = start_body(1000, false, kLimit, "1.0", milliseconds(1000), t0);
  Bytes package(1000);
  const std::vector<std::uint8_t> piece(500, 1);
  // The piece and the announced length both allow 1000 here, so what has arrived decides.
  EXPECT_EQ(body_available(body, 500, 1000, t0), 500u);
  const auto first = body_read(body, package, piece, t0);
  ASSERT_TRUE(first);
  // Half of the announced bytes gives the middle of the range 2 to 80.
  EXPECT_EQ(first->pct, 41u);
  EXPECT_EQ(first->text, "Загрузка v1.0 · 0.0 МБ");
  const auto second = body_read(body, package, piece, t0);
  // The whole MiB count is still 0, so it is the change of pct that lets this event through.
  ASSERT_TRUE(second);
  EXPECT_EQ(second->pct, 80u);
  // An empty read ends the body and gives no event, so the 80 already sent stays the last one.
  EXPECT_FALSE(body_read(body, package, {}, t0));
  EXPECT_EQ(body.end, BodyEnd::kComplete);
}

}  // namespace
}  // namespace lumeno
