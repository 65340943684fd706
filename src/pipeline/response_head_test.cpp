/*
 * Table-driven checks of head parsing, body framing and the search for a Basic challenge. The
 * first two tests go through last_response_head, so they cover line splitting and field parsing as
 * well; the third passes its values straight to offers_basic. Rows run in order under
 * SCOPED_TRACE, which puts the row's name into a failure message. A failed ASSERT ends its whole
 * test, so later rows are then not run, whereas a failed EXPECT lets them continue.
 */
#include "pipeline/response_head.h"

#include <gtest/gtest.h>

namespace lumeno {
namespace {

// Where two heads stand in one text their results differ, so a mix-up shows: the CONNECT row would
// give status 200 and length 20 from the first head, but must give 302 and 0 from the second.
TEST(LastResponseHead, OnlyTheLastHeadCounts) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::uint32_t> status;  // nothing: no head
    // The values expected in order; for rows without a head these two lists are not looked at.
    std::vector<std::string> locations;
    std::vector<std::string> lengths;
  } cases[] = {
      {"one head",
       "HTTP/1.1 302 Found\r\nLocation: /a\r\nContent-Length: 0\r\n\r\n",
       302,
       {"/a"},
       {"0"}},
      {"a proxy's CONNECT answer first",
       "HTTP/1.1 200 Connection Established\r\nLocation: https://evil/\r\nContent-Length: 20\r\n"
       "\r\nHTTP/1.1 302 Found\r\nLocation: /origin\r\nContent-Length: 0\r\n\r\n",
       302,
       {"/origin"},
       {"0"}},
      {"an interim 100 first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", 200, {}, {}},
      {"LF line ends", "HTTP/1.0 200 OK\nContent-Length: 4\n\n", 200, {}, {"4"}},
      {"no reason", "HTTP/1.1 404\r\n\r\n", 404, {}, {}},
      {"values trimmed, names any case",
       "HTTP/1.1 200 OK\r\ncontent-length:\t 7 \r\n\r\n",
       200,
       {},
       {"7"}},
      {"no terminating empty line", "HTTP/1.1 200 OK\r\nContent-Length: 1", 200, {}, {"1"}},
      {"empty", "", std::nullopt, {}, {}},
      {"no status line", "Content-Length: 4\r\n\r\n", std::nullopt, {}, {}},
      {"status of two digits", "HTTP/1.1 20 OK\r\n\r\n", std::nullopt, {}, {}},
      {"status of four digits", "HTTP/1.1 2000 OK\r\n\r\n", std::nullopt, {}, {}},
      {"not HTTP/d.d", "HTTP/x 200 OK\r\n\r\n", std::nullopt, {}, {}},
      {"a minor version without its digit", "HTTP/1. 200 OK\r\n\r\n", std::nullopt, {}, {}},
      {"a version of one digit", "HTTP/2 200\r\nContent-Length: 5\r\n\r\n", 200, {}, {"5"}},
      {"no reason", "HTTP/1.1 302\r\nLocation: /b\r\n\r\n", 302, {"/b"}, {}},
      {"folded field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  more\r\n\r\n", std::nullopt, {}, {}},
      {"field without a colon", "HTTP/1.1 200 OK\r\nLocation /a\r\n\r\n", std::nullopt, {}, {}},
      {"space in a field name",
       "HTTP/1.1 200 OK\r\nContent Length: 4\r\n\r\n",
       std::nullopt,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto head = last_response_head(c.raw);
    // Comparing has_value() on both sides lets one loop serve rows that must parse and rows that
    // must be refused.
    ASSERT_EQ(head.has_value(), c.status.has_value());
    if (!head)
      continue;
    EXPECT_EQ(head->status, *c.status);
    const auto locations = head->values("Location");
    // values() returns views, so they are copied into strings to compare with the expected vector.
    EXPECT_EQ(std::vector<std::string>(locations.begin(), locations.end()), c.locations);
    // Spelled in capitals on purpose of the lookup: the rows write Content-Length or
    // content-length, and both must be found.
    const auto lengths = head->values("CONTENT-LENGTH");
    EXPECT_EQ(std::vector<std::string>(lengths.begin(), lengths.end()), c.lengths);
  }
}

// `both` depends on the two fields being present, not on the coding, so the gzip row sets it with
// `chunked` false. An empty Content-Length still counts as a value and makes the framing invalid,
// unlike a field that is absent.
TEST(BodyFraming, LengthsMustAgreeAndNeverStandBesideTransferEncoding) {
  struct Case {
    const char* name;
    // Each field line brings its own CRLF, because the loop adds only the status line before and
    // the empty line after.
    std::string fields;
    bool valid;
    bool both;
    bool chunked;
    std::uint64_t length;
  } cases[] = {
      {"none", "", true, false, false, 0},
      {"one", "Content-Length: 4\r\n", true, false, false, 4},
      {"the same twice", "Content-Length: 4\r\nContent-Length: 4\r\n", true, false, false, 4},
      {"two values", "Content-Length: 4\r\nContent-Length: 5\r\n", false, false, false, 0},
      {"a list", "Content-Length: 4, 4\r\n", false, false, false, 0},
      {"a sign", "Content-Length: +4\r\n", false, false, false, 0},
      {"empty", "Content-Length: \r\n", false, false, false, 0},
      {"beyond 64 bits", "Content-Length: 99999999999999999999999\r\n", true, false, false,
       UINT64_MAX},
      {"the limit", "Content-Length: 134217728\r\n", true, false, false, 134217728},
      {"chunked", "Transfer-Encoding: chunked\r\n", true, false, true, 0},
      {"chunked last of a list", "Transfer-Encoding: gzip, Chunked\r\n", true, false, true, 0},
      {"both", "Content-Length: 134217728\r\nTransfer-Encoding: chunked\r\n", true, true, true,
       134217728},
      {"both, the coding first", "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n", true, true,
       true, 0},
      {"both, another coding", "Content-Length: 4\r\nTransfer-Encoding: gzip\r\n", true, true,
       false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The concatenated text is a temporary that dies at the end of this statement; the head stays
    // usable since it owns copies of its fields.
    const auto head = last_response_head("HTTP/1.1 200 OK\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(head);
    const BodyFraming framing = body_framing(*head);
    EXPECT_EQ(framing.valid, c.valid);
    EXPECT_EQ(framing.both, c.both);
    EXPECT_EQ(framing.chunked, c.chunked);
    // Rows with invalid framing have 0 as their length only to fill the column; it is not
    // compared.
    if (c.valid) {
      EXPECT_EQ(framing.length, c.length);
    }
  }
}

// The quoted rows depend on where a string ends. In "a\", Basic b" the escaped quote leaves the
// string open, so its comma splits nothing and Basic is not at the start of an element. In "a,b",
// Basic the string has closed before the second comma, so Basic starts an element and counts.
TEST(OffersBasic, OnlyABasicChallengeCounts) {
  struct Case {
    const char* name;
    // One entry for each header field. The views refer to string literals, which live for the
    // whole program.
    std::vector<std::string_view> values;
    bool basic;
  } cases[] = {
      {"Basic", {"Basic realm=\"proxy\""}, true},
      {"basic alone, any case", {"bAsIc"}, true},
      {"second field", {"NTLM", "Basic realm=x"}, true},
      {"in a list", {"Negotiate, Basic realm=\"p\""}, true},
      {"NTLM and Negotiate", {"NTLM", "Negotiate"}, false},
      {"Digest", {"Digest realm=\"proxy\", nonce=\"abc\", qop=\"auth\""}, false},
      {"a word that starts with Basic", {"Basically"}, false},
      {"Basic as a parameter value", {"Digest realm=Basic"}, false},
      // A comma inside a quoted parameter value does not start a challenge.
      {"Basic inside a quoted realm", {"Digest realm=\"proxy, Basic x\", nonce=\"n\""}, false},
      {"Basic after an escaped quote", {"Digest realm=\"a\\\", Basic b\", qop=\"auth\""}, false},
      {"Basic after a quoted comma", {"Digest realm=\"a,b\", Basic realm=\"c\""}, true},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(offers_basic(c.values), c.basic);
  }
}

}  // namespace
}  // namespace lumeno
