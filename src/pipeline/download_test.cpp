// The WinHTTP download against the release server (tests/fixtures/servers) and its faults,
// under Wine. Time-outs are shortened to 1.5 s; every download runs under a watchdog so that
// a hang fails the test instead of blocking it.
#include "pipeline/download.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "fixtures/servers/release_server.h"
#include "platform/win/prelude.h"
#include "platform/win/support_log.h"
#include "platform/win/thread.h"
#include "support/test_files.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using testing::read_file;
using testing::ReleaseServer;

constexpr std::chrono::milliseconds kTimeout{1500};
constexpr auto kWatchdog = std::chrono::seconds(40);
// For a server that floods until it stops: a download that waited for the flood to end would
// still be running after this.
constexpr auto kFloodWatchdog = std::chrono::seconds(10);
// The same for a flood of 60 s that follows a body of many MiB, which a loaded machine may take
// some seconds to send.
constexpr auto kLongFloodWatchdog = std::chrono::seconds(30);

std::string test_ca_pem() {
  return read_file(testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\pki\\ca.pem");
}

struct Recorded {
  std::mutex mutex;
  std::vector<ProgressEvent> events;
};

struct Outcome {
  bool finished = false;  // false: still running when the watchdog gave up
  Result<Bytes> result = fail("not run");
  std::vector<ProgressEvent> events;
};

// One download on its own thread, waited for at most `watchdog`.
Outcome download(const std::string& url,
                 std::uint64_t max_size = 134217728,
                 std::string_view extra_roots = {},
                 std::chrono::milliseconds read_timeout = kTimeout,
                 std::chrono::milliseconds connect_timeout = kTimeout,
                 std::chrono::seconds watchdog = kWatchdog) {
  static const std::string ca = test_ca_pem();
  auto recorded = std::make_shared<Recorded>();
  DownloadRequest request{
      .url = url,
      .version = "0.2.10",
      .extra_roots_pem = extra_roots.data() ? extra_roots : std::string_view(ca),
      .max_size = max_size,
      .settings = {.connect_timeout = connect_timeout, .read_timeout = read_timeout}};
  auto task = std::make_shared<std::packaged_task<Result<Bytes>()>>([request, recorded] {
    return download_package(request, [recorded](std::uint32_t pct, const std::string& text) {
      std::lock_guard lock(recorded->mutex);
      recorded->events.push_back({pct, text});
    });
  });
  auto future = task->get_future();
  EXPECT_TRUE(win::start_detached([task] { (*task)(); }));
  Outcome outcome;
  if (future.wait_for(watchdog) != std::future_status::ready)
    return outcome;
  outcome.finished = true;
  outcome.result = future.get();
  std::lock_guard lock(recorded->mutex);
  outcome.events = recorded->events;
  return outcome;
}

// A query value that holds its own '?', '&' and '='.
std::string query_escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '?' || c == '&' || c == '=' || c == '%') {
      const char* hex = "0123456789ABCDEF";
      out += '%';
      out += hex[static_cast<unsigned char>(c) >> 4];
      out += hex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

std::string without_query(const std::string& address) {
  return address.substr(0, address.find('?'));
}

std::string text_of(const Bytes& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

Bytes pattern(std::size_t size) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i)
    b[i] = static_cast<std::uint8_t>(i & 0xff);
  return b;
}

// Events of one download: pct never falls and stays within 2..80, and every text is a download
// text. (Which piece sends an event is checked exactly by the native tests of the progress
// logic; here the count bound shows the throttle at work on real pieces.)
void expect_well_formed(const std::vector<ProgressEvent>& events) {
  std::uint32_t last_pct = 0;
  for (const auto& e : events) {
    EXPECT_GE(e.pct, 2u);
    EXPECT_LE(e.pct, 80u);
    EXPECT_GE(e.pct, last_pct);
    EXPECT_EQ(e.text.rfind("Загрузка v0.2.10 · ", 0), 0u) << e.text;
    EXPECT_TRUE(e.text.ends_with(" МБ")) << e.text;
    last_pct = e.pct;
  }
}

class DownloadTest : public testing::ReleaseServerSuite<DownloadTest> {
 public:
  static ReleaseServer::Options server_options() { return {.faults = true}; }

  // The first TLS handshake of a process loads Wine's TLS library, which on a loaded machine can
  // take longer than the short time-outs of these tests: one download with the product's
  // time-outs first.
  static void SetUpTestSuite() {
    ReleaseServerSuite::SetUpTestSuite();
    if (server_)
      download(server_->origin() + "/faults/sized?size=1", 134217728, {},
               std::chrono::milliseconds(60000), std::chrono::milliseconds(15000));
  }

 protected:
  void SetUp() override {
    ReleaseServerSuite::SetUp();
    if (IsSkipped())
      return;
    // The proxy variables reach the download through the environment; start from none.
    for (const wchar_t* name : {L"HTTPS_PROXY", L"ALL_PROXY", L"NO_PROXY"})
      SetEnvironmentVariableW(name, nullptr);
  }
  static std::string url(const std::string& path, const std::string& listener = "main") {
    return server_->origin(listener) + path;
  }
};

TEST_F(DownloadTest, FetchesTheReleasePackageWithProgressEndingAt80) {
  const std::wstring file =
      testing::env_dir("LUMENO_BINARY_DIR") + L"\\demo-release\\Lumeno_0.2.10_portable.zip";
  const std::string expected = read_file(file);
  ASSERT_FALSE(expected.empty());
  auto out = download(url("/releases/Lumeno_0.2.10_portable.zip"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(std::string(out.result->begin(), out.result->end()), expected);
  ASSERT_FALSE(out.events.empty());
  expect_well_formed(out.events);
  EXPECT_EQ(out.events.back().pct, 80u);
}

TEST_F(DownloadTest, TrickledBodyGivesThrottledRisingEvents) {
  const std::size_t size = 3 * 1048576;
  auto out = download(url("/faults/sized?size=3145728&piece=16384"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(*out.result, pattern(size));
  expect_well_formed(out.events);
  ASSERT_FALSE(out.events.empty());
  EXPECT_EQ(out.events.back().pct, 80u);
  EXPECT_EQ(out.events.back().text, "Загрузка v0.2.10 · 3.0 МБ");
  EXPECT_LE(out.events.size(), 79u + 4u);
}

TEST_F(DownloadTest, ChunkedBodyWithoutLengthStaysAt2AndFollowsTheMib) {
  auto out = download(url("/faults/sized?size=2621440&chunked=1"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(*out.result, pattern(2621440));
  ASSERT_GE(out.events.size(), 2u);  // at least the first MiB and the last (reads take up to 1 MiB)
  expect_well_formed(out.events);
  for (const auto& e : out.events)
    EXPECT_EQ(e.pct, 2u);
  EXPECT_EQ(out.events.back().text.rfind("Загрузка v0.2.10 · 2.", 0), 0u);
}

TEST_F(DownloadTest, SizeLimitIsExactByLengthAndByBody) {
  constexpr std::uint64_t kLimit = 1000000;
  struct Case {
    const char* name;
    std::string path;
    bool accepted;
    bool no_events;
  } cases[] = {
      {"announced = limit", "/faults/sized?size=1000000", true, false},
      {"announced = limit + 1", "/faults/sized?size=0&length=1000001&after=stall", false, true},
      {"announced far above, 64-bit", "/faults/sized?size=0&length=5000000000&after=stall", false,
       true},
      {"announced beyond 64 bits", "/faults/raw-length?value=99999999999999999999999", false, true},
      {"chunked = limit", "/faults/sized?size=1000000&chunked=1", true, false},
      {"chunked = limit + 1", "/faults/sized?size=1000001&chunked=1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = download(url(c.path), kLimit);
    ASSERT_TRUE(out.finished);
    if (c.accepted) {
      ASSERT_TRUE(out.result) << out.result.error().message;
      EXPECT_EQ(out.result->size(), kLimit);
      continue;
    }
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "Пакет превышает допустимый размер");
    if (c.no_events) {
      EXPECT_TRUE(out.events.empty());
    }
    for (const auto& e : out.events)
      EXPECT_EQ(e.pct, 2u);
  }
}

TEST_F(DownloadTest, ThePackageLimitItselfIsAcceptedAndOneByteMoreRefused) {
  auto out = download(url("/faults/sized?size=134217728&piece=1048576"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.result->size(), 134217728u);
  EXPECT_EQ(out.result->capacity(), 134217728u);  // reserved once from the announced length
  EXPECT_EQ((*out.result)[134217727], 0xff);
  expect_well_formed(out.events);
  EXPECT_EQ(out.events.back().text, "Загрузка v0.2.10 · 128.0 МБ");
  EXPECT_LE(out.events.size(), 79u + 129u);
  out = download(url("/faults/sized?size=0&length=134217729&after=stall"));
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "Пакет превышает допустимый размер");
  EXPECT_TRUE(out.events.empty());
}

TEST_F(DownloadTest, RedirectsAreFollowedUpToTen) {
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"ten relative redirects", "/faults/redirect?n=9"},
      {"absolute path", "/faults/location?to=/faults/sized%3Fsize=1000"},
      {"to another port",
       "/faults/location?to=https://localhost:" + server_->port("alt") + "/faults/sized"},
      {"303", "/faults/redirect?n=0&code=303"},
      {"307", "/faults/redirect?n=0&code=307"},
      {"308", "/faults/redirect?n=0&code=308"},
      {"301", "/faults/redirect?n=0&code=301"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = download(url(c.path));
    ASSERT_TRUE(out.finished);
    ASSERT_TRUE(out.result) << out.result.error().message;
  }
}

TEST_F(DownloadTest, BodyIsTakenExactlyAsSent) {
  auto out = download(url("/faults/gzip"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  ASSERT_GE(out.result->size(), 2u);
  EXPECT_EQ((*out.result)[0], 0x1f);  // still gzip: nothing decoded
  EXPECT_EQ((*out.result)[1], 0x8b);

  out = download(url("/faults/sized?size=0"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_TRUE(out.result->empty());
  EXPECT_TRUE(out.events.empty());
}

TEST_F(DownloadTest, SendsOnlyAcceptBesidesWhatHttpRequires) {
  auto out = download(url("/faults/headers"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  auto json = nlohmann::json::parse(std::string(out.result->begin(), out.result->end()));
  EXPECT_EQ(json["method"], "GET");
  EXPECT_EQ(json["httpVersion"], "1.1");
  std::map<std::string, std::string> headers;
  const auto& raw = json["rawHeaders"];
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    std::string name = raw[i].get<std::string>();
    for (char& ch : name)
      ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    headers[name] = raw[i + 1].get<std::string>();
  }
  EXPECT_EQ(headers["accept"], "*/*");
  EXPECT_EQ(headers["host"], "localhost:" + server_->port());
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name + ": " + value);
    // Connection: Keep-Alive is WinHTTP's own (HTTP/1.1 connection management).
    EXPECT_TRUE(name == "accept" || name == "host" || name == "connection");
  }
  EXPECT_EQ(headers.count("user-agent"), 0u);
  EXPECT_EQ(headers.count("accept-encoding"), 0u);
  EXPECT_EQ(headers.count("cookie"), 0u);
}

struct FailureCase {
  std::string name;
  std::string url;
  std::string message;
  std::chrono::seconds watchdog = kWatchdog;
};

TEST_F(DownloadTest, EveryFailureHasItsExactTextAndEndsInTime) {
  const std::string main = server_->origin();
  const std::string release = "/releases/Lumeno_0.2.10_portable.zip";
  const std::string foreign = server_->origin("foreign") + release;
  const std::string to_http = "/faults/location?to=http://localhost:" + server_->port() + release;
  const std::string to_foreign = "/faults/location?to=" + foreign;
  const std::string bad_location = "/faults/location?to=https://[zz]/";
  const std::string closed = "https://localhost:1" + release;
  const std::string trickled_redirect =
      "/faults/trickle-head?every=300&to=" + query_escape(release);
  const std::string to_trickle =
      "/faults/location?to=" + query_escape("/faults/trickle-head?every=300");
  // The texts name an address by its scheme, host, port and path: never its query.
  auto sending = [](const std::string& address) {
    return "error sending request for url (" + without_query(address) + ")";
  };
  auto redirecting = [](const std::string& address) {
    return "error following redirect for url (" + without_query(address) + ")";
  };
  const FailureCase cases[] = {
      {"400", main + "/faults/status?code=400",
       "HTTP status client error (400 Bad Request) for url (" + main + "/faults/status)"},
      {"403 of a signed address after a redirect",
       main + "/faults/location?to=" +
           query_escape("/faults/status?code=403&X-Signature=s3cr3t&token=t0k"),
       "HTTP status client error (403 Forbidden) for url (" + main + "/faults/status)"},
      {"407 from the origin", main + "/faults/status?code=407",
       "HTTP status client error (407 Proxy Authentication Required) for url (" + main +
           "/faults/status)"},
      {"404", main + "/faults/status?code=404",
       "HTTP status client error (404 Not Found) for url (" + main + "/faults/status)"},
      {"missing release file", main + "/releases/nope.zip",
       "HTTP status client error (404 Not Found) for url (" + main + "/releases/nope.zip)"},
      {"451 via redirect", main + "/faults/redirect?n=1&final=/faults/status%3Fcode=451",
       "HTTP status client error (451 Unavailable For Legal Reasons) for url (" + main +
           "/faults/status)"},
      {"499", main + "/faults/status?code=499",
       "HTTP status client error (499 <unknown status code>) for url (" + main + "/faults/status)"},
      {"500", main + "/faults/status?code=500",
       "HTTP status server error (500 Internal Server Error) for url (" + main + "/faults/status)"},
      {"503", main + "/faults/status?code=503",
       "HTTP status server error (503 Service Unavailable) for url (" + main + "/faults/status)"},
      {"eleven redirects", main + "/faults/redirect?n=10", redirecting(main + "/faults/redirect")},
      {"redirect loop", main + "/faults/loop", redirecting(main + "/faults/loop")},
      {"redirect to http", main + to_http, redirecting(main + to_http)},
      {"redirect to junk", main + bad_location, redirecting(main + bad_location)},
      {"redirect without Location", main + "/faults/no-location",
       redirecting(main + "/faults/no-location")},
      {"redirect to a foreign certificate", main + to_foreign, sending(foreign)},
      {"unknown CA", foreign, sending(foreign)},
      {"wrong host certificate", server_->origin("wrong-host") + release,
       sending(server_->origin("wrong-host") + release)},
      {"connection refused", closed, sending(closed)},
      // Linux (under Wine) drops the connects to a full accept queue: the connect times out.
      // Windows does not stall a loopback connect that way: there the connect completes and the
      // TLS handshake stalls, as in the next case. The text is the same either way.
      {"full accept queue: no connection in time (here the connect; on Windows the handshake)",
       server_->origin("connect-stall") + release,
       sending(server_->origin("connect-stall") + release)},
      {"TLS handshake stalls", server_->origin("handshake-stall") + release,
       sending(server_->origin("handshake-stall") + release)},
      {"no response head", main + "/faults/stall-head", sending(main + "/faults/stall-head")},
      {"head trickles a line at a time", main + "/faults/trickle-head?every=300",
       sending(main + "/faults/trickle-head")},
      {"head trickles fast", main + "/faults/trickle-head?every=1",
       sending(main + "/faults/trickle-head")},
      {"redirect's head trickles", main + trickled_redirect, sending(main + trickled_redirect)},
      {"head after a redirect trickles", main + to_trickle, sending(main + "/faults/trickle-head")},
      {"malformed Content-Length", main + "/faults/raw-length?value=12abc",
       sending(main + "/faults/raw-length")},
      {"body stalls", main + "/faults/sized?size=300000&length=600000&after=stall",
       "request or response body error"},
      {"body shorter than announced", main + "/faults/sized?size=300000&length=600000&after=close",
       "request or response body error"},
      {"not https", "http://localhost:" + server_->port() + release, "builder error"},
      {"not an address", "Lumeno_0.2.10_portable.zip", "builder error"},
  };

  // Nothing may be written: the temporary folder and the current folder stay empty.
  const std::wstring scratch = testing::env_dir("LUMENO_BINARY_DIR") + L"\\test-tmp\\download-" +
                               std::to_wstring(GetCurrentProcessId());
  const std::wstring temp = scratch + L"\\temp";
  const std::wstring cwd = scratch + L"\\cwd";
  std::filesystem::create_directories(std::filesystem::path(temp));
  std::filesystem::create_directories(std::filesystem::path(cwd));
  wchar_t old_cwd[MAX_PATH];
  GetCurrentDirectoryW(MAX_PATH, old_cwd);
  SetCurrentDirectoryW(cwd.c_str());
  SetEnvironmentVariableW(L"TEMP", temp.c_str());
  SetEnvironmentVariableW(L"TMP", temp.c_str());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = download(c.url, 134217728, {}, kTimeout, kTimeout, c.watchdog);
    ASSERT_TRUE(out.finished) << "still running after the watchdog";
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, c.message);
  }

  SetCurrentDirectoryW(old_cwd);
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(temp)));
  EXPECT_TRUE(std::filesystem::is_empty(std::filesystem::path(cwd)));
  std::filesystem::remove_all(std::filesystem::path(scratch));
}

TEST_F(DownloadTest, EachHeadHasTheReadTimeOutOfItsOwn) {
  // Three heads of about 1.5 s each, 4.5 s in all, with a read time-out of 3 s: each head is
  // in time, so the chain is followed.
  const std::string last = "/faults/trickle-head?every=300&lines=4";
  const std::string middle = last + "&to=" + query_escape(last);
  const std::string first = last + "&to=" + query_escape(middle);
  auto out = download(url(first), 134217728, {}, std::chrono::milliseconds(3000));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(text_of(*out.result), "abcd");

  // A head cut off at its deadline leaves nothing behind: the next download from the same
  // server gets its own connection and answer.
  out = download(url("/faults/trickle-head?every=100"));
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  out = download(url("/faults/sized?size=1000"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(*out.result, pattern(1000));
}

TEST_F(DownloadTest, BodyThatKeepsArrivingIsNeverCutOff) {
  // 4 s in all with the 1.5 s read time-out.
  auto out = download(url("/faults/sized?size=40000&piece=2000&delay=200"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(*out.result, pattern(40000));
}

TEST_F(DownloadTest, ContentLengthMustBeOnePlainNumber) {
  struct Case {
    const char* name;
    std::string query;
    bool accepted;
  } cases[] = {
      {"one", "value=4", true},
      {"with spaces around", "value=%204%20", true},
      {"the same twice", "value=4&value=4", true},
      {"two values", "value=4&value=5", false},
      {"two values, the longer first", "value=5&value=4", false},
      {"a list in one field", "value=4,%205", false},
      {"a list of equal values", "value=4,4", false},
      {"a sign", "value=%2B4", false},
      {"hexadecimal", "value=0x4", false},
      {"two numbers", "value=4%204", false},
      {"a fraction", "value=4.0", false},
      {"empty", "value=", false},
      {"one good, one malformed", "value=4&value=4x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = url("/faults/raw-length?" + c.query);
    auto out = download(address);
    ASSERT_TRUE(out.finished);
    if (c.accepted) {
      ASSERT_TRUE(out.result) << out.result.error().message;
      EXPECT_EQ(text_of(*out.result), "abcd");
      continue;
    }
    ASSERT_FALSE(out.result) << "accepted: " << text_of(*out.result);
    EXPECT_EQ(out.result.error().message,
              "error sending request for url (" + without_query(address) + ")");
    EXPECT_TRUE(out.events.empty());
  }
}

TEST_F(DownloadTest, MalformedChunkedBodyIsNeverTakenAsSent) {
  // WinHTTP under Wine reports no error for a malformed chunk size: it ends the body there or
  // reads on by its own guess. The download then returns what WinHTTP gave, which is not what
  // was sent, and the digest check refuses it. Where WinHTTP does report it, it is the body
  // error. Either way the download ends in time and never with the sent bytes.
  for (const char* size : {"zz", "-1", "2", "ff"}) {
    SCOPED_TRACE(size);
    auto out = download(url(std::string("/faults/raw-chunked?size=") + size));
    ASSERT_TRUE(out.finished);
    if (!out.result) {
      EXPECT_EQ(out.result.error().message, "request or response body error");
      continue;
    }
    EXPECT_NE(text_of(*out.result), "abcdefgh") << "the sent chunks, as if well-formed";
  }
  auto out = download(url("/faults/raw-chunked?size=4"));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(text_of(*out.result), "abcdefgh");
}

TEST_F(DownloadTest, OnlyTheGivenRootsAreTrusted) {
  // The foreign CA's server is accepted once its root is among the extra roots; the test CA's
  // server is then refused, since only the built-in bundle and the extra roots count.
  const std::string foreign_ca =
      read_file(testing::env_dir("LUMENO_BINARY_DIR") + L"\\fixtures\\pki\\foreign-ca.pem");
  const std::string release = "/releases/Lumeno_0.2.10_portable.zip";
  auto out = download(url(release, "foreign"), 134217728, foreign_ca);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(out.result) << out.result.error().message;
  out = download(url(release), 134217728, foreign_ca);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "error sending request for url (" + url(release) + ")");
  out = download(url(release), 134217728,
                 "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n");
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "builder error");
}

TEST_F(DownloadTest, ProxyComesFromTheEnvironmentOnly) {
  const std::string binary = std::getenv("LUMENO_BINARY_DIR");
  const std::string log =
      binary + "/test-tmp/proxy-" + std::to_string(GetCurrentProcessId()) + ".log";
  DeleteFileW(testing::windows_path(log).c_str());
  auto proxied = ReleaseServer::start({.faults = false, .proxy = true, .proxy_log = log});
  ASSERT_TRUE(proxied);
  const std::string release = proxied->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  auto set = [](const wchar_t* name, const std::string& value) {
    SetEnvironmentVariableW(name, std::wstring(value.begin(), value.end()).c_str());
  };

  // Through the CONNECT proxy (the request line inside the tunnel may be in absolute form).
  set(L"HTTPS_PROXY", proxied->origin("proxy"));
  auto out = download(release);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_NE(read_file(testing::windows_path(log)).find("CONNECT localhost:" + proxied->port()),
            std::string::npos);

  // ALL_PROXY naming a dead proxy: the download fails, so the proxy was used.
  SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
  set(L"ALL_PROXY", "http://127.0.0.1:1");
  out = download(release);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "error sending request for url (" + release + ")");

  // NO_PROXY exempts the host: a direct connection.
  set(L"NO_PROXY", "example.org, localhost");
  out = download(release);
  ASSERT_TRUE(out.finished);
  EXPECT_TRUE(out.result) << out.result.error().message;

  // A proxy we cannot use is refused rather than bypassed.
  SetEnvironmentVariableW(L"NO_PROXY", nullptr);
  set(L"ALL_PROXY", "socks5://127.0.0.1:1080");
  out = download(release);
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message, "builder error");
  SetEnvironmentVariableW(L"ALL_PROXY", nullptr);
}

TEST_F(DownloadTest, NonAsciiBytesOfALocationAreEncodedOnce) {
  // The Location carries "/faults/headers?x=é" with é as the two UTF-8 bytes C3 A9.
  auto out =
      download(url("/faults/location?utf8=1&to=" + query_escape("/faults/headers?x=\xc3\xa9")));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  const auto json = nlohmann::json::parse(text_of(*out.result));
  EXPECT_EQ(json["url"], "/faults/headers?x=%C3%A9");
}

// A log file of the release server, under the build folder, gone when the object goes.
struct ServerLog {
  explicit ServerLog(const std::string& name)
      : path(std::string(std::getenv("LUMENO_BINARY_DIR")) + "/test-tmp/" + name + "-" +
             std::to_string(GetCurrentProcessId()) + ".log") {
    DeleteFileW(testing::windows_path(path).c_str());
  }
  ~ServerLog() { DeleteFileW(testing::windows_path(path).c_str()); }
  std::string text() const { return read_file(testing::windows_path(path)); }
  // The lines that start with `prefix` and hold `part`.
  std::vector<std::string> lines(const std::string& prefix, const std::string& part = "") const {
    std::vector<std::string> found;
    std::istringstream in(text());
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(prefix, 0) == 0 && line.find(part) != std::string::npos)
        found.push_back(line);
    }
    return found;
  }
  std::string path;
};

void set_variable(const wchar_t* name, const std::string& value) {
  SetEnvironmentVariableW(name, std::wstring(value.begin(), value.end()).c_str());
}

// Wine's ntdll exports its version; Windows' does not.
bool under_wine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

TEST_F(DownloadTest, AServerWeDoNotTrustNeverReceivesTheRequest) {
  // The foreign CA's leaf is valid for localhost and in date, so only our own check refuses it:
  // it runs when the handshake is done, before the request goes out, and closes the request.
  // Were the answer read, its redirect to the trusted server would be followed.
  const ServerLog requests("requests");
  auto server = ReleaseServer::start({.faults = true, .request_log = requests.path});
  ASSERT_TRUE(server);
  const std::string release = server->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  const std::string foreign =
      server->origin("foreign") + "/faults/location?token=s3cret&to=" + query_escape(release);
  const std::string wrong_host = server->origin("wrong-host") + "/releases/x.zip?token=s3cret";
  const std::string via_redirect =
      server->origin() + "/faults/location?to=" + query_escape(foreign);
  for (const auto& [address, refused] :
       {std::pair{foreign, foreign}, std::pair{wrong_host, wrong_host},
        std::pair{via_redirect, foreign}}) {
    SCOPED_TRACE(address);
    auto out = download(address);
    ASSERT_TRUE(out.finished);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message,
              "error sending request for url (" + without_query(refused) + ")");
  }
  // Wine's WinHTTP puts the request together before the SENDING_REQUEST callback and may send it
  // even when the callback closed the request (measured: the foreign server usually logs one GET
  // per attempt, and sometimes none, as the close races Wine's send); Windows cancels a request
  // closed there. WinHTTP's own name check refuses the wrong host's leaf during the handshake on
  // both.
  if (under_wine())
    EXPECT_LE(requests.lines("foreign ").size(), 2u) << requests.text();
  else
    EXPECT_TRUE(requests.lines("foreign ").empty()) << requests.text();
  EXPECT_TRUE(requests.lines("wrong-host ").empty()) << requests.text();
  // The trusted server saw the first redirect only: the foreign one was never followed.
  EXPECT_EQ(requests.lines("main ").size(), 1u) << requests.text();
  EXPECT_EQ(requests.lines("main GET ", "/faults/location").size(), 1u) << requests.text();
}

TEST_F(DownloadTest, AServerWeDoNotTrustIsLeftAtOnce) {
  // The foreign server would answer after a stall (no head at all), well within a read time-out
  // of 30 s but past the watchdog: a refused request is closed when our check refuses it, before
  // the request is sent, so the download fails with the sending error at once instead of waiting
  // for an answer it will not take. Directly and through the proxy.
  auto server = ReleaseServer::start({.faults = true, .proxy = true});
  ASSERT_TRUE(server);
  const std::string stall = server->origin("foreign") + "/faults/stall-head";
  for (const std::string proxy : {"", "proxy"}) {
    SCOPED_TRACE(proxy.empty() ? "direct" : "through the proxy");
    if (!proxy.empty())
      set_variable(L"HTTPS_PROXY", server->origin(proxy));
    auto out =
        download(stall, 134217728, {}, std::chrono::milliseconds(30000), kTimeout, kFloodWatchdog);
    SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
    ASSERT_TRUE(out.finished) << "still waiting for the untrusted server's answer";
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "error sending request for url (" + stall + ")");
  }
}

TEST_F(DownloadTest, ProxyCredentialsGoToTheProxyAlone) {
  const ServerLog connects("connects");
  const ServerLog requests("proxied-requests");
  auto server = ReleaseServer::start(
      {.faults = true, .proxy = true, .proxy_log = connects.path, .request_log = requests.path});
  ASSERT_TRUE(server);
  const std::string proxy = server->origin("proxy-auth");  // http://127.0.0.1:PORT
  const std::string with_credentials = "http://lumeno:s3cret@" + proxy.substr(7);
  const std::string release = server->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  const std::string basic = "proxy-authorization=Basic bHVtZW5vOnMzY3JldA==";

  // The proxy's 407 on the CONNECT is answered once, with Basic credentials from the address.
  set_variable(L"HTTPS_PROXY", with_credentials);
  auto out = download(release);
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  auto tunnels = connects.lines("CONNECT localhost:" + server->port());
  ASSERT_FALSE(tunnels.empty());
  EXPECT_NE(tunnels.back().find(basic), std::string::npos) << connects.text();

  // An origin behind the tunnel that asks for proxy credentials gets none, and its 407 is an
  // answer like any other.
  out = download(server->origin() + "/faults/status?code=407");
  ASSERT_TRUE(out.finished);
  ASSERT_FALSE(out.result);
  EXPECT_EQ(out.result.error().message,
            "HTTP status client error (407 Proxy Authentication Required) for url (" +
                server->origin() + "/faults/status)");
  EXPECT_EQ(requests.lines("main GET ", "/faults/status?code=407").size(), 1u) << requests.text();
  for (const auto& line : requests.lines("main "))
    EXPECT_NE(line.find("proxy-authorization=none"), std::string::npos) << line;

  // Without credentials, or with wrong ones (offered once), the proxy keeps refusing.
  const std::size_t before = connects.lines("CONNECT").size();
  for (const std::string& value : {proxy, "http://lumeno:wrong@" + proxy.substr(7)}) {
    SCOPED_TRACE(value);
    set_variable(L"HTTPS_PROXY", value);
    out = download(release);
    ASSERT_TRUE(out.finished);
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "error sending request for url (" + release + ")");
  }
  EXPECT_LE(connects.lines("CONNECT").size(), before + 3) << connects.text();

  SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
}

TEST_F(DownloadTest, AFloodedHeadEndsAtTheReadTimeOut) {
  // A head that never pauses, from the server or as a proxy's CONNECT answer: the sending error
  // at our deadline. The floods have a server of their own, stopped at the end of the test: a
  // closed request does not stop Wine's WinHTTP from reading a flood until the server ends it.
  auto server = ReleaseServer::start({.faults = true, .proxy = true});
  ASSERT_TRUE(server);
  const std::string flood = server->origin() + "/faults/flood-head?seconds=120";
  const std::string release = server->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    std::string message;
  } cases[] = {
      {"head", "", flood,
       "error sending request for url (" + server->origin() + "/faults/flood-head)"},
      {"CONNECT answer", server->origin("proxy-flood"), release,
       "error sending request for url (" + release + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.proxy.empty())
      set_variable(L"HTTPS_PROXY", c.proxy);
    auto out = download(c.url, 134217728, {}, kTimeout, kTimeout, kFloodWatchdog);
    SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
    ASSERT_TRUE(out.finished) << "still running after the watchdog";
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, c.message);
  }
}

TEST_F(DownloadTest, NoFieldOfAProxysConnectAnswerSteersTheDownload) {
  // Each proxy adds a field to its 200 for the tunnel; RFC 9110 has a client ignore them, and
  // none may reach the origin's answer: not a Location (the origin's redirect is followed), not
  // a length (the origin's body is taken whole, in a buffer of the origin's length).
  auto server = ReleaseServer::start({.faults = true, .proxy = true});
  ASSERT_TRUE(server);
  const std::string release_path = "/releases/Lumeno_0.2.10_portable.zip";
  const std::string expected = read_file(testing::env_dir("LUMENO_BINARY_DIR") +
                                         L"\\demo-release\\Lumeno_0.2.10_portable.zip");
  ASSERT_FALSE(expected.empty());
  const std::string redirect =
      server->origin() + "/faults/location?to=" + query_escape(release_path);
  for (const auto& [proxy, address] :
       {std::pair{"proxy-adds-location", redirect},
        std::pair{"proxy-adds-length-0", server->origin() + release_path},
        std::pair{"proxy-adds-length-20", server->origin() + release_path},
        std::pair{"proxy-adds-length-huge", server->origin() + release_path}}) {
    SCOPED_TRACE(proxy);
    set_variable(L"HTTPS_PROXY", server->origin(proxy));
    auto out = download(address);
    ASSERT_TRUE(out.finished);
    // Under Wine, WinHTTP itself frames the body by the first length in its own list, the
    // proxy's: the download then fails with the body error at once, before any room is made for
    // the body. Never with other bytes, and never with room for the proxy's length.
    if (!out.result && under_wine() && std::string(proxy).starts_with("proxy-adds-length")) {
      EXPECT_EQ(out.result.error().message, "request or response body error");
      EXPECT_TRUE(out.events.empty());
      continue;
    }
    ASSERT_TRUE(out.result) << out.result.error().message;
    EXPECT_EQ(text_of(*out.result), expected);
    EXPECT_EQ(out.result->capacity(), expected.size());
  }
  SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
}

TEST_F(DownloadTest, AuthenticatingProxiesGetCredentialsOnlyWhenTheyAskForBasic) {
  const ServerLog connects("auth-connects");
  auto server = ReleaseServer::start({.faults = true, .proxy = true, .proxy_log = connects.path});
  ASSERT_TRUE(server);
  const std::string release = server->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  const std::string basic = "proxy-authorization=Basic bHVtZW5vOnMzY3JldA==";
  struct Case {
    const char* proxy;
    bool installs;
  } cases[] = {
      {"proxy-auth", true},        // closes its connection with the 407
      {"proxy-auth-keep", true},   // keeps it (HTTP/1.1's default) and reads the next CONNECT
      {"proxy-ntlm", false},       // NTLM and Negotiate only, closing
      {"proxy-ntlm-keep", false},  // the same, keeping its connection
      {"proxy-digest", false},     // Digest only
      {"proxy-redirect", false},   // a 302 to the CONNECT
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxy);
    const std::size_t before = connects.lines("CONNECT").size();
    set_variable(L"HTTPS_PROXY", "http://lumeno:s3cret@" + server->origin(c.proxy).substr(7));
    auto out = download(release);
    ASSERT_TRUE(out.finished);
    const auto lines = connects.lines("CONNECT");
    ASSERT_GT(lines.size(), before) << connects.text();
    if (c.installs) {
      ASSERT_TRUE(out.result) << out.result.error().message;
      EXPECT_NE(lines.back().find(basic), std::string::npos) << connects.text();
      // The first CONNECT went without them, for the origin: they follow the proxy's 407.
      EXPECT_EQ(lines[before], "CONNECT localhost:" + server->port() + " proxy-authorization=none")
          << connects.text();
      continue;
    }
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "error sending request for url (" + release + ")");
    for (std::size_t i = before; i < lines.size(); ++i)
      EXPECT_NE(lines[i].find("proxy-authorization=none"), std::string::npos) << lines[i];
  }
  SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
}

// The page reads "error sending request for url (...)" for every refusal of a proxy; the support
// log tells them apart: the status of the proxy's answer to CONNECT, the schemes it offered, and
// whether the CONNECT carried credentials. Never the user name, the password or the field.
TEST_F(DownloadTest, TheSupportLogSaysWhatTheProxyAnswered) {
  auto server = ReleaseServer::start({.faults = true, .proxy = true});
  ASSERT_TRUE(server);
  const std::string release = server->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  const std::string sending = "error sending request for url (" + release + ")";
  const std::string missing = server->origin() + "/faults/status?code=404";
  const auto with = [&](const std::string& user, const char* proxy) {
    return "http://" + user + "@" + server->origin(proxy).substr(7);
  };
  // A port that nothing listens on: the release server's, once it stopped.
  std::string dead;
  {
    auto gone = ReleaseServer::start({.faults = false, .proxy = true});
    ASSERT_TRUE(gone);
    dead = gone->origin("proxy");
  }
  struct Case {
    const char* name;
    std::string proxy;
    std::string url;
    std::string message;  // the page's text, as without a proxy
    const char* line;     // the support log's line; nullptr: none
  } cases[] = {
      {"wrong password", with("lumeno:wrong", "proxy-auth"), release, sending,
       "download: proxy answered 407 (Basic) to credentials"},
      {"wrong password, kept connection", with("lumeno:wrong", "proxy-auth-keep"), release, sending,
       "download: proxy answered 407 (Basic) to credentials"},
      {"no credentials", server->origin("proxy-auth"), release, sending,
       "download: proxy answered 407 (Basic) to no credentials"},
      {"NTLM only", with("lumeno:s3cret", "proxy-ntlm"), release, sending,
       "download: proxy answered 407 (NTLM, Negotiate) to no credentials"},
      {"Digest only", with("lumeno:s3cret", "proxy-digest"), release, sending,
       "download: proxy answered 407 (Digest) to no credentials"},
      {"a redirect", server->origin("proxy-redirect"), release, sending,
       "download: proxy answered 302 to no credentials"},
      {"403", server->origin("proxy-403"), release, sending,
       "download: proxy answered 403 to no credentials"},
      // Its 403 to our question: the credentials were never sent.
      {"403 with credentials", with("lumeno:s3cret", "proxy-403"), release, sending,
       "download: proxy answered 403 to no credentials"},
      {"503", server->origin("proxy-503"), release, sending,
       "download: proxy answered 503 to no credentials"},
      {"unreachable proxy", "http://lumeno:s3cret@" + dead.substr(7), release, sending,
       "download: proxy gave no answer to no credentials"},
      {"the origin's 404 through the tunnel", with("lumeno:s3cret", "proxy-auth"), missing,
       "HTTP status client error (404 Not Found) for url (" + server->origin() + "/faults/status)",
       "download: proxy opened the tunnel to credentials"},
      {"a download that succeeds", with("lumeno:s3cret", "proxy-auth"), release, "", nullptr},
  };
  const std::string folder = std::string(std::getenv("LUMENO_BINARY_DIR")) +
                             "/test-tmp/proxy-support-" + std::to_string(GetCurrentProcessId());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::wstring log = testing::windows_path(folder + ".log");
    DeleteFileW(log.c_str());
    set_variable(L"HTTPS_PROXY", c.proxy);
    support_log::open(log);
    auto out = download(c.url);
    support_log::close();
    SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
    ASSERT_TRUE(out.finished);
    EXPECT_EQ(out.result ? std::string() : out.result.error().message, c.message);
    const std::string text = read_file(log);
    DeleteFileW(log.c_str());
    // Each line is "<time> <process id> <text>".
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      lines.push_back(line.substr(line.find(' ', line.find(' ') + 1) + 1));
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
    // No secret: neither user name nor password, neither plain nor as the field's value.
    for (const char* secret : {"lumeno", "s3cret", "wrong", "bHVtZW5v", "Authorization"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  }
}

TEST_F(DownloadTest, AProxyThatNeverAnswersTheConnectEndsAtTheConnectTimeOut) {
  // The proxy takes the connection and never answers the CONNECT. Its tunnel is part of the
  // connection, so the connect time-out ends the attempt, with credentials in the proxy address
  // (the proxy is asked whether it wants them first) as without: never the read time-out.
  const std::string release = server_->origin() + "/releases/Lumeno_0.2.10_portable.zip";
  const std::string silent = "127.0.0.1:" + server_->port("handshake-stall");
  for (const std::string& proxy : {"http://" + silent, "http://lumeno:s3cret@" + silent}) {
    SCOPED_TRACE(proxy);
    set_variable(L"HTTPS_PROXY", proxy);
    auto out = download(release, 134217728, {}, std::chrono::milliseconds(60000), kTimeout,
                        kFloodWatchdog);
    SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
    ASSERT_TRUE(out.finished) << "still running after the watchdog";
    ASSERT_FALSE(out.result);
    EXPECT_EQ(out.result.error().message, "error sending request for url (" + release + ")");
  }
}

TEST_F(DownloadTest, NoRequestTravelsDownAnotherOriginsTunnel) {
  // Through the proxy, A redirects to B; then a new download from A. Inside a tunnel Wine sends
  // the request line in absolute form, so the log shows which origin each request was meant for.
  const ServerLog requests("tunnel-requests");
  auto server = ReleaseServer::start({.faults = true, .proxy = true, .request_log = requests.path});
  ASSERT_TRUE(server);
  set_variable(L"HTTPS_PROXY", server->origin("proxy"));
  const std::string to_b = server->origin("alt") + "/faults/sized?size=2000";
  auto out = download(server->origin() + "/faults/location?to=" + query_escape(to_b));
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.result->size(), 2000u);
  out = download(server->origin() + "/faults/sized?size=3000");
  ASSERT_TRUE(out.finished);
  ASSERT_TRUE(out.result) << out.result.error().message;
  EXPECT_EQ(out.result->size(), 3000u);
  SetEnvironmentVariableW(L"HTTPS_PROXY", nullptr);
  EXPECT_EQ(requests.lines("main GET ", "size=3000").size(), 1u) << requests.text();
  EXPECT_EQ(requests.lines("alt GET ", "size=2000").size(), 1u) << requests.text();
  for (const std::string listener : {"main", "alt"}) {
    for (const auto& line : requests.lines(listener + " GET https://")) {
      EXPECT_NE(line.find("https://localhost:" + server->port(listener) + "/"), std::string::npos)
          << line;
    }
  }
  EXPECT_TRUE(requests.lines("alt GET ", "size=3000").empty()) << requests.text();
}

// The process's committed private memory, as the sum of its committed private regions (Wine
// reports no private bytes through GetProcessMemoryInfo).
std::uint64_t committed_memory() {
  std::uint64_t total = 0;
  MEMORY_BASIC_INFORMATION region{};
  for (auto* address = static_cast<const char*>(nullptr);
       VirtualQuery(address, &region, sizeof(region)) == sizeof(region);
       address = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
      total += region.RegionSize;
  }
  return total;
}

TEST_F(DownloadTest, BodyFaultsAreTheBodyErrorAndLeaveNoPackageBehind) {
  // Each fails with the body error: framing that delivers no byte of the body (a chunk-size line
  // flooded for 60 s) within the read time-out, a cut chunked body at its cut. WinHTTP may go on
  // reading a flood for a request we have closed until the server stops; whatever it still
  // holds, the process's committed memory after the run is back within a few MiB of before (the
  // stacks and buffers of WinHTTP's workers still reading), far below the 64 or 128 MiB of a
  // package here, so no package-sized buffer outlives the run. The floods have a server of their
  // own, stopped at the end of the test.
  auto server = ReleaseServer::start({.faults = true});
  ASSERT_TRUE(server);
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"both lengths, then a flooded chunk-size line", "/faults/both-lengths?seconds=60"},
      {"a chunk, then a flooded chunk-size line", "/faults/chunk-flood?size=4&seconds=60"},
      {"64 MiB of chunks, then a flooded chunk-size line",
       "/faults/chunk-flood?size=67108864&piece=1048576&seconds=60"},
      {"128 MiB announced, 1 MiB sent, then nothing",
       "/faults/sized?size=1048576&length=134217728&after=stall"},
      {"a chunked body cut before its last chunk", "/faults/raw-chunked?size=4&cut=1"},
  };
  constexpr std::uint64_t kFewMiB = 16 * 1048576;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = committed_memory();
    auto out =
        download(server->origin() + c.path, 134217728, {}, kTimeout, kTimeout, kLongFloodWatchdog);
    ASSERT_TRUE(out.finished) << "still running after the watchdog";
    const std::uint64_t after = committed_memory();
    ASSERT_FALSE(out.result) << "accepted " << out.result->size() << " bytes";
    EXPECT_EQ(out.result.error().message, "request or response body error");
    EXPECT_LT(after, before + kFewMiB) << "before " << before << ", after " << after;
  }
}

}  // namespace
}  // namespace lumeno
