/*
 * Checks the text of a frame, which events a stream gets depending on when it was opened and
 * closed, and the limit on queued frames. One thread does it all: a broadcast has queued its
 * frames before the next read, so waits of 0 or 1 ms are enough.
 */
#include "app/shell/devshell/event_stream.h"

#include <gtest/gtest.h>

namespace lumeno::shell {
namespace {

using std::chrono::milliseconds;

TEST(EventStream, FramesAreNumberedAndSplitByLine) {
  EXPECT_EQ(event_frame(3, "installer:progress", "{\"pct\":1}"),
            "id: 3\nevent: installer:progress\ndata: {\"pct\":1}\n\n");
  EXPECT_EQ(event_frame(4, "e", "a\nb\n"), "id: 4\nevent: e\ndata: a\ndata: b\ndata: \n\n");
}

TEST(EventStream, EveryOpenStreamGetsWhatIsMadeAfterItOpened) {
  EventHub hub;
  // Uses up number 1 with no stream open, so the first frame seen below has id 2.
  hub.broadcast("e", "before");
  const auto first = hub.open();
  hub.broadcast("e", "one");
  const auto second = hub.open();
  hub.broadcast("e", "two");
  EXPECT_EQ(hub.events_so_far(), 3u);

  const EventStream::Next a = first->next(milliseconds(0));
  ASSERT_FALSE(a.closed);
  ASSERT_EQ(a.frames.size(), 2u);
  EXPECT_EQ(a.frames[0], event_frame(2, "e", "one"));
  EXPECT_EQ(a.frames[1], event_frame(3, "e", "two"));
  const EventStream::Next b = second->next(milliseconds(0));
  ASSERT_EQ(b.frames.size(), 1u);
  EXPECT_EQ(b.frames[0], event_frame(3, "e", "two"));

  EXPECT_TRUE(first->next(milliseconds(1)).frames.empty());  // quiet
  hub.close(second);
  hub.broadcast("e", "three");
  // Taken off the hub's list, the stream gets no more frames.
  EXPECT_TRUE(second->next(milliseconds(0)).frames.empty());
  EXPECT_EQ(first->next(milliseconds(0)).frames.size(), 1u);
  hub.close_all();
  EXPECT_TRUE(first->next(milliseconds(0)).closed);
}

TEST(EventStream, AReaderThatFallsBehindIsClosed) {
  EventHub hub;
  const auto stream = hub.open();
  for (std::size_t i = 0; i < kMaxPendingEvents; ++i)
    hub.broadcast("e", "x");
  EXPECT_FALSE(stream->next(milliseconds(0)).closed);  // exactly the limit: still open, drained
  // The read above emptied the queue, so 4096 frames fill it again and the 4097th closes the
  // stream.
  for (std::size_t i = 0; i <= kMaxPendingEvents; ++i)
    hub.broadcast("e", "x");
  EXPECT_TRUE(stream->next(milliseconds(0)).closed);
}

}  // namespace
}  // namespace lumeno::shell
