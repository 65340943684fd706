// The download's decisions that need no WinHTTP: which answer is a proxy's challenge and for
// which scheme, when the proxy's credentials may go, the deadlines, where a response leads (the
// next hop of a redirect, a status failure, the body), whether a body may be read at all, and
// the support log's line about the proxy. The WinHTTP client (download*.cpp) only carries these
// out. Portable.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "pipeline/download.h"
#include "pipeline/https_url.h"
#include "pipeline/response_head.h"

namespace lumeno {

using DownloadClock = std::chrono::steady_clock;

inline constexpr int kMaxRedirects = 10;

// --- The proxy's question and credentials ---

// What a proxy's answer to CONNECT asks for. Credentials are offered only for Basic, the one
// scheme we have them for, and only to a proxy that offered it.
enum class ProxyChallenge { kNone, kBasic, kOther };

// The authentication schemes WinHTTP reported for a request (WinHttpQueryAuthSchemes).
struct ReportedSchemes {
  bool reported = false;           // false: WinHTTP reported none
  bool for_proxy = false;          // the schemes are the proxy's (not a server's)
  std::vector<std::string> names;  // "Basic", "NTLM", "Negotiate", "Digest", "Passport"
};

// The challenge of a proxy's answer to CONNECT. Only a 407 challenges: a head with any other
// status (a 403 or a 200 carrying Proxy-Authenticate: Basic) is no challenge, whatever it or
// WinHTTP names. The schemes WinHTTP reports decide where it reports some, else those the
// Proxy-Authenticate fields of `head` name; without a head (a WinHTTP that fails a refused
// CONNECT keeps no head, only its schemes) the reported schemes alone.
ProxyChallenge proxy_challenge(const std::optional<ResponseHead>& head,
                               const ReportedSchemes& reported);

// How the proxy's credentials are offered on an attempt.
enum class ProxyAuth {
  kNone,
  // A Proxy-Authorization field on the request, which WinHTTP copies into its CONNECT, taken
  // off once the tunnel stands and before the request inside it is put together.
  kConnectField,
  // WinHTTP's own: WinHttpSetCredentials after the proxy's 407, and the same request again.
  kChallenge,
};

// Where the download saw an answer it may act on.
enum class ProxyAnswerAt {
  kQuestion,       // our own CONNECT without credentials, asked before the request
  kFailedConnect,  // the request failed before any certificate reached our check
  kConnectHead,    // a head before any certificate was checked: the proxy's answer to CONNECT
  kOriginHead,     // a head after our certificate check passed: the origin's
};

// The way the proxy's credentials go on the next attempt, or nothing: the download fails with
// the sending error (after the question, kNone means "ask without them"). Credentials go only
// when the address has some, only to a proxy whose answer to CONNECT challenged with Basic, each
// way once, and never in answer to the origin.
std::optional<ProxyAuth> next_proxy_auth(ProxyAnswerAt at,
                                         ProxyChallenge challenge,
                                         ProxyAuth sent,
                                         bool have_credentials);

// Whether the request may go to the server whose certificate reached our check: the check
// passed and no proxy field is left on the request.
bool server_may_receive(bool certificate_trusted, bool proxy_field_left);

// --- Deadlines ---

// The time-outs in force: each clamped to 1 ms .. 0x7FFFFFFF ms (what WinHTTP takes).
struct Timeouts {
  std::chrono::milliseconds connect{};
  std::chrono::milliseconds read{};
};
Timeouts timeouts_of(const DownloadSettings& settings);

// The deadlines of one request started at `start`: the connection, tunnel and handshake end by
// `connect` (never later than `head`), the whole response head by `head`.
struct RequestDeadlines {
  DownloadClock::time_point connect;
  DownloadClock::time_point head;
};
RequestDeadlines request_deadlines(DownloadClock::time_point start, const Timeouts& timeouts);

// Our question to the proxy is part of the connection: the connect time-out (never more than
// the read time-out) from `start`.
DownloadClock::time_point question_deadline(DownloadClock::time_point start,
                                            const Timeouts& timeouts);

// WinHTTP's own limit for a time-out of ours: one second longer, so ours always act first.
int backstop_ms(std::chrono::milliseconds ours);

// --- Where a response leads ---

// The response with `head` for `url`, after `redirects` hops followed: the final response, the
// next hop (a redirect status with one Location, or several that agree, resolving to an https
// address, at most kMaxRedirects), or a failure text (the redirect or the status error).
struct Hop {
  enum class Kind { kFinal, kFollow, kFail };
  Kind kind = Kind::kFinal;
  HttpsUrl next;        // kFollow
  std::string failure;  // kFail
};
Hop next_hop(const HttpsUrl& url, const ResponseHead& head, int redirects);

// Whether WinHTTP frames the body as `head` does: its own Content-Length and Transfer-Encoding
// (nothing where it has none) are those of `head`. Under Wine its list of fields also holds a
// proxy's answer to CONNECT, before the origin's, and the body is read by the first.
bool frames_alike(const ResponseHead& head,
                  const std::optional<std::string>& winhttp_length,
                  const std::optional<std::string>& winhttp_coding);

// The announced length of the final response's body (0: none), or the failure that ends the
// download before any room is made for the body: framing values that differ or are not numbers
// (the sending error), both lengths or a framing WinHTTP does not share (the body error), a
// length above `max_size`.
Result<std::uint64_t> body_to_read(const ResponseHead& head,
                                   const HttpsUrl& url,
                                   bool winhttp_frames_alike,
                                   std::uint64_t max_size);

// --- The support log ---

// What the proxy answered the last request of a failed download that went through it. Never
// holds a secret: no user name, password or field value of ours.
struct ProxyAnswer {
  std::optional<std::uint32_t> status;  // the status of its answer to CONNECT, where one was read
  std::vector<std::string> schemes;     // the schemes it offered
  bool tunnel = false;       // the tunnel stood: a certificate reached our check through it
  bool credentials = false;  // the CONNECT carried the proxy address's credentials
};

// The answer as the proxy gave it: the status of `head` (where one was read) and the schemes
// WinHTTP reported for it, else those its Proxy-Authenticate fields name.
ProxyAnswer proxy_answer(const std::optional<ResponseHead>& head,
                         const ReportedSchemes& reported,
                         bool credentials);

// "download: proxy answered 407 (Basic) to credentials", "download: proxy answered 403 to no
// credentials", "download: proxy refused the tunnel (Basic) to credentials" (schemes without a
// status), "download: proxy opened the tunnel to no credentials", "download: proxy gave no
// answer to no credentials". Scheme names are the proxy's own text: only token characters of at
// most 24 characters are kept, at most 6 of them.
std::string proxy_log_line(const ProxyAnswer& answer);

}  // namespace lumeno
