#include "app/shell/webview2/page_mailbox.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace lumeno::shell {
namespace {

using Lines = std::vector<std::string>;

// A reply reaches only the document that asked; events go to the document current when they
// were sent; a document that is gone leaves nothing behind for the next one.
TEST(PageMailbox, RepliesReachOnlyTheDocumentThatAsked) {
  int wakes = 0;
  PageMailbox mailbox([&] { ++wakes; });
  const std::uint64_t first = mailbox.begin_document();
  mailbox.post_reply(R"({"id":1,"ok":null})", first);
  mailbox.post_event("progress 10");
  EXPECT_EQ(mailbox.take(first), (Lines{R"({"id":1,"ok":null})", "progress 10"}));

  // Asked by the first document, answered after a reload started: the new document, whose
  // calls are numbered from 1 again, never sees it; nor the old document's events.
  mailbox.post_reply(R"({"id":2,"err":"old"})", first);
  mailbox.post_event("progress 20");
  const std::uint64_t second = mailbox.begin_document();
  mailbox.post_reply(R"({"id":1,"err":"late"})", first);
  mailbox.post_event("progress 30");
  mailbox.post_reply(R"({"id":1,"ok":"new"})", second);
  EXPECT_EQ(mailbox.document(), second);
  EXPECT_EQ(mailbox.take(second), (Lines{"progress 30", R"({"id":1,"ok":"new"})"}));

  // What waits for a newer document than the one flushed stays for it.
  const std::uint64_t third = mailbox.begin_document();
  mailbox.post_event("progress 40");
  EXPECT_EQ(mailbox.take(second), Lines{});
  EXPECT_EQ(mailbox.take(third), Lines{"progress 40"});

  mailbox.post_event("");  // nothing to send: not queued, no wake
  mailbox.close();
  mailbox.post_event("after close");
  EXPECT_EQ(mailbox.take(third), Lines{});
  EXPECT_EQ(wakes, 8);
}

}  // namespace
}  // namespace lumeno::shell
