/*
 * Checks the decisions behind a download: whether an answer is a proxy challenge, what credentials
 * the next attempt carries, how long each stage may take, whether a response is followed, taken or
 * refused, how many body bytes are declared, and what the support log says of the proxy. Most
 * tests loop over a table of rows and put the row's name or expected text in a trace, so a failure
 * points at its row. Raw response heads are parsed first by the same last_response_head that send
 * code uses on the proxy's answer, then handed to the rule under test. The tests share no state,
 * and times are counted from a fixed point instead of the running clock.
 */
#include "pipeline/download_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace lumeno {
namespace {

using std::chrono::milliseconds;

// A head that does not parse is recorded as a failure with its raw text, and the test goes on with
// an empty head. The check has to be an EXPECT: gtest's ASSERT macros return without a value,
// which a function returning ResponseHead cannot do.
ResponseHead head_of(std::string_view raw) {
  auto head = last_response_head(raw);
  EXPECT_TRUE(head) << raw;
  return head.value_or(ResponseHead{});
}

// Gives the enum a readable form for failure messages. Whatever is neither kNone nor kBasic
// becomes "other", so an enumerator added later would compare equal to kOther here until it gets a
// word of its own.
const char* name_of(ProxyChallenge c) {
  return c == ProxyChallenge::kNone ? "none" : c == ProxyChallenge::kBasic ? "basic" : "other";
}

// Two sources can name the schemes: the head's own fields and WinHTTP's report. Where a report
// exists it wins, so a 407 whose head offers Basic but whose report says NTLM is kOther. The
// status still comes first: a 403 stays kNone even with Basic reported for the proxy.
TEST(ProxyChallengeOf, OnlyA407ChallengesAndOnlyBasicGetsCredentials) {
  const ReportedSchemes none;
  const ReportedSchemes basic_for_proxy{true, true, {"Basic"}};
  // Differs from basic_for_proxy only in the second flag, which tells the proxy's schemes from a
  // server's. That flag alone turns a 407 from kBasic into kOther, which keeps the proxy's
  // password from answering a server's challenge.
  const ReportedSchemes basic_for_server{true, false, {"Basic"}};
  const ReportedSchemes ntlm_for_proxy{true, true, {"NTLM", "Negotiate"}};
  struct Case {
    const char* name;
    std::optional<std::string> raw;  // nothing: WinHTTP kept no head
    ReportedSchemes reported;
    ProxyChallenge expected;
  } cases[] = {
      {"407 Basic", "HTTP/1.1 407 X\r\nProxy-Authenticate: Basic realm=\"p\"\r\n\r\n", none,
       ProxyChallenge::kBasic},
      {"407 basic, any case", "HTTP/1.1 407 X\r\nproxy-authenticate: bAsIc\r\n\r\n", none,
       ProxyChallenge::kBasic},
      {"407 NTLM and Basic",
       "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM\r\nProxy-Authenticate: "
       "Basic realm=\"p\"\r\n\r\n",
       none, ProxyChallenge::kBasic},
      {"407 NTLM only", "HTTP/1.1 407 X\r\nProxy-Authenticate: NTLM\r\n\r\n", none,
       ProxyChallenge::kOther},
      {"407 Digest only", "HTTP/1.1 407 X\r\nProxy-Authenticate: Digest realm=\"a, Basic\"\r\n\r\n",
       none, ProxyChallenge::kOther},
      {"407 with a server's Basic only", "HTTP/1.1 407 X\r\nWWW-Authenticate: Basic\r\n\r\n", none,
       ProxyChallenge::kOther},
      {"403 carrying Basic", "HTTP/1.1 403 Forbidden\r\nProxy-Authenticate: Basic\r\n\r\n", none,
       ProxyChallenge::kNone},
      {"200 carrying Basic", "HTTP/1.1 200 OK\r\nProxy-Authenticate: Basic\r\n\r\n", none,
       ProxyChallenge::kNone},
      {"401 carrying Basic", "HTTP/1.1 401 X\r\nProxy-Authenticate: Basic\r\n\r\n", none,
       ProxyChallenge::kNone},
      {"503 carrying Basic", "HTTP/1.1 503 X\r\nProxy-Authenticate: Basic\r\n\r\n", none,
       ProxyChallenge::kNone},
      // WinHTTP's report decides where it made one, but never against the status.
      {"403 with Basic reported", "HTTP/1.1 403 Forbidden\r\n\r\n", basic_for_proxy,
       ProxyChallenge::kNone},
      {"200 with Basic reported", "HTTP/1.1 200 OK\r\n\r\n", basic_for_proxy,
       ProxyChallenge::kNone},
      {"407 with Basic reported", "HTTP/1.1 407 X\r\n\r\n", basic_for_proxy,
       ProxyChallenge::kBasic},
      {"407 with a server's Basic reported", "HTTP/1.1 407 X\r\nProxy-Authenticate: Basic\r\n\r\n",
       basic_for_server, ProxyChallenge::kOther},
      {"407 with NTLM reported", "HTTP/1.1 407 X\r\nProxy-Authenticate: Basic\r\n\r\n",
       ntlm_for_proxy, ProxyChallenge::kOther},
      // A failed CONNECT that left no head: its reported schemes alone.
      {"no head, Basic reported", std::nullopt, basic_for_proxy, ProxyChallenge::kBasic},
      {"no head, NTLM reported", std::nullopt, ntlm_for_proxy, ProxyChallenge::kOther},
      {"no head, a server's Basic", std::nullopt, basic_for_server, ProxyChallenge::kOther},
      {"no head, nothing reported", std::nullopt, none, ProxyChallenge::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A row without raw text must reach the rule as an absent head, not as an empty ResponseHead,
    // because without a head the reported schemes decide alone. The explicit std::optional gives
    // both branches of the conditional a common type.
    const std::optional<ResponseHead> head = c.raw ? std::optional(head_of(*c.raw)) : std::nullopt;
    EXPECT_STREQ(name_of(proxy_challenge(head, c.reported)), name_of(c.expected));
  }
}

// send_request repeats its loop for as long as this rule returns a next step, so the rows also fix
// that the loop ends. The longest path is kNone, then kConnectField after Basic at the question,
// then kChallenge after Basic in a CONNECT head, then nothing when Basic comes again. A 407 from
// the origin gets no credentials at any step.
TEST(NextProxyAuth, CredentialsGoOnceAndOnlyToAProxyAskingForBasic) {
  using At = ProxyAnswerAt;
  using C = ProxyChallenge;
  using A = ProxyAuth;
  struct Case {
    const char* name;
    At at;
    C challenge;
    // What the attempt just answered had carried. The same Basic challenge after a failed CONNECT
    // leads to kConnectField when this is kNone, but ends the download when the field had already
    // been sent.
    A sent;
    bool have_credentials;
    // Absent and kNone are different results: kNone means go on without credentials, as after a
    // question that met no challenge, while absent means stop.
    std::optional<A> next;  // nothing: the sending error
  } cases[] = {
      {"question: Basic", At::kQuestion, C::kBasic, A::kNone, true, A::kConnectField},
      {"question: no challenge", At::kQuestion, C::kNone, A::kNone, true, A::kNone},
      {"question: another scheme", At::kQuestion, C::kOther, A::kNone, true, std::nullopt},
      {"failed CONNECT: Basic", At::kFailedConnect, C::kBasic, A::kNone, true, A::kConnectField},
      {"failed CONNECT: Basic again", At::kFailedConnect, C::kBasic, A::kConnectField, true,
       std::nullopt},
      {"failed CONNECT: after the challenge", At::kFailedConnect, C::kBasic, A::kChallenge, true,
       std::nullopt},
      {"failed CONNECT: another scheme", At::kFailedConnect, C::kOther, A::kNone, true,
       std::nullopt},
      {"failed CONNECT: no challenge", At::kFailedConnect, C::kNone, A::kNone, true, std::nullopt},
      {"CONNECT head: Basic", At::kConnectHead, C::kBasic, A::kNone, true, A::kChallenge},
      {"CONNECT head: Basic after the field", At::kConnectHead, C::kBasic, A::kConnectField, true,
       A::kChallenge},
      {"CONNECT head: Basic again", At::kConnectHead, C::kBasic, A::kChallenge, true, std::nullopt},
      {"CONNECT head: another scheme", At::kConnectHead, C::kOther, A::kNone, true, std::nullopt},
      {"CONNECT head: no challenge", At::kConnectHead, C::kNone, A::kNone, true, std::nullopt},
      {"origin's 407 Basic", At::kOriginHead, C::kBasic, A::kNone, true, std::nullopt},
      {"origin's 407 Basic after the field", At::kOriginHead, C::kBasic, A::kConnectField, true,
       std::nullopt},
      {"no credentials: question", At::kQuestion, C::kBasic, A::kNone, false, std::nullopt},
      {"no credentials: failed CONNECT", At::kFailedConnect, C::kBasic, A::kNone, false,
       std::nullopt},
      {"no credentials: CONNECT head", At::kConnectHead, C::kBasic, A::kNone, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(next_proxy_auth(c.at, c.challenge, c.sent, c.have_credentials), c.next);
  }
}

// Covers all four combinations of the two flags, so a change to the rule in either direction shows
// up here.
TEST(ServerMayReceive, OnlyATrustedServerAndNeverWithTheProxysField) {
  EXPECT_TRUE(server_may_receive(true, false));
  // Trust alone is not enough. While the proxy's Proxy-Authorization field is still on the
  // request, sending it would hand the proxy's password to the origin server.
  EXPECT_FALSE(server_may_receive(true, true));
  EXPECT_FALSE(server_may_receive(false, false));
  EXPECT_FALSE(server_may_receive(false, true));
}

// Each time-out is first clamped to between 1 and 0x7FFFFFFF ms, and the deadlines are derived
// from the clamped values. Clamping must come first, or a zero or negative setting would give a
// deadline that has passed before the request starts.
TEST(Deadlines, ConnectWithinTheHeadAndWinHttpsOwnOneSecondBehind) {
  // A fixed origin makes every expected deadline a plain offset, independent of when the test
  // runs.
  const DownloadClock::time_point t0{};
  struct Case {
    const char* name;
    milliseconds connect, read;            // as given
    milliseconds want_connect, want_read;  // in force
    // Offsets from t0. The connect and question deadlines are the smaller of the two time-outs in
    // force: with 5000 and 2000 ms given, the connect time-out itself stays 5000 but its deadline
    // falls at 2000, together with the head's.
    milliseconds connect_at, head_at, question_at;
  } cases[] = {
      {"product", milliseconds(15000), milliseconds(60000), milliseconds(15000),
       milliseconds(60000), milliseconds(15000), milliseconds(60000), milliseconds(15000)},
      {"connect longer than read", milliseconds(5000), milliseconds(2000), milliseconds(5000),
       milliseconds(2000), milliseconds(2000), milliseconds(2000), milliseconds(2000)},
      {"zero and negative clamp to 1 ms", milliseconds(0), milliseconds(-5), milliseconds(1),
       milliseconds(1), milliseconds(1), milliseconds(1), milliseconds(1)},
      {"huge clamps", milliseconds(1LL << 40), milliseconds(1LL << 40), milliseconds(0x7FFFFFFF),
       milliseconds(0x7FFFFFFF), milliseconds(0x7FFFFFFF), milliseconds(0x7FFFFFFF),
       milliseconds(0x7FFFFFFF)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Timeouts t = timeouts_of({.connect_timeout = c.connect, .read_timeout = c.read});
    EXPECT_EQ(t.connect, c.want_connect);
    EXPECT_EQ(t.read, c.want_read);
    const RequestDeadlines d = request_deadlines(t0, t);
    // The difference is in the clock's own unit and the expected value in milliseconds; chrono
    // compares them in a common unit, so nothing is rounded away.
    EXPECT_EQ(d.connect - t0, c.connect_at);
    EXPECT_EQ(d.head - t0, c.head_at);
    EXPECT_EQ(question_deadline(t0, t) - t0, c.question_at);
  }
  // WinHTTP's own timer gets one second more than ours, 1500 + 1000 = 2500, so that our deadline
  // comes first and WinHTTP's only backs it up.
  EXPECT_EQ(backstop_ms(milliseconds(1500)), 2500);
  EXPECT_EQ(backstop_ms(milliseconds(60000)), 61000);
  // At the upper bound there is no room for the extra second: 2147483647 + 1000 does not fit a
  // signed 32-bit value, so the result stays at the maximum.
  EXPECT_EQ(backstop_ms(milliseconds(0x7FFFFFFF)), 0x7FFFFFFF);
}

// A redirect needs a status that redirects, one agreed Location, an https target and room under
// the limit. Having a Location is not enough, as the 304 row shows, and two equal Locations count
// as one. Statuses such as 404 and 599 fail, while 600 is outside the error range and is final.
// Failure texts take the reason from the code, not from the server: "404 Whatever" is reported as
// "404 Not Found".
TEST(NextHop, RedirectsStatusesAndTheFinalResponse) {
  // The directory gives the relative Location "other" something to resolve against, and the query
  // is there to show that failure texts leave it out.
  const HttpsUrl base = *parse_https_url("https://a.example/dir/file?q=1");
  struct Case {
    const char* name;
    std::string raw;
    // Redirects already followed before this response: with 9 the tenth is still followed, with 10
    // the next one fails.
    int redirects;
    Hop::Kind kind;
    std::string expected;  // the next address's text, or the failure
  } cases[] = {
      {"200", "HTTP/1.1 200 OK\r\n\r\n", 0, Hop::Kind::kFinal, ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", 0, Hop::Kind::kFinal, ""},
      {"304 is no redirect", "HTTP/1.1 304 X\r\nLocation: /x\r\n\r\n", 0, Hop::Kind::kFinal, ""},
      {"relative 302", "HTTP/1.1 302 Found\r\nLocation: other\r\n\r\n", 0, Hop::Kind::kFollow,
       "https://a.example/dir/other"},
      {"absolute 301 to another host",
       "HTTP/1.1 301 X\r\nLocation: https://b.example:8443/p\r\n\r\n", 3, Hop::Kind::kFollow,
       "https://b.example:8443/p"},
      {"303, 307, 308 too", "HTTP/1.1 308 X\r\nLocation: /p\r\n\r\n", 0, Hop::Kind::kFollow,
       "https://a.example/p"},
      {"the tenth is followed", "HTTP/1.1 307 X\r\nLocation: /p\r\n\r\n", 9, Hop::Kind::kFollow,
       "https://a.example/p"},
      {"an eleventh is not", "HTTP/1.1 307 X\r\nLocation: /p\r\n\r\n", 10, Hop::Kind::kFail,
       "error following redirect for url (https://a.example/dir/file)"},
      {"no Location", "HTTP/1.1 302 Found\r\n\r\n", 0, Hop::Kind::kFail,
       "error following redirect for url (https://a.example/dir/file)"},
      {"Locations that agree", "HTTP/1.1 302 X\r\nLocation: /p\r\nLocation: /p\r\n\r\n", 0,
       Hop::Kind::kFollow, "https://a.example/p"},
      {"Locations that differ", "HTTP/1.1 302 X\r\nLocation: /p\r\nLocation: /q\r\n\r\n", 0,
       Hop::Kind::kFail, "error following redirect for url (https://a.example/dir/file)"},
      {"to http", "HTTP/1.1 302 X\r\nLocation: http://a.example/p\r\n\r\n", 0, Hop::Kind::kFail,
       "error following redirect for url (https://a.example/dir/file)"},
      {"404", "HTTP/1.1 404 Whatever\r\n\r\n", 0, Hop::Kind::kFail,
       "HTTP status client error (404 Not Found) for url (https://a.example/dir/file)"},
      {"407 of the origin", "HTTP/1.1 407 X\r\nProxy-Authenticate: Basic\r\n\r\n", 0,
       Hop::Kind::kFail,
       "HTTP status client error (407 Proxy Authentication Required) for url "
       "(https://a.example/dir/file)"},
      {"599", "HTTP/1.1 599 X\r\n\r\n", 0, Hop::Kind::kFail,
       "HTTP status server error (599 <unknown status code>) for url (https://a.example/dir/file)"},
      {"600 is taken", "HTTP/1.1 600 X\r\n\r\n", 0, Hop::Kind::kFinal, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Hop hop = next_hop(base, head_of(c.raw), c.redirects);
    EXPECT_EQ(hop.kind, c.kind);
    // The next address is read only when the hop is to be followed. A final hop is compared
    // through its failure text, which must therefore be empty.
    EXPECT_EQ(hop.kind == Hop::Kind::kFollow ? hop.next.text : hop.failure, c.expected);
  }
}

// The length is accepted only if the head as received and the headers WinHTTP holds describe the
// same framing. A head saying 10 while WinHTTP says 20, or a length or coding known to one side
// alone, is a body error, since the two would disagree on where the body ends. Two different
// lengths within the head itself give the sending error instead.
TEST(BodyToRead, FramingDecidesBeforeAnyRoomIsMade) {
  // The query stands for something private: the expected sending error names the address without
  // it.
  const HttpsUrl url = *parse_https_url("https://a.example/p?secret=1");
  const std::optional<std::string> none;
  struct Case {
    const char* name;
    std::string raw;
    // What WinHTTP gives for Content-Length and Transfer-Encoding; absent means it has no such
    // field. The length is text and may have a leading space, as " 100" does.
    std::optional<std::string> winhttp_length, winhttp_coding;
    // The limit is inclusive: with 100, a declared length of 100 passes and 101 is refused.
    std::uint64_t max_size;
    // Zero is a success here. It is the result for a chunked body and for one with no length, so a
    // caller cannot take it as proof that the body is empty.
    std::optional<std::uint64_t> length;  // nothing: `failure`
    std::string failure;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "10", none, 100, 10, ""},
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", " 100", none, 100,
       100, ""},
      {"one byte more", "HTTP/1.1 200 OK\r\nContent-Length: 101\r\n\r\n", "101", none, 100,
       std::nullopt, "Пакет превышает допустимый размер"},
      {"no length", "HTTP/1.1 200 OK\r\n\r\n", none, none, 100, 0, ""},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", none, "chunked", 100, 0,
       ""},
      {"lengths that differ", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
       "1", none, 100, std::nullopt, "error sending request for url (https://a.example/p)"},
      {"both", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", "4",
       "chunked", 100, std::nullopt, "request or response body error"},
      {"a proxy's length in WinHTTP's list", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "20",
       none, 100, std::nullopt, "request or response body error"},
      {"a length WinHTTP has alone", "HTTP/1.1 200 OK\r\n\r\n", "0", none, 100, std::nullopt,
       "request or response body error"},
      {"a coding WinHTTP lacks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", none,
       none, 100, std::nullopt, "request or response body error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ResponseHead head = head_of(c.raw);
    const auto got =
        body_to_read(head, url, frames_alike(head, c.winhttp_length, c.winhttp_coding), c.max_size);
    if (c.length) {
      // ASSERT rather than EXPECT, because the next line dereferences the result. It leaves the
      // whole test, so the rows after a failing one are not run.
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, *c.length);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.failure);
    }
  }
}

// The wording depends on what is known. A status is named if there is one; without it, an open
// tunnel, then refused schemes, then no answer are told apart. Scheme names come from the proxy,
// so one with a line break, a space or 25 characters is dropped, which keeps the entry on one
// line.
TEST(ProxyLogLine, SaysWhatTheProxyAnsweredAndNoSecret) {
  struct Case {
    // The values stand in the order status, schemes, whether the tunnel opened, whether
    // credentials were sent.
    ProxyAnswer answer;
    const char* line;
  } cases[] = {
      {{407, {"Basic"}, false, true}, "download: proxy answered 407 (Basic) to credentials"},
      {{407, {"NTLM", "Negotiate"}, false, false},
       "download: proxy answered 407 (NTLM, Negotiate) to no credentials"},
      {{403, {}, false, false}, "download: proxy answered 403 to no credentials"},
      {{503, {}, false, true}, "download: proxy answered 503 to credentials"},
      {{std::nullopt, {"Basic"}, false, true},
       "download: proxy refused the tunnel (Basic) to credentials"},
      {{std::nullopt, {}, true, false}, "download: proxy opened the tunnel to no credentials"},
      {{std::nullopt, {}, false, false}, "download: proxy gave no answer to no credentials"},
      // The proxy's own text: only scheme-like tokens, at most six, none too long.
      {{407, {"Basic\r\nX: y", "a b", "", std::string(25, 'x'), "Digest"}, false, false},
       "download: proxy answered 407 (Digest) to no credentials"},
      {{407, {"a", "b", "c", "d", "e", "f", "g"}, false, false},
       "download: proxy answered 407 (a, b, c, d, e, f) to no credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(proxy_log_line(c.answer), c.line);
  }
}

// Checked through the log line, so this also covers how the two functions fit together.
TEST(ProxyAnswerOf, StatusAndTheSchemesReportedElseNamed) {
  const auto head = head_of("HTTP/1.1 407 X\r\nProxy-Authenticate: Digest realm=\"a\"\r\n\r\n");
  EXPECT_EQ(proxy_log_line(proxy_answer(head, {}, true)),
            "download: proxy answered 407 (Digest) to credentials");
  // The head still names Digest; the reported NTLM replaces it and is not added to it.
  EXPECT_EQ(proxy_log_line(proxy_answer(head, {true, true, {"NTLM"}}, false)),
            "download: proxy answered 407 (NTLM) to no credentials");
  // Without a head there is no status to print, so the reported schemes alone make this a refused
  // tunnel.
  EXPECT_EQ(proxy_log_line(proxy_answer(std::nullopt, {true, true, {"Basic"}}, true)),
            "download: proxy refused the tunnel (Basic) to credentials");
  EXPECT_EQ(proxy_log_line(proxy_answer(std::nullopt, {}, false)),
            "download: proxy gave no answer to no credentials");
}

// Commas separate challenges as well as the parameters inside one, so splitting at commas is not
// enough. In the Newauth row, type=1 and title= are parameters, while Basic followed by its own
// realm starts a new challenge. A comma within quotes separates nothing, so the realm "p, Basic"
// adds no scheme. Repeats are matched without regard to case and the first spelling is kept.
TEST(ChallengeSchemes, FirstWordOfEachChallengeOnce) {
  struct Case {
    std::vector<std::string_view> values;
    std::vector<std::string> schemes;
  } cases[] = {
      {{"Basic realm=\"proxy\""}, {"Basic"}},
      {{"NTLM", "Negotiate"}, {"NTLM", "Negotiate"}},
      {{"Digest realm=\"p, Basic\", nonce=\"6c\", qop=\"auth\""}, {"Digest"}},
      {{"Newauth realm=\"apps\", type=1, title=\"Login\", Basic realm=\"simple\""},
       {"Newauth", "Basic"}},
      {{"Basic", "basic realm=x"}, {"Basic"}},
      {{""}, {}},
  };
  for (const Case& c : cases) {
    // These rows have no name, so the expected list identifies them in a failure.
    SCOPED_TRACE(testing::PrintToString(c.schemes));
    EXPECT_EQ(challenge_schemes(c.values), c.schemes);
  }
}

}  // namespace
}  // namespace lumeno
