/*
 * Checks the percentage, the rounding and the text against fixed values, then the choice of events
 * over whole downloads. The download tests go through simulate, which plays a body arriving in
 * equal pieces against one fresh memory and collects what would be sent. They check the first and
 * last events and bound the number of events between them.
 */
#include "pipeline/download_progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace lumeno {
namespace {

constexpr std::uint64_t kMib = 1048576;
// 128 MiB exactly, so a finished download of this size reads "128.0" and its whole MiB count runs
// from 0 to 128.
constexpr std::uint64_t kLimit = 134217728;

TEST(DownloadPct, FollowsTheAnnouncedLengthIn64Bits) {
  struct Case {
    std::uint64_t received, announced;
    std::uint32_t pct;
  } cases[] = {
      {0, 0, 2},
      {5 * kMib, 0, 2},
      {1, 1000, 2},
      {500, 1000, 41},  // 500*78/1000 = 39
      {999, 1000, 79},  // 77.9 rounds down
      {1000, 1000, 80},
      {kLimit, kLimit, 80},  // kLimit * 78 overflows 32 bits
      {kLimit - 1, kLimit, 79},
      {kLimit / 2, kLimit, 41},
      {2000, 1000, 80},  // capped (never happens: the body stops at the announced length)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.received) + "/" + std::to_string(c.announced));
    EXPECT_EQ(download_pct(c.received, c.announced), c.pct);
  }
}

TEST(MibText, RoundsToTheNearestTenthWithTiesToEven) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0"},
      {1, "0.0"},
      {52428, "0.0"},  // 0.04999...
      {52429, "0.1"},  // 0.0500002
      {104857, "0.1"},
      {262144, "0.2"},  // 0.25 exactly: tie to the even tenth
      {262145, "0.3"},
      {786432, "0.8"},  // 0.75 exactly: tie to 0.8 (even)
      {kMib, "1.0"},
      {kMib * 3 / 2, "1.5"},
      {kMib * 10 + 943718, "10.9"},  // 10.8999...
      {kLimit, "128.0"},
      {kLimit + 1, "128.0"},
      {kMib * 2047 + kMib / 4 * 3, "2047.8"},  // 2047.75: tie to even
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(mib_text(c.bytes), c.text);
  }
}

TEST(DownloadText, NamesTheVersionAndTheSize) {
  EXPECT_EQ(download_text("0.2.10", 262144), "Загрузка v0.2.10 · 0.2 МБ");
  EXPECT_EQ(download_text("0.2.10", kMib * 12), "Загрузка v0.2.10 · 12.0 МБ");
}

// Size and announced length are separate so that a body can arrive with no length announced
// (announced 0). A size of 0 makes no call and returns no events.
std::vector<ProgressEvent> simulate(std::uint64_t size,
                                    std::uint64_t announced,
                                    std::uint64_t piece) {
  DownloadProgress memory;
  std::vector<ProgressEvent> events;
  for (std::uint64_t received = 0; received < size;) {
    // The last piece is cut to what is left: 3 MiB + 5 in 64 KiB pieces is 48 full pieces and one
    // of 5 bytes, which changes neither number and so sends nothing.
    received = std::min(size, received + piece);
    if (auto e = next_download_event(memory, received, announced, "0.2.10"))
      events.push_back(*e);
  }
  return events;
}

TEST(NextDownloadEvent, TenMibInSmallPiecesSendsOneEventPerChange) {
  const std::uint64_t size = 10 * kMib;
  const auto events = simulate(size, size, 16384);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().pct, 2u);
  EXPECT_EQ(events.front().text, "Загрузка v0.2.10 · 0.0 МБ");
  EXPECT_EQ(events.back().pct, 80u);
  EXPECT_EQ(events.back().text, "Загрузка v0.2.10 · 10.0 МБ");
  // Every pct value from 2 to 80 appears once as the first event of its value, and the whole
  // MiB count adds at most 10 more.
  std::uint32_t last_pct = 0;
  // last_pct starts at 0, below the lowest percentage, so the first event counts as a change and
  // the values 2 to 80 make 79. A 16 KiB piece is 1/640 of the body, about 0.12 of a point, so no
  // value is skipped.
  std::size_t pct_changes = 0;
  for (const auto& e : events) {
    EXPECT_GE(e.pct, last_pct);
    pct_changes += e.pct != last_pct;
    last_pct = e.pct;
  }
  EXPECT_EQ(pct_changes, 79u);
  // The 10 are the steps to 1 through 10 MiB; the count 0 comes with the first event.
  EXPECT_LE(events.size(), 79u + 10u);
}

TEST(NextDownloadEvent, OnePieceWithTheWholeBodySendsOneEventAt80) {
  const auto events = simulate(5000, 5000, 5000);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].pct, 80u);
  EXPECT_EQ(events[0].text, "Загрузка v0.2.10 · 0.0 МБ");
}

TEST(NextDownloadEvent, WithoutAnAnnouncedLengthFollowsTheWholeMib) {
  const auto events = simulate(3 * kMib + 5, 0, 65536);
  // The percentage stays at 2 here, so after the first event only a new whole MiB sends another.
  ASSERT_EQ(events.size(), 4u);  // first piece, then 1, 2 and 3 MiB
  for (const auto& e : events)
    EXPECT_EQ(e.pct, 2u);
  EXPECT_EQ(events[0].text, "Загрузка v0.2.10 · 0.1 МБ");  // 64 KiB = 0.0625
  EXPECT_EQ(events[1].text, "Загрузка v0.2.10 · 1.0 МБ");
  EXPECT_EQ(events[3].text, "Загрузка v0.2.10 · 3.0 МБ");
}

TEST(NextDownloadEvent, TheEventCountStaysBoundedWhateverThePieces) {
  const auto events = simulate(kLimit, kLimit, 1000);
  // 79 percentages plus the 129 whole MiB counts from 0 to 128. Both only grow, so each value can
  // cause at most one event, however small the pieces are.
  EXPECT_LE(events.size(), 79u + 129u);
  EXPECT_EQ(events.back().pct, 80u);
  EXPECT_EQ(events.back().text, "Загрузка v0.2.10 · 128.0 МБ");
}

}  // namespace
}  // namespace lumeno
