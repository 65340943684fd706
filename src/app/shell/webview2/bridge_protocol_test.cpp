/*
 * Pins the bridge's wire format from both sides: which page messages become calls, drags, bad
 * calls or nothing, and the exact text of replies and events. The cases are tables of raw JSON run
 * through the parser, with SCOPED_TRACE naming the input that failed. Replies are compared as
 * whole strings, so a change in key order or spacing also fails.
 */
#include "app/shell/webview2/bridge_protocol.h"

#include <gtest/gtest.h>

namespace lumeno::shell::bridge {
namespace {

// The b-before-a case fails if the parser ever sorts object keys, and the Cyrillic one fails if
// the arguments are dumped with ASCII escapes. The call without args expects {}.
TEST(BridgeProtocol, CallsKeepCommandAndArgumentsAsSent) {
  struct Case {
    const char* json;
    std::uint64_t id;
    const char* command;
    const char* args;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"fetch_latest_info","args":{}})", 1, "fetch_latest_info", "{}"},
      {R"({"id":7,"cmd":"run_install","args":{"target":null}})", 7, "run_install",
       R"({"target":null})"},
      // A wrongly typed argument and an unknown command reach the command surface unchanged.
      {R"({"id":8,"cmd":"run_install","args":{"target":42}})", 8, "run_install",
       R"({"target":42})"},
      {R"({"id":9,"cmd":"no_such_command","args":{"b":1,"a":2}})", 9, "no_such_command",
       R"({"b":1,"a":2})"},
      {R"({"id":10,"cmd":"close_setup"})", 10, "close_setup", "{}"},
      {R"({"id":11,"cmd":"x","args":[1,"два"]})", 11, "x", R"([1,"два"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PageMessage m = parse_page_message(c.json);
    // ASSERT rather than EXPECT, because std::get on another alternative would throw.
    ASSERT_TRUE(std::holds_alternative<Call>(m));
    const Call& call = std::get<Call>(m);
    EXPECT_EQ(call.id, c.id);
    EXPECT_EQ(call.command, c.command);
    EXPECT_EQ(call.args_json, c.args);
  }
}

TEST(BridgeProtocol, DragBadAndIgnoredMessages) {
  EXPECT_TRUE(std::holds_alternative<Drag>(parse_page_message(R"({"window":"drag"})")));
  // The id is readable in each of these, so the answer must carry it back: a missing, numeric or
  // null cmd gives BadCall with id 3.
  const char* bad[] = {R"({"id":3})", R"({"id":3,"cmd":5})", R"({"id":3,"cmd":null,"args":{}})"};
  for (const char* json : bad) {
    SCOPED_TRACE(json);
    PageMessage m = parse_page_message(json);
    ASSERT_TRUE(std::holds_alternative<BadCall>(m));
    EXPECT_EQ(std::get<BadCall>(m).id, 3u);
  }
  // None of these can be answered: they are not objects, have a window key that is not a plain
  // drag, or lack an unsigned integer id.
  const char* ignored[] = {"",
                           "not json",
                           "[1,2]",
                           "\"drag\"",
                           "42",
                           R"({"window":"close"})",
                           R"({"window":"drag","id":1,"cmd":"close_setup"})",
                           R"({"cmd":"close_setup"})",
                           R"({"id":-1,"cmd":"close_setup"})",
                           R"({"id":"1","cmd":"close_setup"})",
                           R"({"id":1.5,"cmd":"close_setup"})"};
  for (const char* json : ignored) {
    SCOPED_TRACE(json);
    EXPECT_TRUE(std::holds_alternative<Ignored>(parse_page_message(json)));
  }
}

TEST(BridgeProtocol, RepliesAndEvents) {
  EXPECT_EQ(reply_ok(1, "null"), R"({"id":1,"ok":null})");
  EXPECT_EQ(reply_ok(2, R"({"version":"0.2.10","update":false})"),
            R"({"id":2,"ok":{"version":"0.2.10","update":false}})");
  // The broken result turns into an error under the same id, so the call is still settled.
  EXPECT_EQ(reply_ok(3, "{broken"), R"({"id":3,"err":"invalid result"})");
  EXPECT_EQ(reply_err(4, "Установка уже идёт"), R"({"id":4,"err":"Установка уже идёт"})");
  EXPECT_EQ(reply_err(5, "a \"quoted\"\nline"), R"({"id":5,"err":"a \"quoted\"\nline"})");
  // The byte 0xff is not valid UTF-8; it comes out as EF BF BD, the encoding of U+FFFD, with the
  // text around it intact.
  EXPECT_EQ(reply_err(6, std::string("bad \xff byte")),
            "{\"id\":6,\"err\":\"bad \xef\xbf\xbd byte\"}");
  EXPECT_EQ(event_message("installer:progress", R"({"pct":42,"text":"Загрузка"})"),
            R"({"event":"installer:progress","payload":{"pct":42,"text":"Загрузка"}})");
  EXPECT_EQ(event_message("installer:progress", "{"), "");
}

}  // namespace
}  // namespace lumeno::shell::bridge
