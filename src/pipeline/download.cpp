#include "pipeline/download.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/utf.h"
#include "pipeline/download_errors.h"
#include "pipeline/download_progress.h"
#include "pipeline/download_proxy.h"
#include "pipeline/https_url.h"
#include "pipeline/tls_verify.h"
#include "platform/win/environment.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

#include <winhttp.h>

namespace lumeno {
namespace {

constexpr int kMaxRedirects = 10;

// The largest response head we take (status line and fields); a larger one is the sending error.
constexpr DWORD kMaxHeadBytes = 65536;

// How much longer than ours WinHTTP's own limits are. Ours always act first; WinHTTP's only end
// the work it may still do for a request we have closed (under Wine a close does not stop it).
constexpr DWORD kBackstopMargin = 1000;

// The largest piece of the body one read takes.
constexpr DWORD kPiece = 1 << 20;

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

// A header as text; nothing when the response has none. With `index`, the header of that
// occurrence (0 first), and `index` then names the next one.
std::optional<std::wstring> query_header(HINTERNET request,
                                         DWORD header,
                                         DWORD* index = WINHTTP_NO_HEADER_INDEX) {
  DWORD bytes = 0;
  DWORD probe = index ? *index : 0;
  WinHttpQueryHeaders(request, header, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &bytes,
                      index ? &probe : WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
    return std::nullopt;
  std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
  bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
  if (!WinHttpQueryHeaders(request, header, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &bytes,
                           index))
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

// One Content-Length value: a plain decimal number. All digits but too large for 64 bits counts
// as the largest value (it is over any limit anyway); anything else is malformed.
std::optional<std::uint64_t> parse_content_length(std::wstring_view digits) {
  while (!digits.empty() && (digits.front() == L' ' || digits.front() == L'\t'))
    digits.remove_prefix(1);
  while (!digits.empty() && (digits.back() == L' ' || digits.back() == L'\t'))
    digits.remove_suffix(1);
  if (digits.empty())
    return std::nullopt;
  std::uint64_t value = 0;
  for (wchar_t c : digits) {
    if (c < L'0' || c > L'9')
      return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    value = value > (UINT64_MAX - digit) / 10 ? UINT64_MAX : value * 10 + digit;
  }
  return value;
}

// The announced length: 0 when the response has no Content-Length. Read as text: a 32-bit
// query saturates silently on some WinHTTP versions. Each Content-Length field must be one plain
// decimal number and all of them must agree; otherwise nothing: the body's framing is unknown,
// so no byte of it can be trusted (WinHTTP itself quietly takes one of differing values).
std::optional<std::uint64_t> announced_length(HINTERNET request) {
  std::optional<std::uint64_t> length;
  // A head has a bounded number of fields; the bound only guards against an index that fails to
  // advance.
  for (DWORD index = 0; index < 1000;) {
    const DWORD before = index;
    const auto text = query_header(request, WINHTTP_QUERY_CONTENT_LENGTH, &index);
    if (!text)
      break;
    const auto value = parse_content_length(*text);
    if (!value || (length && *length != *value))
      return std::nullopt;
    length = value;
    if (index <= before)
      break;
  }
  return length.value_or(0);
}

std::optional<DWORD> status_code(HINTERNET request) {
  DWORD status = 0;
  DWORD size = sizeof(status);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return std::nullopt;
  return status;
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
// callback drops, so the state (and the buffers WinHTTP may still write into) lives as long as
// WinHTTP may call back, however late that is: under Wine a closed request can go on reading
// until its own time-outs end it.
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
  // The handle is wanted closed; calls that the callback is making on it meanwhile (the close
  // waits for the last of them to return, so no call ever races it).
  bool closing = false;
  int calls = 0;

  // The body, read by the callback itself once the download starts it (one completion leads
  // to the next call without a round trip through the download's thread).
  bool reading_body = false;
  std::uint64_t announced = 0;  // 0: no Content-Length
  std::uint64_t max_size = 0;
  std::string version;
  // WinHttpReadData writes straight into the body: its first `received` bytes have arrived, the
  // rest is the pending read's room.
  Bytes body;
  std::uint64_t received = 0;
  DownloadProgress progress;
  std::vector<ProgressEvent> events;  // for the download's thread to send, in order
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

// DATA_AVAILABLE while reading the body: reads what has arrived (up to a piece). Nothing more
// is the end of the body. Never more than has arrived: WinHttpReadData completes only once its
// buffer is full or the body ends, so a larger read would hide a slow but steady server's bytes
// until the pause deadline took it for a stalled one.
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
      state.end = BodyEnd::kComplete;
    state.last_progress = Clock::now();
    // Room for the read, made just before it (never while one is pending). An announced length
    // has it all from the start; without one the body grows to each read's room, its capacity
    // doubling up to the limit.
    Bytes& body = state.body;
    if (before + want > body.size()) {
      if (before + want > body.capacity())
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
            std::max<std::uint64_t>(before + want, std::uint64_t{body.capacity()} * 2),
            state.max_size + 1)));
      body.resize(static_cast<std::size_t>(before + want));
    }
    target = body.data() + before;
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

// READ_COMPLETE while reading the body: counts the piece and asks for the next one. The download
// is woken only when there is progress to send.
void on_body_read(RequestState& state, DWORD read) {
  bool wake = false;
  bool more = false;
  {
    std::lock_guard lock(state.mutex);
    if (state.end != BodyEnd::kRunning)
      return;
    if (read == 0) {
      state.end = BodyEnd::kComplete;
    } else if (state.received + read > state.max_size) {
      state.end = BodyEnd::kTooLarge;
    } else {
      state.received += read;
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

void CALLBACK
on_status(HINTERNET handle, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  if (context == 0)
    return;  // the session and connection handles carry no state
  auto* holder = reinterpret_cast<StateRef*>(context);
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete holder;  // WinHTTP's last word on this handle
    return;
  }
  // Our own reference for this call: a close made in it may drop WinHTTP's at once.
  const StateRef keep = *holder;
  RequestState& state = *keep;
  if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER ||
      status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    // The handle is used under the lock (these calls never call back), so the download cannot
    // close it meanwhile; once it is closed nothing more is done for it.
    std::unique_lock lock(state.mutex);
    if (!state.request || state.closing)
      return;
    if (status == WINHTTP_CALLBACK_STATUS_CONNECTED_TO_SERVER) {
      // The tunnel stands: the proxy's field comes off before the request inside it is put
      // together (an empty value with REPLACE removes a field). Should that fail, the check
      // below refuses the request.
      if (std::exchange(state.connect_field, false) &&
          !WinHttpAddRequestHeaders(handle, L"Proxy-Authorization:", static_cast<DWORD>(-1),
                                    WINHTTP_ADDREQ_FLAG_REPLACE))
        state.connect_field = true;
      return;
    }
    // The connection (through a proxy, the tunnel too) and the TLS handshake are done, and no
    // byte of the request has gone out: our check decides here, and a refused server's request
    // is closed before it is sent. A tunnel's CONNECT, if reported here, has no certificate yet
    // and is let through; the response is taken only from a request whose check passed.
    PCCERT_CONTEXT leaf = nullptr;
    DWORD size = sizeof(leaf);
    if (!WinHttpQueryOption(handle, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &size) ||
        leaf == nullptr)
      return;
    const win::unique_cert_context owner(leaf);
    // The proxy's credentials never go to the server.
    state.trusted =
        server_certificate_trusted(state.roots.get(), leaf, state.host) && !state.connect_field;
    state.refused = !state.trusted;
    const bool refused = state.refused;
    lock.unlock();
    if (refused)
      state.close();
    state.changed.notify_all();
    return;
  }
  bool body = false;
  {
    std::lock_guard lock(state.mutex);
    body = state.reading_body;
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
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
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

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS |
                                 WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_HANDLES;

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
    close();
    const std::wstring host = utf8_to_utf16(url.host);
    connection_.reset(WinHttpConnect(session, host.c_str(), url.port, 0));
    if (!connection_)
      return false;
    const std::wstring target = utf8_to_utf16(url.target);
    const wchar_t* accept[] = {L"*/*", nullptr};
    unique_hinternet request(WinHttpOpenRequest(
        connection_.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER, accept,
        WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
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

 private:
  StateRef state_;
  unique_hinternet connection_;
  DWORD_PTR context_ = 0;
  bool failed_before_handshake_ = false;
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

// One attempt of a request with its options set; nothing sent yet.
[[nodiscard]] bool open_request(Exchange& ex,
                                const Client& client,
                                const HttpsUrl& url,
                                bool proxied,
                                ProxyAuth auth) {
  if (!ex.open(proxied ? client.proxied.get() : client.direct.get(), url, client.roots.get()))
    return false;
  HINTERNET req = ex.handle();
  // We follow redirects ourselves (HTTPS only, counted). No cookies, and no authentication
  // towards any server: the user's Windows logon is never offered, and a 407 from inside the
  // tunnel is an answer like any other.
  bool ok = set_dword_option(
      req, WINHTTP_OPTION_DISABLE_FEATURE,
      WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_AUTHENTICATION);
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
      // The proxy's refusal of the CONNECT, as a WinHTTP that does not report it shows it.
      if (have_credentials && auth == ProxyAuth::kNone && ex.failed_before_handshake()) {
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
    // A head before any certificate was checked can only be the proxy's answer to the CONNECT.
    if (have_credentials && auth == ProxyAuth::kNone && status_code(req) == 407) {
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
  for (int redirects = 0;; ++redirects) {
    // The previous hop's request is closed when the next one replaces it.
    ex = LUMENO_TRY(send_request(client, *url));
    const auto status = status_code(ex.handle());
    if (!status)
      return fail(sending_error(url->text));
    if (is_redirect(*status)) {
      const auto location = query_header(ex.handle(), WINHTTP_QUERY_LOCATION);
      if (!location || redirects == kMaxRedirects)
        return fail(redirect_error(url->text));
      const auto location_bytes = header_bytes(*location);
      auto next = location_bytes ? resolve_redirect(*url, *location_bytes) : std::nullopt;
      if (!next)
        return fail(redirect_error(url->text));
      url = std::move(next);
      continue;
    }
    if (*status >= 400 && *status <= 599)
      return fail(status_error(*status, url->text));
    break;
  }

  const auto announced = announced_length(ex.handle());
  if (!announced)
    return fail(sending_error(url->text));
  if (*announced > request.max_size)
    return fail(std::string(kPackageTooLarge));

  // From here the callback reads the body, one completion leading to the next call; this
  // thread sends the progress it reports and waits for the end. A pause of the server longer
  // than the read time-out (no byte arriving) is the body error, however fast the rest comes.
  RequestState& state = ex.state();
  {
    std::lock_guard lock(state.mutex);
    state.reading_body = true;
    state.announced = *announced;
    state.max_size = request.max_size;
    state.version = request.version;
    // The whole announced body is made (and its pages touched) before the first read, as any
    // plain buffer would be: touching fresh pages between the reads made the download a tenth
    // slower under Wine. The limit above bounds what a server's announcement can cost.
    state.body.resize(static_cast<std::size_t>(*announced));
    state.last_progress = Clock::now();
  }
  if (!WinHttpQueryDataAvailable(ex.handle(), nullptr))
    return fail(std::string(kBodyError));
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
  Bytes buffer;
  if (end == BodyEnd::kComplete) {
    state.body.resize(static_cast<std::size_t>(state.received));
    buffer = std::move(state.body);
  }
  lock.unlock();
  if (end == BodyEnd::kTooLarge)
    return fail(std::string(kPackageTooLarge));
  if (end != BodyEnd::kComplete)
    return fail(std::string(kBodyError));
  // A connection that ends before the announced length is a broken body, not a short package.
  if (*announced != 0 && buffer.size() != *announced)
    return fail(std::string(kBodyError));
  return buffer;
}

}  // namespace lumeno
