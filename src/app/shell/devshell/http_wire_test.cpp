/*
 * Checks request parsing, the access rule, the token alphabet and the exact bytes of answers, all
 * on strings without a socket. The two tables run one head per row; the access table parses each
 * head first and then asks whether the request is allowed, so it relies on the parser that the
 * earlier tests cover.
 */
#include "app/shell/devshell/http_wire.h"

#include <gtest/gtest.h>

namespace lumeno::shell {
namespace {

TEST(HttpWire, RequestHeads) {
  struct Case {
    std::string_view head;
    WireOutcome outcome;
  };
  // The lengths sit on both sides of the limit: 1048576 is exactly kMaxBodyBytes, and one more is
  // too large. The last two rows have ten characters each and are refused for that before their
  // digits are looked at.
  const Case cases[] = {
      {"GET /?token=abc HTTP/1.1\r\nHost: 127.0.0.1:5000", WireOutcome::Ok},
      {"POST /invoke/x HTTP/1.0\r\nContent-Length: 2", WireOutcome::Ok},
      {"GET /", WireOutcome::BadRequest},                       // no version
      {"GET / HTTP/2", WireOutcome::BadRequest},                // not HTTP/1.x
      {"GET * HTTP/1.1", WireOutcome::BadRequest},              // not a path
      {"GET /%zz HTTP/1.1", WireOutcome::BadRequest},           // not decodable
      {"GET / HTTP/1.1\r\nno colon", WireOutcome::BadRequest},  // header without a colon
      {"GET / HTTP/1.1\r\n: empty name", WireOutcome::BadRequest},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked", WireOutcome::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-length: 1", WireOutcome::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: ", WireOutcome::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: -1", WireOutcome::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: 1e3", WireOutcome::BadRequest},
      {"POST / HTTP/1.1\r\nContent-Length: 1048576", WireOutcome::Ok},
      {"POST / HTTP/1.1\r\nContent-Length: 1048577", WireOutcome::TooLarge},
      {"POST / HTTP/1.1\r\nContent-Length: 1234567890", WireOutcome::TooLarge},
      {"POST / HTTP/1.1\r\nContent-Length: x234567890", WireOutcome::TooLarge},  // length first
  };
  for (const Case& c : cases) {
    // Names the head in a failure message, since every row fails at the same line.
    SCOPED_TRACE(std::string(c.head));
    // A fresh request for each row, because parsing appends to the headers already there.
    HttpRequest request;
    EXPECT_EQ(parse_request_head(c.head, request), c.outcome);
  }
}

TEST(HttpWire, ParsedRequest) {
  HttpRequest request;
  // "%5F" stands for "_" and "%41" for "A": the path comes out decoded, while the query stays raw
  // until query_value reads it. Also covered are a tab and spaces around a header value, and a
  // length with leading zeros.
  ASSERT_EQ(parse_request_head("POST /invoke/run%5Finstall?a=1&token=%41b HTTP/1.1\r\n"
                               "Host:\t localhost:80 \t\r\nX-Lumeno-Token: t\r\n"
                               "Content-Length: 0012",
                               request),
            WireOutcome::Ok);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/invoke/run_install");
  EXPECT_EQ(request.query, "a=1&token=%41b");
  EXPECT_EQ(request.content_length, 12u);
  ASSERT_EQ(header_values(request, "host").size(), 1u);
  EXPECT_EQ(header_values(request, "host")[0], "localhost:80");
  EXPECT_EQ(query_value(request.query, "token"), "Ab");
  // A name must match whole; "tok" does not find "token".
  EXPECT_EQ(query_value(request.query, "tok"), std::nullopt);
  EXPECT_EQ(query_value("token", "token"), "");
  // "%4" lacks its second hex digit, so the name is there but its value cannot be decoded.
  EXPECT_EQ(query_value("token=%4", "token"), std::nullopt);
}

TEST(HttpWire, OnlyTheLoopbackHostAndTheTokenAreLetIn) {
  struct Case {
    std::string_view head;
    bool allowed;
  };
  // "secreT" has the right size but a different last character, "secre" the wrong size, so both
  // ways a token can differ are tried. Host names match in any letter case, tokens do not.
  const Case cases[] = {
      {"GET /?token=secret HTTP/1.1\r\nHost: 127.0.0.1:8123", true},
      {"GET /?token=secret HTTP/1.1\r\nHost: LOCALHOST:8123", true},
      {"GET /?token=secret HTTP/1.1\r\nHost: localhost:8124", false},
      {"GET /?token=secret HTTP/1.1\r\nHost: evil.example:8123", false},
      {"GET /?token=secret HTTP/1.1", false},  // no Host
      {"GET /?token=secret HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nHost: 127.0.0.1:8123", false},
      {"GET /?token=secreT HTTP/1.1\r\nHost: 127.0.0.1:8123", false},
      {"GET /?token=secre HTTP/1.1\r\nHost: 127.0.0.1:8123", false},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Lumeno-Token: secret", false},  // GET: query
      {"POST /x HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Lumeno-Token: secret", true},
      {"POST /x?token=secret HTTP/1.1\r\nHost: 127.0.0.1:8123", false},  // POST: header
      {"POST /x HTTP/1.1\r\nHost: 127.0.0.1:8123\r\nX-Lumeno-Token: secret\r\n"
       "X-Lumeno-Token: secret",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.head));
    HttpRequest request;
    // Every head here must parse, so that a refusal comes from request_allowed and not from a
    // request left half filled.
    ASSERT_EQ(parse_request_head(c.head, request), WireOutcome::Ok);
    EXPECT_EQ(request_allowed(request, 8123, "secret"), c.allowed);
  }
}

TEST(HttpWire, Tokens) {
  EXPECT_TRUE(valid_token("Az09-._~"));
  // This line and the next stand on either side of the 256-character limit.
  EXPECT_TRUE(valid_token(std::string(256, 'a')));
  EXPECT_FALSE(valid_token(std::string(257, 'a')));
  EXPECT_FALSE(valid_token(""));
  EXPECT_FALSE(valid_token("a b"));
  // In a query "&" would end the value early.
  EXPECT_FALSE(valid_token("a&b"));
  EXPECT_FALSE(valid_token("a<b"));
}

TEST(HttpWire, Answers) {
  // The length is 10: nine characters of "Not Found" and the newline that is added to the body.
  EXPECT_EQ(plain_response(404, "Not Found"),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 10\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "Not Found\n");
  EXPECT_EQ(invoke_response("{\"ok\":null}", 7),
            "HTTP/1.1 200 OK\r\nX-Lumeno-Events: 7\r\n"
            "Content-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 11\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n"
            "{\"ok\":null}");
  // The byte 0xFF never occurs in UTF-8 and becomes U+FFFD, the bytes EF BF BD; the quote and the
  // newline are escaped.
  EXPECT_EQ(json_string("a\"b\n\xff"), "\"a\\\"b\\n\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace lumeno::shell
