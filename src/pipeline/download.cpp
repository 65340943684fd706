#include "pipeline/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "core/utf.h"
#include "pipeline/download_errors.h"
#include "pipeline/download_progress.h"
#include "pipeline/download_proxy.h"
#include "pipeline/https_url.h"
#include "pipeline/response_head.h"
#include "pipeline/tls_verify.h"
#include "platform/win/environment.h"
#include "platform/win/prelude.h"
#include "platform/win/thread.h"
#include "platform/win/unique_handle.h"

#include <winhttp.h>
#include <winsock2.h>
#include <ws2tcpip.h>

namespace lumeno {
namespace {

constexpr int kMaxRedirects = 10;

// The largest response head we take (status line and fields); a larger one is the sending error.
constexpr DWORD kMaxHeadBytes = 65536;

// How much longer than ours WinHTTP's own limits are. Ours always act first; WinHTTP's only end
// the work it may still do for a request we have closed (under Wine a close does not stop it).
constexpr DWORD kBackstopMargin = 1000;

// The largest piece of the body one read takes: the size of the request's own read buffer, the
// one thing of the body a late read of a closed request can still write into.
constexpr DWORD kPiece = 256 * 1024;

using Clock = std::chrono::steady_clock;
using win::unique_hinternet;

// The proxy variables; an empty one counts as not set.
std::optional<std::string> proxy_variable(const char* name) {
  const std::optional<std::wstring> value = win::environment_variable(utf8_to_utf16(name));
  if (!value || value->empty())
    return std::nullopt;
  return utf16_to_utf8_lossy(*value);
}

DWORD clamp_ms(std::chrono::milliseconds ms) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(ms.count(), 1, 0x7FFFFFFF));
}

bool set_dword_option(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof(value)) != FALSE;
}

// A header as text; nothing when the response has none.
std::optional<std::wstring> query_header(HINTERNET request, DWORD header) {
  DWORD bytes = 0;
  WinHttpQueryHeaders(request, header, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
    return std::nullopt;
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, header, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                           WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  text.resize(bytes / sizeof(wchar_t));
  return text;
}

// The bytes the server sent for a header that WinHTTP gives as UTF-16. WinHTTP widens each byte
// of a field by itself (Latin-1) or through the ANSI code page; either is undone here, so a
// Location's non-ASCII bytes reach the address as sent and are percent-encoded once.
std::optional<std::string> header_bytes(std::wstring_view text) {
  if (std::all_of(text.begin(), text.end(), [](wchar_t c) { return c <= 0xFF; }))
    return std::string(text.begin(), text.end());
  const int size = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  if (size <= 0)
    return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                      nullptr, nullptr);
  return bytes;
}

// The head the request's last response brought, from its raw text: status, Location and the
// body's framing are read from it alone. WinHTTP's list of fields is never asked for one of them:
// under Wine it still holds the fields of a proxy's answer to CONNECT, before the origin's.
std::optional<ResponseHead> response_head(HINTERNET request) {
  const auto raw = query_header(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  const auto bytes = raw ? header_bytes(*raw) : std::nullopt;
  if (!bytes)
    return std::nullopt;
  return last_response_head(*bytes);
}

bool is_redirect(DWORD status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::wstring proxy_host_port(const HttpProxy& proxy) {
  std::wstring host = utf8_to_utf16(proxy.host);
  if (host.find(L':') != std::wstring::npos)
    host = L"[" + host + L"]";
  return host + L":" + std::to_wstring(proxy.port);
}

// How the body of a response ends, as the callback that reads it decides.
enum class BodyEnd { kRunning, kComplete, kBroken, kTooLarge };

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
  // What a request that failed before any certificate reached our check had last received: the
  // raw head text (a proxy's answer to CONNECT, where WinHTTP kept it) and the authentication
  // schemes WinHTTP reports for it (0: none reported).
  std::wstring failed_head;
  DWORD failed_schemes = 0;
  DWORD failed_target = 0;
  // The handle is wanted closed; calls that the callback is making on it meanwhile (the close
  // waits for the last of them to return, so no call ever races it).
  bool closing = false;
  int calls = 0;

  // The body, read by the callback itself once the download starts it (one completion leads
  // to the next call without a round trip through the download's thread).
  bool reading_body = false;
  bool chunked = false;  // framed in chunks: complete only at its last chunk
  // The connection ended (a receipt of no bytes) while the body was read: for a chunked body,
  // before its last chunk.
  bool connection_ended = false;
  std::uint64_t announced = 0;  // 0: no Content-Length
  std::uint64_t max_size = 0;
  std::string version;
  // WinHttpReadData writes into this buffer of the request's own (kPiece bytes); each completed
  // read is copied into the package while the download still lends it (`package` not null).
  std::unique_ptr<std::uint8_t[]> scratch;
  Bytes* package = nullptr;
  std::uint64_t received = 0;  // bytes of the body delivered into the package
  DownloadProgress progress;
  std::vector<ProgressEvent> events;  // for the download's thread to send, in order
  // When the last body byte was delivered (framing and junk do not count).
  Clock::time_point last_progress;
  BodyEnd end = BodyEnd::kRunning;

  // Closes the request unless that happened already, at once or, while the callback is in a
  // call on it, when that call returns; never under the lock (a close may call back at once).
  void close() {
    unique_hinternet handle;
    {
      std::lock_guard lock(mutex);
      closing = true;
      if (calls == 0)
        handle = std::move(request);
    }
  }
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

// The end of the body as WinHTTP reports it (no more bytes): complete, unless a chunked body's
// connection ended first (WinHTTP under Wine takes a cut chunked body for a whole one).
BodyEnd reported_end(const RequestState& state) {
  return state.chunked && state.connection_ended ? BodyEnd::kBroken : BodyEnd::kComplete;
}

// Ends the body with `end` (unless it ended already) and wakes the download.
void end_body(RequestState& state, BodyEnd end) {
  {
    std::lock_guard lock(state.mutex);
    if (state.end == BodyEnd::kRunning)
      state.end = end;
  }
  state.changed.notify_all();
}

// Asks for the next part of the body: DATA_AVAILABLE follows.
void query_body(RequestState& state) {
  if (!call_on_request(state, [](HINTERNET h) { return WinHttpQueryDataAvailable(h, nullptr); }))
    end_body(state, BodyEnd::kBroken);
}

// DATA_AVAILABLE while reading the body: reads what has arrived (up to a piece) into the
// request's buffer. Nothing more is the end of the body. Never more than has arrived:
// WinHttpReadData completes only once its buffer is full or the body ends, so a larger read
// would hide a slow but steady server's bytes until the pause deadline took it for a stalled
// one. A report of bytes is no progress: only bytes delivered into the package are.
void on_body_available(RequestState& state, DWORD available) {
  std::uint64_t want = 0;
  std::uint8_t* target = nullptr;
  {
    std::lock_guard lock(state.mutex);
    if (state.end != BodyEnd::kRunning)
      return;
    const std::uint64_t before = state.received;
    if (available != 0) {
      if (state.announced != 0 && before >= state.announced) {
        state.end = BodyEnd::kBroken;  // more than announced
      } else {
        want = std::min<std::uint64_t>(available, kPiece);
        if (state.announced != 0)
          want = std::min<std::uint64_t>(state.announced - before, want);
        // One byte past the limit is enough to tell a package that is too large.
        want = std::min<std::uint64_t>(want, state.max_size + 1 - before);
      }
    }
    if (want == 0 && state.end == BodyEnd::kRunning)
      state.end = reported_end(state);
    target = state.scratch.get();
  }
  if (want == 0) {
    state.changed.notify_all();
    return;
  }
  if (!call_on_request(state, [&](HINTERNET h) {
        return WinHttpReadData(h, target, static_cast<DWORD>(want), nullptr);
      }))
    end_body(state, BodyEnd::kBroken);
}

// READ_COMPLETE while reading the body: copies the piece into the package (while the download
// still lends it), counts it and asks for the next one. The download is woken only when there is
// progress to send or the body ended.
void on_body_read(RequestState& state, DWORD read) {
  bool wake = false;
  bool more = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.end != BodyEnd::kRunning || state.package == nullptr)
      return;
    if (read == 0) {
      state.end = reported_end(state);
    } else if (state.received + read > state.max_size) {
      state.end = BodyEnd::kTooLarge;
    } else {
      // An announced length has all its room from the start; without one the package grows to
      // each piece, its capacity doubling up to the limit.
      Bytes& package = *state.package;
      const std::uint64_t total = state.received + read;
      if (total > package.size()) {
        if (total > package.capacity())
          package.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
              std::max<std::uint64_t>(total, std::uint64_t{package.capacity()} * 2),
              state.max_size)));
        package.resize(static_cast<std::size_t>(total));
      }
      std::memcpy(package.data() + state.received, state.scratch.get(), read);
      state.received = total;
      state.last_progress = Clock::now();
      if (auto event =
              next_download_event(state.progress, state.received, state.announced, state.version)) {
        state.events.push_back(std::move(*event));
        wake = true;
      }
    }
    more = state.end == BodyEnd::kRunning;
    wake = wake || !more;
  }
  if (wake)
    state.changed.notify_all();
  if (more)
    query_body(state);
}

// SENDING_REQUEST: the connection (through a proxy, the tunnel too) and the TLS handshake are
// done, and no byte of the request has gone out: our check decides here, and a refused server's
// request is closed before it is sent. The check runs outside the state's lock, so a deadline of
// the download never waits for it; the handle counts as in use meanwhile, so a close asked for
// then is done when the check is over. A tunnel's CONNECT, if reported here, has no certificate
// yet and is let through; the response is taken only from a request whose check passed.
void on_sending_request(RequestState& state) {
  PCCERT_CONTEXT leaf = nullptr;
  bool connect_field = false;
  {
    std::lock_guard lock(state.mutex);
    if (!state.request || state.closing)
      return;
    DWORD size = sizeof(leaf);
    if (!WinHttpQueryOption(state.request.get(), WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf,
                            &size) ||
        leaf == nullptr)
      return;
    connect_field = state.connect_field;
    ++state.calls;
  }
  const win::unique_cert_context owner(leaf);
  // The proxy's credentials never go to the server.
  const bool trusted =
      !connect_field && server_certificate_trusted(state.roots.get(), leaf, state.host);
  unique_hinternet closed;
  {
    std::lock_guard lock(state.mutex);
    state.trusted = trusted;
    state.refused = !trusted;
    if (!trusted)
      state.closing = true;
    if (--state.calls == 0 && state.closing)
      closed = std::move(state.request);
  }
  state.changed.notify_all();
}

// REQUEST_ERROR before any certificate reached our check: keeps what the request had received
// (under Wine, a proxy's refusal of the CONNECT), for the download to decide whether the proxy
// asked for credentials it may have.
void keep_failed_head(RequestState& state) {
  std::wstring raw;
  DWORD supported = 0;
  DWORD target = 0;
  call_on_request(state, [&](HINTERNET h) {
    raw = query_header(h, WINHTTP_QUERY_RAW_HEADERS_CRLF).value_or(L"");
    DWORD first = 0;
    if (!WinHttpQueryAuthSchemes(h, &supported, &first, &target))
      supported = target = 0;
    return true;
  });
  std::lock_guard lock(state.mutex);
  state.failed_head = std::move(raw);
  state.failed_schemes = supported;
  state.failed_target = target;
}

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0 || status == WINHTTP_CALLBACK_STATUS_RECEIVING_RESPONSE)
    return;  // the session and connection handles carry no state
  // A receipt of bytes matters only when it is empty: the connection ended.
  if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED &&
      (info == nullptr || length < sizeof(DWORD) || *static_cast<DWORD*>(info) != 0))
    return;
  auto* holder = reinterpret_cast<StateRef*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;  // WinHTTP's last word on this handle
    return;
  }
  // Our own reference for this call: a close made in it may drop WinHTTP's at once.
  const StateRef keep = *holder;
  RequestState& state = *keep;
  if (status == WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED) {
    std::lock_guard lock(state.mutex);
    if (state.reading_body)
      state.connection_ended = true;
    return;
  }
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    on_sending_request(state);
    return;
  }
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
    // The handle is used under the lock (this call never calls back), so the download cannot
    // close it meanwhile; once it is closed nothing more is done for it.
    std::lock_guard lock(state.mutex);
    if (!state.request || state.closing)
      return;
    // The tunnel stands: the proxy's field comes off before the request inside it is put
    // together (an empty value with REPLACE removes a field). Should that fail, the check in
    // SENDING_REQUEST refuses the request.
    if (std::exchange(state.connect_field, false) &&
        !WinHttpAddRequestHeaders(state.request.get(), L"Proxy-Authorization:",
                                  static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_REPLACE))
      state.connect_field = true;
    return;
  }
  bool body = false;
  bool trusted = false;
  {
    std::lock_guard lock(state.mutex);
    body = state.reading_body;
    trusted = state.trusted || state.refused;
  }
  if (body) {
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        on_body_available(
            state, info != nullptr && length >= sizeof(DWORD) ? *static_cast<DWORD*>(info) : 0);
        return;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        on_body_read(state, length);
        return;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        end_body(state, BodyEnd::kBroken);
        return;
      default:
        return;
    }
  }
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      if (!trusted)
        keep_failed_head(state);
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      break;
    default:
      return;
  }
  {
    std::lock_guard lock(state.mutex);
    state.completion = status;
  }
  state.changed.notify_all();
}

constexpr DWORD kNotifications =
    WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
    WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
    WINHTTP_CALLBACK_FLAG_HANDLES;

// One asynchronous WinHTTP session with the client's settings; `proxy` names a CONNECT proxy or
// is empty.
[[nodiscard]] Result<unique_hinternet> open_session(const std::wstring& proxy) {
  // No agent: no User-Agent header. A proxy is given to the session itself: WinHTTP on Wine
  // ignores a proxy set on a single request.
  unique_hinternet session(
      proxy.empty() ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC)
                    : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, proxy.c_str(),
                                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC));
  if (!session)
    return fail(std::string(kBuilderError));
  if (WinHttpSetStatusCallback(session.get(), on_status, kNotifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK)
    return fail(std::string(kBuilderError));
  // TLS 1.2 and 1.3 only; a system that does not know the 1.3 flag gets 1.2 alone.
  if (!set_dword_option(
          session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
          WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3) &&
      !set_dword_option(session.get(), WINHTTP_OPTION_SECURE_PROTOCOLS,
                        WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2))
    return fail(std::string(kBuilderError));
  return session;
}

// What a proxy's 407 asks for. Credentials are offered only for Basic, the one scheme we have
// them for, and only to a proxy that offered it.
enum class ProxyChallenge { kNone, kBasic, kOther };

// The client of one download: a direct session, a session through the environment's proxy
// when there is one (NO_PROXY is decided by us for each host of the redirect chain), and the
// trusted roots. Dropped at the end of the download.
struct Client {
  unique_hinternet direct;
  unique_hinternet proxied;
  std::optional<ProxySettings> proxy;
  unique_cert_store roots;
  std::chrono::milliseconds connect_timeout{};
  std::chrono::milliseconds read_timeout{};
  // What the proxy answered, without credentials, to a CONNECT of ours (asked once, when its
  // address has credentials).
  mutable std::optional<ProxyChallenge> proxy_challenge;

  bool through_proxy(const HttpsUrl& url) const {
    return proxy && !no_proxy_matches(proxy->no_proxy, url.host, url.port);
  }
};

[[nodiscard]] Result<Client> build_client(const DownloadRequest& request) {
  Client client;
  client.proxy = LUMENO_TRY(proxy_from_environment(proxy_variable));
  auto roots = load_trusted_roots(request.extra_roots_pem);
  if (!roots)
    return fail(std::string(kBuilderError));
  client.roots = std::move(*roots);
  client.connect_timeout = std::chrono::milliseconds(clamp_ms(request.settings.connect_timeout));
  client.read_timeout = std::chrono::milliseconds(clamp_ms(request.settings.read_timeout));
  client.direct = LUMENO_TRY(open_session(L""));
  if (client.proxy)
    client.proxied = LUMENO_TRY(open_session(proxy_host_port(client.proxy->proxy)));
  return client;
}

// The challenge of a proxy's answer: the schemes WinHTTP reports for it where it does (`schemes`
// and `target` of WinHttpQueryAuthSchemes, 0 when it reported none), else those that the
// Proxy-Authenticate fields of `head`, a 407, name. Under Wine a failed CONNECT leaves no raw
// head but its schemes.
ProxyChallenge proxy_challenge(const std::optional<ResponseHead>& head,
                               DWORD schemes,
                               DWORD target) {
  if (head && head->status != 407)
    return ProxyChallenge::kNone;
  if (schemes != 0) {
    return target == WINHTTP_AUTH_TARGET_PROXY && (schemes & WINHTTP_AUTH_SCHEME_BASIC)
               ? ProxyChallenge::kBasic
               : ProxyChallenge::kOther;
  }
  if (!head)
    return ProxyChallenge::kNone;
  return offers_basic(head->values("Proxy-Authenticate")) ? ProxyChallenge::kBasic
                                                          : ProxyChallenge::kOther;
}

// Whether WinHTTP will frame the body by the fields of `head`. WinHTTP reads the body by its own
// list of fields, which under Wine also holds a proxy's answer to CONNECT, before the origin's:
// a length or coding a proxy added there would cut the body short, run it on, or decode it.
bool winhttp_frames_as(HINTERNET request, const ResponseHead& head) {
  for (const auto& [field, name] :
       {std::pair{WINHTTP_QUERY_CONTENT_LENGTH, "Content-Length"},
        std::pair{WINHTTP_QUERY_TRANSFER_ENCODING, "Transfer-Encoding"}}) {
    const auto ours = head.values(name);
    const auto text = query_header(request, field);
    const auto theirs = text ? header_bytes(*text) : std::nullopt;
    if (ours.empty() != !theirs ||
        (theirs && trim(*theirs, kHttpWhitespace) != trim(ours.front(), kHttpWhitespace)))
      return false;
  }
  return true;
}

// One request of the redirect chain with its connection, as the download's thread sees it.
// Every wait for WinHTTP is bounded by a deadline of ours; at a deadline the request is closed
// and never waited for again.
class Exchange {
 public:
  Exchange() = default;
  Exchange(Exchange&&) = default;
  Exchange& operator=(Exchange&& o) noexcept {
    close();
    state_ = std::move(o.state_);
    connection_ = std::move(o.connection_);
    context_ = o.context_;
    failed_before_handshake_ = o.failed_before_handshake_;
    failed_challenge_ = o.failed_challenge_;
    return *this;
  }
  ~Exchange() { close(); }

  // The request is closed before its connection.
  void close() {
    if (state_)
      state_->close();
    state_.reset();
    connection_.reset();
  }

  [[nodiscard]] bool open(HINTERNET session, const HttpsUrl& url, HCERTSTORE roots) {
    return open(session, utf8_to_utf16(url.host), url.port, L"GET", utf8_to_utf16(url.target),
                WINHTTP_FLAG_SECURE, roots);
  }

  // A request of `verb` for `target` on `host`:`port`; `flags` WINHTTP_FLAG_SECURE or 0.
  [[nodiscard]] bool open(HINTERNET session,
                          const std::wstring& host,
                          INTERNET_PORT port,
                          const wchar_t* verb,
                          const std::wstring& target,
                          DWORD flags,
                          HCERTSTORE roots) {
    close();
    connection_.reset(WinHttpConnect(session, host.c_str(), port, 0));
    if (!connection_)
      return false;
    const wchar_t* accept[] = {L"*/*", nullptr};
    unique_hinternet request(WinHttpOpenRequest(
        connection_.get(), verb, target.c_str(), nullptr, WINHTTP_NO_REFERER, accept,
        flags | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
    if (!request)
      return false;
    state_ = std::make_shared<RequestState>();
    state_->roots.reset(CertDuplicateStore(roots));
    state_->host = host;
    // From here WinHTTP holds a reference to the state until it closes the handle.
    auto* holder = new StateRef(state_);
    if (!WinHttpSetOption(request.get(), WINHTTP_OPTION_CONTEXT_VALUE, &holder, sizeof(holder))) {
      delete holder;
      return false;
    }
    state_->request = std::move(request);
    context_ = reinterpret_cast<DWORD_PTR>(holder);
    return true;
  }

  HINTERNET handle() const { return state_->request.get(); }
  RequestState& state() const { return *state_; }
  const StateRef& shared_state() const { return state_; }

  // Waits for the next completion until `deadline` (or, while our certificate check has not
  // passed, until `untrusted_deadline`); false (and the request closed) at the deadline, on an
  // error, or when our certificate check refused the server.
  [[nodiscard]] bool await(DWORD expected,
                           Clock::time_point deadline,
                           std::optional<Clock::time_point> untrusted_deadline = std::nullopt) {
    std::unique_lock lock(state_->mutex);
    for (;;) {
      if (state_->completion != 0 || state_->refused)
        break;
      const auto until = untrusted_deadline && !state_->trusted ? *untrusted_deadline : deadline;
      if (Clock::now() >= until)
        break;
      state_->changed.wait_until(lock, until);
    }
    const DWORD completion = std::exchange(state_->completion, 0);
    const bool refused = state_->refused;
    failed_before_handshake_ =
        completion == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && !state_->trusted && !refused;
    failed_challenge_ = ProxyChallenge::kNone;
    if (failed_before_handshake_) {
      const auto bytes = header_bytes(state_->failed_head);
      const auto head = bytes && !bytes->empty() ? last_response_head(*bytes) : std::nullopt;
      failed_challenge_ = proxy_challenge(head, state_->failed_schemes, state_->failed_target);
    }
    lock.unlock();
    if (completion == expected && !refused)
      return true;
    close();
    return false;
  }

  // The context value WinHTTP hands back to the callback.
  DWORD_PTR context() const { return context_; }

  bool trusted() const {
    std::lock_guard lock(state_->mutex);
    return state_->trusted;
  }
  // The last wait ended with WinHTTP's error before any certificate reached our check.
  bool failed_before_handshake() const { return failed_before_handshake_; }
  // Then, what the proxy's refusal of the CONNECT asked for, where WinHTTP kept that answer.
  ProxyChallenge failed_challenge() const { return failed_challenge_; }

 private:
  StateRef state_;
  unique_hinternet connection_;
  DWORD_PTR context_ = 0;
  bool failed_before_handshake_ = false;
  ProxyChallenge failed_challenge_ = ProxyChallenge::kNone;
};

// "Basic <base64 of user:password>" for a proxy's Proxy-Authorization field.
std::optional<std::wstring> basic_credentials(const HttpProxy& proxy) {
  const std::string pair = proxy.username + ":" + proxy.password;
  DWORD size = 0;
  const auto* bytes = reinterpret_cast<const BYTE*>(pair.data());
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  if (!CryptBinaryToStringW(bytes, static_cast<DWORD>(pair.size()), flags, nullptr, &size))
    return std::nullopt;
  std::wstring text(size, L'\0');
  if (!CryptBinaryToStringW(bytes, static_cast<DWORD>(pair.size()), flags, text.data(), &size))
    return std::nullopt;
  text.resize(size);
  return L"Basic " + text;
}

// How the proxy's credentials are offered on an attempt.
enum class ProxyAuth {
  kNone,
  // WinHTTP's own: after the proxy answered the CONNECT with 407, WinHttpSetCredentials and the
  // same request again.
  kChallenge,
  // Where WinHTTP does not report a proxy's 407 on the CONNECT (Wine's fails the handshake on
  // the refused tunnel instead): a Proxy-Authorization field on a new request, which that
  // WinHTTP copies into its CONNECT, taken off again once the tunnel stands (before the request
  // inside it is put together) so that it never reaches the server.
  kConnectField,
};

// The options of every request: no redirects, cookies or authentication of WinHTTP's own, no
// connection kept when `keep_alive` is false, the head's size limit, and WinHTTP's time-outs
// behind ours.
[[nodiscard]] bool set_request_options(HINTERNET req, const Client& client, bool keep_alive) {
  // We follow redirects ourselves (HTTPS only, counted). No cookies, and no authentication
  // towards any server: the user's Windows logon is never offered, and a 407 from inside the
  // tunnel is an answer like any other.
  // Through a proxy, no connection is kept for a later request: WinHTTP may pool a tunnel by the
  // proxy's address, and a request for one origin must never travel down another's tunnel (a
  // redirect hop pays one more handshake).
  bool ok = set_dword_option(req, WINHTTP_OPTION_DISABLE_FEATURE,
                             WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                                 WINHTTP_DISABLE_AUTHENTICATION |
                                 (keep_alive ? 0 : WINHTTP_DISABLE_KEEP_ALIVE));
  ok = ok && set_dword_option(req, WINHTTP_OPTION_AUTOLOGON_POLICY,
                              WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  ok = ok && set_dword_option(req, WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, kMaxHeadBytes);
  // WinHTTP's own limits only end what it still does for a request we have closed.
  const auto connect_ms = static_cast<int>(
      std::min<long long>(client.connect_timeout.count() + kBackstopMargin, 0x7FFFFFFF));
  const auto read_ms = static_cast<int>(
      std::min<long long>(client.read_timeout.count() + kBackstopMargin, 0x7FFFFFFF));
  ok = ok && WinHttpSetTimeouts(req, connect_ms, connect_ms, read_ms, read_ms);
  ok = ok &&
       set_dword_option(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(read_ms));
  return ok;
}

// One attempt of a request with its options set; nothing sent yet.
[[nodiscard]] bool open_request(Exchange& ex,
                                const Client& client,
                                const HttpsUrl& url,
                                bool proxied,
                                ProxyAuth auth) {
  if (!ex.open(proxied ? client.proxied.get() : client.direct.get(), url, client.roots.get()))
    return false;
  HINTERNET req = ex.handle();
  bool ok = set_request_options(req, client, !proxied);
  // WinHTTP checks against the Windows store; our own check in the SENDING_REQUEST callback
  // decides trust.
  DWORD flags = 0;
  DWORD size = sizeof(flags);
  ok = ok && WinHttpQueryOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size);
  ok = ok && set_dword_option(req, WINHTTP_OPTION_SECURITY_FLAGS,
                              flags | SECURITY_FLAG_IGNORE_UNKNOWN_CA);
  if (ok && auth == ProxyAuth::kConnectField) {
    const auto credentials = basic_credentials(client.proxy->proxy);
    const std::wstring field = L"Proxy-Authorization: " + credentials.value_or(L"");
    ok = credentials &&
         WinHttpAddRequestHeaders(req, field.c_str(), static_cast<DWORD>(-1),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    std::lock_guard lock(ex.state().mutex);
    ex.state().connect_field = ok;
  }
  return ok;
}

// Waits until `socket` can be read (`write` false) or written, at most until `deadline`.
bool wait_socket(SOCKET socket, bool write, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
  if (left.count() <= 0)
    return false;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(socket, &set);
  fd_set errors = set;
  timeval wait{static_cast<long>(left.count() / 1000000),
               static_cast<long>(left.count() % 1000000)};
  return select(0, write ? nullptr : &set, write ? &set : nullptr, &errors, &wait) > 0 &&
         FD_ISSET(socket, &set);
}

// The head of the proxy's answer to "CONNECT <authority>" sent without credentials, on a plain
// connection of our own that is closed after it; nothing when the proxy gives none by the
// deadline. WinHTTP cannot send this request itself (it puts a "/" before a CONNECT's target).
std::optional<ResponseHead> ask_proxy(const HttpProxy& proxy,
                                      const std::string& authority,
                                      Clock::time_point deadline) {
  WSADATA wsa{};
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
    return std::nullopt;
  struct Cleanup {
    ~Cleanup() { WSACleanup(); }
  } cleanup;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(proxy.host.c_str(), std::to_string(proxy.port).c_str(), &hints, &found) != 0)
    return std::nullopt;
  const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> addresses(found, freeaddrinfo);
  win::unique_socket socket;
  for (const addrinfo* a = addresses.get(); a != nullptr && !socket; a = a->ai_next) {
    win::unique_socket attempt(::socket(a->ai_family, a->ai_socktype, a->ai_protocol));
    u_long nonblocking = 1;
    if (!attempt || ioctlsocket(attempt.get(), FIONBIO, &nonblocking) != 0)
      continue;
    if (connect(attempt.get(), a->ai_addr, static_cast<int>(a->ai_addrlen)) != 0 &&
        (WSAGetLastError() != WSAEWOULDBLOCK || !wait_socket(attempt.get(), true, deadline)))
      continue;
    socket = std::move(attempt);
  }
  if (!socket)
    return std::nullopt;
  const std::string request =
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  for (std::size_t sent = 0; sent < request.size();) {
    if (!wait_socket(socket.get(), true, deadline))
      return std::nullopt;
    const int n =
        send(socket.get(), request.data() + sent, static_cast<int>(request.size() - sent), 0);
    if (n <= 0)
      return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  while (answer.find("\r\n\r\n") == std::string::npos && answer.size() < kMaxHeadBytes) {
    char buffer[4096];
    if (!wait_socket(socket.get(), false, deadline))
      return std::nullopt;
    const int n = recv(socket.get(), buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string::npos)
    return std::nullopt;
  return last_response_head(std::string_view(answer).substr(0, end + 2));
}

// Whether the proxy asks for credentials, and in which scheme, before any request goes through
// it. Wine's WinHTTP does not report a proxy's 407 to its CONNECT: it starts TLS on the refused
// connection, which a proxy that keeps its connection after the 407 (HTTP/1.1's default) may
// take for the start of its next request and wait on until the connect time-out. So where the
// proxy address has credentials, the proxy is asked first, and they go with the request only
// when its 407 offers Basic. Not being able to ask is no answer (kNone): the request meets the
// same proxy and its challenge then. The tunnel is part of the connection, so the whole question
// has the connect time-out, as the request's own CONNECT has: a proxy that never answers ends the
// download at twice the connect time-out, never at the read time-out.
ProxyChallenge proxy_challenge_of(const Client& client, const HttpsUrl& url) {
  const std::string authority =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
      std::to_string(url.port);
  const auto start = Clock::now();
  const auto head = ask_proxy(client.proxy->proxy, authority,
                              start + std::min(client.connect_timeout, client.read_timeout));
  return head ? proxy_challenge(head, 0, 0) : ProxyChallenge::kNone;
}

// Sends GET for `url` and waits for the response head; any failure (connection, TLS, our
// certificate check, a deadline) is "error sending request for url (...)". The connection and
// the TLS handshake have the connect time-out; the whole head, from the start of the request,
// has the read time-out, whatever the server sends. Through a proxy that asks for credentials,
// the CONNECT is answered once with those of the proxy address, and its answer is a head too.
[[nodiscard]] Result<Exchange> send_request(const Client& client, const HttpsUrl& url) {
  const std::string failure = sending_error(url.text);
  const bool proxied = client.through_proxy(url);
  const bool have_credentials = proxied && !client.proxy->proxy.username.empty();
  ProxyAuth auth = ProxyAuth::kNone;
  if (have_credentials) {
    // Asked once per download; a proxy that asked for another scheme gets no password.
    if (!client.proxy_challenge)
      client.proxy_challenge = proxy_challenge_of(client, url);
    if (*client.proxy_challenge == ProxyChallenge::kOther)
      return fail(failure);
    if (*client.proxy_challenge == ProxyChallenge::kBasic)
      auth = ProxyAuth::kConnectField;
  }
  Exchange ex;
  if (!open_request(ex, client, url, proxied, auth))
    return fail(failure);
  for (;;) {
    HINTERNET req = ex.handle();
    const auto start = Clock::now();
    const auto head_deadline = start + client.read_timeout;
    const auto connect_deadline = std::min(start + client.connect_timeout, head_deadline);
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            ex.context())) {
      ex.close();
      return fail(failure);
    }
    // Until the handshake is checked, the connect time-out; then the head's.
    if (!ex.await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, head_deadline, connect_deadline)) {
      // The proxy's refusal of the CONNECT, as a WinHTTP that does not report it shows it: the
      // credentials go only to a proxy that asked for Basic.
      if (have_credentials && auth == ProxyAuth::kNone && ex.failed_before_handshake() &&
          ex.failed_challenge() == ProxyChallenge::kBasic) {
        auth = ProxyAuth::kConnectField;
        if (!open_request(ex, client, url, proxied, auth))
          return fail(failure);
        continue;
      }
      return fail(failure);
    }
    // The request is out; the handshake, if there was one, was checked before it left.
    if (!WinHttpReceiveResponse(req, nullptr)) {
      ex.close();
      return fail(failure);
    }
    if (!ex.await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, head_deadline))
      return fail(failure);
    if (ex.trusted())
      return ex;
    // A head before any certificate was checked can only be the proxy's answer to the CONNECT;
    // its credentials go only to a proxy whose 407 offers Basic.
    const auto head = response_head(req);
    DWORD schemes = 0;
    DWORD first = 0;
    DWORD target = 0;
    if (!WinHttpQueryAuthSchemes(req, &schemes, &first, &target))
      schemes = target = 0;
    if (have_credentials && auth != ProxyAuth::kChallenge && head &&
        proxy_challenge(head, schemes, target) == ProxyChallenge::kBasic) {
      const std::wstring user = utf8_to_utf16(client.proxy->proxy.username);
      const std::wstring password = utf8_to_utf16(client.proxy->proxy.password);
      if (WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                                user.c_str(), password.c_str(), nullptr)) {
        auth = ProxyAuth::kChallenge;
        continue;
      }
    }
    ex.close();
    return fail(failure);
  }
}

}  // namespace

Result<Bytes> download_package(const DownloadRequest& request, const EmitProgress& emit) {
  auto url = parse_https_url(request.url);
  if (!url)
    return fail(std::string(kBuilderError));
  Client client = LUMENO_TRY(build_client(request));

  Exchange ex;
  std::optional<ResponseHead> head;
  for (int redirects = 0;; ++redirects) {
    // The previous hop's request is closed when the next one replaces it.
    ex = LUMENO_TRY(send_request(client, *url));
    head = response_head(ex.handle());
    if (!head)
      return fail(sending_error(url->text));
    if (is_redirect(head->status)) {
      // One Location, or several that agree; its bytes as the server sent them.
      const auto locations = head->values("Location");
      if (locations.empty() || redirects == kMaxRedirects ||
          std::ranges::any_of(locations, [&](std::string_view l) { return l != locations[0]; }))
        return fail(redirect_error(url->text));
      auto next = resolve_redirect(*url, locations[0]);
      if (!next)
        return fail(redirect_error(url->text));
      url = std::move(next);
      continue;
    }
    if (head->status >= 400 && head->status <= 599)
      return fail(status_error(head->status, url->text));
    break;
  }

  const BodyFraming framing = body_framing(*head);
  if (!framing.valid)
    return fail(sending_error(url->text));
  // Both lengths: the body's end is unknown, so none of it can be trusted (RFC 9112 6.3); refused
  // before any room is made for it.
  if (framing.both || !winhttp_frames_as(ex.handle(), *head))
    return fail(std::string(kBodyError));
  const std::uint64_t announced = framing.length;
  if (announced > request.max_size)
    return fail(std::string(kPackageTooLarge));

  // The package belongs to this call. The callback reads the body into the request's own buffer
  // and copies each piece into the package while this thread waits for the body; the package is
  // taken back (under the state's lock) on every way out, so whatever WinHTTP still does with a
  // closed request after a failure, it never touches the package, which goes with the run. The
  // whole announced body is made (and its pages touched) before the first read, as any plain
  // buffer would be: touching fresh pages between the reads made the download a tenth slower
  // under Wine. The limit above bounds what a server's announcement can cost.
  Bytes package(static_cast<std::size_t>(announced));
  RequestState& state = ex.state();
  struct Lent {
    RequestState& state;
    ~Lent() {
      std::lock_guard lock(state.mutex);
      state.package = nullptr;
    }
  } lent{state};
  {
    std::lock_guard lock(state.mutex);
    state.reading_body = true;
    state.chunked = framing.chunked;
    state.announced = announced;
    state.max_size = request.max_size;
    state.version = request.version;
    state.scratch = std::make_unique<std::uint8_t[]>(kPiece);
    state.package = &package;
    state.last_progress = Clock::now();
  }
  // The first query is made from a thread of its own: WinHTTP under Wine may answer it on the
  // calling thread, and its read then goes on through the body's framing for as long as the
  // server sends some. This thread stays free to keep the deadline.
  if (!win::start_detached([keep = ex.shared_state()] { query_body(*keep); }))
    return fail(std::string(kBodyError));
  // This thread sends the progress the callback reports and waits for the end. A pause longer
  // than the read time-out in which no byte of the body is delivered is the body error, however
  // much framing or junk the server sends meanwhile.
  std::unique_lock lock(state.mutex);
  for (;;) {
    while (!state.events.empty()) {
      const std::vector<ProgressEvent> events = std::move(state.events);
      state.events.clear();
      lock.unlock();
      for (const ProgressEvent& event : events)
        emit(event.pct, event.text);
      lock.lock();
    }
    if (state.end != BodyEnd::kRunning)
      break;
    const auto deadline = state.last_progress + client.read_timeout;
    if (Clock::now() >= deadline)
      break;
    state.changed.wait_until(lock, deadline);
  }
  // At the deadline the callback stops here, and the request is closed as `ex` goes.
  if (state.end == BodyEnd::kRunning)
    state.end = BodyEnd::kBroken;
  const BodyEnd end = state.end;
  const std::uint64_t received = state.received;
  state.package = nullptr;
  lock.unlock();
  if (end == BodyEnd::kTooLarge)
    return fail(std::string(kPackageTooLarge));
  if (end != BodyEnd::kComplete)
    return fail(std::string(kBodyError));
  // A connection that ends before the announced length is a broken body, not a short package.
  if (announced != 0 && received != announced)
    return fail(std::string(kBodyError));
  package.resize(static_cast<std::size_t>(received));
  return package;
}

}  // namespace lumeno
