// The WinHTTP side of the download, shared by its rooms (Windows only; not part of the
// pipeline's interface):
//   download_exchange.cpp  sessions, one request's state and WinHTTP's callbacks, `Exchange`
//   download_send.cpp      sending a request until its head: the proxy's question and credentials
//   download_body.cpp      reading the body into the package and keeping its deadline
//   download.cpp           `download_package`: the client, the hops, the outcome, the support log
// Every decision that needs no WinHTTP is made in download_rules.* and download_body_state.*.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/progress.h"
#include "core/result.h"
#include "pipeline/download.h"
#include "pipeline/download_body_state.h"
#include "pipeline/download_proxy.h"
#include "pipeline/download_rules.h"
#include "pipeline/https_url.h"
#include "pipeline/response_head.h"
#include "pipeline/tls_verify.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

#include <winhttp.h>

namespace lumeno::download_detail {

using win::unique_hinternet;

// The largest response head we take (status line and fields); a larger one is the sending error.
inline constexpr DWORD kMaxHeadBytes = 65536;

// The largest piece of the body one read takes: the size of the request's own read buffer, the
// one thing of the body a late read of a closed request can still write into.
inline constexpr DWORD kPiece = 256 * 1024;

// A header as text; nothing when the response has none.
std::optional<std::wstring> query_header(HINTERNET request, DWORD header);

// The bytes the server sent for a header that WinHTTP gives as UTF-16 (Latin-1 or the ANSI code
// page undone), so that a Location's non-ASCII bytes are percent-encoded once.
std::optional<std::string> header_bytes(std::wstring_view text);

// The head the request's last response brought, from its raw text alone: WinHTTP's list of
// fields under Wine still holds a proxy's answer to CONNECT, before the origin's.
std::optional<ResponseHead> response_head(HINTERNET request);

// The authentication schemes WinHTTP reports for the request's last response.
ReportedSchemes reported_schemes(HINTERNET request);

// What WinHTTP reported for one request handle, shared by the download's thread and WinHTTP's
// callbacks. The handle's context value is a heap-held reference to it that the HANDLE_CLOSING
// callback drops, so the state (and the read buffer WinHTTP may still write into) lives as long
// as WinHTTP may call back, however late that is: under Wine a closed request can go on reading
// until its own time-outs or the server end it. The package is not part of it: it belongs to the
// download, which lends it to the callback only while it waits for the body.
struct RequestState {
  // Set before the request is sent; read by the callback.
  unique_cert_store roots;  // our own reference to the download's roots
  std::wstring host;

  std::mutex mutex;
  std::condition_variable changed;
  unique_hinternet request;  // empty once closed, by the download or by the callback
  // The last completion (SENDREQUEST_COMPLETE, HEADERS_AVAILABLE, REQUEST_ERROR), 0 once the
  // download took it.
  DWORD completion = 0;
  bool trusted = false;  // our certificate check accepted the server before the request went out
  bool refused = false;  // our certificate check refused it; the callback closed the request
  // A Proxy-Authorization field for the CONNECT is on the request; the callback takes it off
  // when the connection is reported, and refuses to send a request that still has it.
  bool connect_field = false;
  // What a request that failed before any certificate reached our check had last received: its
  // head (a proxy's answer to CONNECT, where WinHTTP kept it) and the schemes WinHTTP reports.
  std::optional<ResponseHead> failed_head;
  ReportedSchemes failed_schemes;
  // The handle is wanted closed; calls that the callback is making on it meanwhile (the close
  // waits for the last of them to return, so no call ever races it).
  bool closing = false;
  int calls = 0;

  // The body, read by the callback itself once the download starts it (one completion leads
  // to the next call without a round trip through the download's thread).
  bool reading_body = false;
  BodyState body;
  // WinHttpReadData writes into this buffer of the request's own (kPiece bytes); each completed
  // read is copied into the package while the download still lends it (`package` not null).
  std::unique_ptr<std::uint8_t[]> scratch;
  Bytes* package = nullptr;
  std::vector<ProgressEvent> events;  // for the download's thread to send, in order

  // Closes the request unless that happened already, at once or, while the callback is in a
  // call on it, when that call returns; never under the lock (a close may call back at once).
  void close();
};

using StateRef = std::shared_ptr<RequestState>;

// Makes one call on the request from the callback, unless the handle is closed or wanted
// closed. No lock is held across the call: WinHTTP may call back from inside it on this thread.
// A close asked for meanwhile is done here once the last such call has returned. False when the
// call was not made or failed.
template <typename Call>
bool call_on_request(RequestState& state, Call call) {
  HINTERNET handle = nullptr;
  {
    std::lock_guard lock(state.mutex);
    if (!state.request || state.closing)
      return false;
    handle = state.request.get();
    ++state.calls;
  }
  const bool ok = call(handle);
  unique_hinternet closed;
  {
    std::lock_guard lock(state.mutex);
    if (--state.calls == 0 && state.closing)
      closed = std::move(state.request);
  }
  return ok;
}

// The client of one download: a direct session, a session through the environment's proxy
// when there is one (NO_PROXY is decided by us for each host of the redirect chain), and the
// trusted roots. Dropped at the end of the download.
struct Client {
  unique_hinternet direct;
  unique_hinternet proxied;
  std::optional<ProxySettings> proxy;
  unique_cert_store roots;
  Timeouts timeouts;
  // What the proxy answered, without credentials, to a CONNECT of ours (asked once, when its
  // address has credentials).
  std::optional<ProxyChallenge> proxy_challenge;
  // What the proxy answered the last request that went through it; nothing when the last
  // request went direct. For the support log of a failed download.
  std::optional<ProxyAnswer> proxy_answer;

  bool through_proxy(const HttpsUrl& url) const {
    return proxy && !no_proxy_matches(proxy->no_proxy, url.host, url.port);
  }
};

// One asynchronous WinHTTP session with the client's settings; `proxy` names a CONNECT proxy
// ("host:port") or is empty.
[[nodiscard]] Result<unique_hinternet> open_session(const std::wstring& proxy);

// The options of every request: no redirects, cookies or authentication of WinHTTP's own, no
// connection kept when `keep_alive` is false, the head's size limit, and WinHTTP's time-outs
// behind ours.
[[nodiscard]] bool set_request_options(HINTERNET req, const Timeouts& timeouts, bool keep_alive);

// One request of the redirect chain with its connection, as the download's thread sees it.
// Every wait for WinHTTP is bounded by a deadline of ours; at a deadline the request is closed
// and never waited for again.
class Exchange {
 public:
  Exchange() = default;
  Exchange(Exchange&&) = default;
  Exchange& operator=(Exchange&& o) noexcept;
  ~Exchange() { close(); }

  // The request is closed before its connection.
  void close();

  // A GET request for `url` on `session`, with WinHTTP's callback bound to its state.
  [[nodiscard]] bool open(HINTERNET session, const HttpsUrl& url, HCERTSTORE roots);

  HINTERNET handle() const { return state_->request.get(); }
  RequestState& state() const { return *state_; }
  const StateRef& shared_state() const { return state_; }
  // The context value WinHTTP hands back to the callback.
  DWORD_PTR context() const { return context_; }

  // Waits for the next completion until `deadline` (or, while our certificate check has not
  // passed, until `untrusted_deadline`); false (and the request closed) at the deadline, on an
  // error, or when our certificate check refused the server.
  [[nodiscard]] bool await(DWORD expected,
                           DownloadClock::time_point deadline,
                           std::optional<DownloadClock::time_point> untrusted_deadline = {});

  bool trusted() const;
  // A certificate reached our check (passed or refused): through a proxy, the tunnel stood.
  bool certificate_seen() const { return certificate_seen_; }
  // The last wait ended with WinHTTP's error before any certificate reached our check; then
  // what the request had received (the proxy's refusal of the CONNECT, where WinHTTP kept it).
  bool failed_before_handshake() const { return failed_before_handshake_; }
  const std::optional<ResponseHead>& failed_head() const { return failed_head_; }
  const ReportedSchemes& failed_schemes() const { return failed_schemes_; }

 private:
  StateRef state_;
  unique_hinternet connection_;
  DWORD_PTR context_ = 0;
  bool certificate_seen_ = false;
  bool failed_before_handshake_ = false;
  std::optional<ResponseHead> failed_head_;
  ReportedSchemes failed_schemes_;
};

// Sends GET for `url` and waits for the response head (download_send.cpp); any failure is
// "error sending request for url (...)". Records what a proxy answered in `client.proxy_answer`.
[[nodiscard]] Result<Exchange> send_request(Client& client, const HttpsUrl& url);

// WinHTTP's body callbacks (download_body.cpp), called from the request's status callback while
// the body is read: DATA_AVAILABLE with the bytes reported, READ_COMPLETE with the bytes read.
void on_body_available(RequestState& state, DWORD available);
void on_body_read(RequestState& state, DWORD read);
void end_body(RequestState& state, BodyEnd end);

// Reads the body of the response `ex` holds, announced as `announced` bytes (0: none), into one
// package and sends its progress (download_body.cpp).
[[nodiscard]] Result<Bytes> read_body(Exchange& ex,
                                      std::uint64_t announced,
                                      bool chunked,
                                      const DownloadRequest& request,
                                      const Timeouts& timeouts,
                                      const EmitProgress& emit);

}  // namespace lumeno::download_detail
