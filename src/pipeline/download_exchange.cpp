#include "pipeline/download_exchange.h"

#include <algorithm>
#include <utility>

#include "core/utf.h"
#include "pipeline/download_errors.h"

namespace lumeno::download_detail {
namespace {

bool set_dword_option(HINTERNET h, DWORD option, DWORD value) {
  return WinHttpSetOption(h, option, &value, sizeof(value)) != FALSE;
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
  // The proxy's credentials never go to the server: its check is not even made then.
  const bool trusted = server_may_receive(
      !connect_field && server_certificate_trusted(state.roots.get(), leaf, state.host),
      connect_field);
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
// asked for credentials it may have, and for the support log.
void keep_failed_head(RequestState& state) {
  std::optional<ResponseHead> head;
  ReportedSchemes schemes;
  call_on_request(state, [&](HINTERNET h) {
    const auto raw = query_header(h, WINHTTP_QUERY_RAW_HEADERS_CRLF);
    const auto bytes = raw ? header_bytes(*raw) : std::nullopt;
    if (bytes && !bytes->empty())
      head = last_response_head(*bytes);
    schemes = reported_schemes(h);
    return true;
  });
  std::lock_guard lock(state.mutex);
  state.failed_head = std::move(head);
  state.failed_schemes = std::move(schemes);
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
      body_connection_ended(state.body);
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
  bool checked = false;
  {
    std::lock_guard lock(state.mutex);
    body = state.reading_body;
    checked = state.trusted || state.refused;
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
      if (!checked)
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

}  // namespace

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

// WinHTTP widens each byte of a field by itself (Latin-1) or through the ANSI code page; either
// is undone here.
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

std::optional<ResponseHead> response_head(HINTERNET request) {
  const auto raw = query_header(request, WINHTTP_QUERY_RAW_HEADERS_CRLF);
  const auto bytes = raw ? header_bytes(*raw) : std::nullopt;
  if (!bytes)
    return std::nullopt;
  return last_response_head(*bytes);
}

ReportedSchemes reported_schemes(HINTERNET request) {
  DWORD supported = 0;
  DWORD first = 0;
  DWORD target = 0;
  ReportedSchemes reported;
  if (!WinHttpQueryAuthSchemes(request, &supported, &first, &target) || supported == 0)
    return reported;
  reported.reported = true;
  reported.for_proxy = target == WINHTTP_AUTH_TARGET_PROXY;
  for (const auto& [bit, name] :
       {std::pair{WINHTTP_AUTH_SCHEME_BASIC, "Basic"}, std::pair{WINHTTP_AUTH_SCHEME_NTLM, "NTLM"},
        std::pair{WINHTTP_AUTH_SCHEME_PASSPORT, "Passport"},
        std::pair{WINHTTP_AUTH_SCHEME_DIGEST, "Digest"},
        std::pair{WINHTTP_AUTH_SCHEME_NEGOTIATE, "Negotiate"}}) {
    if (supported & bit)
      reported.names.emplace_back(name);
  }
  return reported;
}

void RequestState::close() {
  unique_hinternet handle;
  {
    std::lock_guard lock(mutex);
    closing = true;
    if (calls == 0)
      handle = std::move(request);
  }
}

Result<unique_hinternet> open_session(const std::wstring& proxy) {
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

bool set_request_options(HINTERNET req, const Timeouts& timeouts, bool keep_alive) {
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
  const int connect_ms = backstop_ms(timeouts.connect);
  const int read_ms = backstop_ms(timeouts.read);
  ok = ok && WinHttpSetTimeouts(req, connect_ms, connect_ms, read_ms, read_ms);
  ok = ok &&
       set_dword_option(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(read_ms));
  return ok;
}

Exchange& Exchange::operator=(Exchange&& o) noexcept {
  close();
  state_ = std::move(o.state_);
  connection_ = std::move(o.connection_);
  context_ = o.context_;
  certificate_seen_ = o.certificate_seen_;
  failed_before_handshake_ = o.failed_before_handshake_;
  failed_head_ = std::move(o.failed_head_);
  failed_schemes_ = std::move(o.failed_schemes_);
  return *this;
}

void Exchange::close() {
  if (state_)
    state_->close();
  state_.reset();
  connection_.reset();
}

bool Exchange::open(HINTERNET session, const HttpsUrl& url, HCERTSTORE roots) {
  close();
  certificate_seen_ = false;
  failed_before_handshake_ = false;
  failed_head_.reset();
  failed_schemes_ = {};
  const std::wstring host = utf8_to_utf16(url.host);
  const std::wstring target = utf8_to_utf16(url.target);
  connection_.reset(WinHttpConnect(session, host.c_str(), url.port, 0));
  if (!connection_)
    return false;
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

bool Exchange::await(DWORD expected,
                     DownloadClock::time_point deadline,
                     std::optional<DownloadClock::time_point> untrusted_deadline) {
  std::unique_lock lock(state_->mutex);
  for (;;) {
    if (state_->completion != 0 || state_->refused)
      break;
    const auto until = untrusted_deadline && !state_->trusted ? *untrusted_deadline : deadline;
    if (DownloadClock::now() >= until)
      break;
    state_->changed.wait_until(lock, until);
  }
  const DWORD completion = std::exchange(state_->completion, 0);
  const bool refused = state_->refused;
  certificate_seen_ = state_->trusted || refused;
  failed_before_handshake_ =
      completion == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && !state_->trusted && !refused;
  failed_head_.reset();
  failed_schemes_ = {};
  if (failed_before_handshake_) {
    failed_head_ = state_->failed_head;
    failed_schemes_ = state_->failed_schemes;
  }
  lock.unlock();
  if (completion == expected && !refused)
    return true;
  close();
  return false;
}

bool Exchange::trusted() const {
  std::lock_guard lock(state_->mutex);
  return state_->trusted;
}

}  // namespace lumeno::download_detail
