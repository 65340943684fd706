#include "pipeline/download.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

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

using win::unique_hinternet;

// The proxy variables; an empty one counts as not set.
std::optional<std::string> proxy_variable(const char* name) {
  const std::optional<std::wstring> value = win::environment_variable(utf8_to_utf16(name));
  if (!value || value->empty())
    return std::nullopt;
  return utf16_to_utf8_lossy(*value);
}

// The least a read of the body asks for, when less than that has arrived.
constexpr DWORD kLeastRead = 65536;

// How much longer than the read time-out WinHTTP's own limits are while a head is awaited.
constexpr DWORD kHeadLimitMargin = 1000;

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

// One WinHTTP session with the client's settings; `proxy` names a CONNECT proxy or is empty.
[[nodiscard]] Result<unique_hinternet> open_session(const std::wstring& proxy,
                                                    DWORD connect_ms,
                                                    DWORD read_ms) {
  // No agent: no User-Agent header. A proxy is given to the session itself: WinHTTP on Wine
  // ignores a proxy set on a single request.
  unique_hinternet session(proxy.empty()
                               ? WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)
                               : WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY,
                                             proxy.c_str(), WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session)
    return fail(std::string(kBuilderError));
  if (!WinHttpSetTimeouts(session.get(), static_cast<int>(connect_ms), static_cast<int>(connect_ms),
                          static_cast<int>(read_ms), static_cast<int>(read_ms)))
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

// Bounds the wait for each response head as a whole, however it trickles. WinHTTP's own limit
// for the head (WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT) is documented as a limit for all of it,
// but some versions (Wine's) restart it with every piece that arrives, and closing the handle does
// not wake a waiting call there either. So one thread per download watches the armed request:
// at its deadline it shortens the request's time-outs to the minimum, which ends the wait at the
// next pause of the server, and the request is refused whatever arrived (a head cut short that
// way can even look complete).
//
// The thread is started, and known to run, before the first request: under Wine a thread started
// while another one waits in WinHttpReceiveResponse did not run until that call returned.
class HeadWatchdog {
 public:
  explicit HeadWatchdog(std::chrono::milliseconds limit) : limit_(limit) {
    thread_ = std::thread([this] { watch(); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return running_; });
  }
  HeadWatchdog(const HeadWatchdog&) = delete;
  HeadWatchdog& operator=(const HeadWatchdog&) = delete;
  ~HeadWatchdog() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Starts the clock for `request`, which stays open until disarm().
  void arm(HINTERNET request) {
    {
      std::lock_guard lock(mutex_);
      request_ = request;
      deadline_ = std::chrono::steady_clock::now() + limit_;
      expired_ = false;
    }
    changed_.notify_all();
  }

  // Stops the clock; true when the deadline passed first. After this the watchdog no longer
  // touches the request, so it may be closed.
  [[nodiscard]] bool disarm() {
    std::lock_guard lock(mutex_);
    request_ = nullptr;
    return expired_;
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    running_ = true;
    changed_.notify_all();
    while (!stopping_) {
      if (request_ == nullptr) {
        changed_.wait(lock);
      } else if (std::chrono::steady_clock::now() < deadline_) {
        changed_.wait_until(lock, deadline_);
      } else {
        expired_ = true;
        WinHttpSetTimeouts(request_, 1, 1, 1, 1);
        request_ = nullptr;
      }
    }
  }

  const std::chrono::milliseconds limit_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool running_ = false;
  bool stopping_ = false;
  HINTERNET request_ = nullptr;
  std::chrono::steady_clock::time_point deadline_;
  bool expired_ = false;
  std::thread thread_;  // joined by the destructor
};

// The client of one download: a direct session, a session through the environment's proxy
// when there is one (NO_PROXY is decided by us for each host of the redirect chain), and the
// trusted roots. Dropped at the end of the download.
struct Client {
  unique_hinternet direct;
  unique_hinternet proxied;
  std::optional<ProxySettings> proxy;
  unique_cert_store roots;
  DWORD connect_timeout_ms = 0;
  DWORD read_timeout_ms = 0;
  std::unique_ptr<HeadWatchdog> head_watchdog;

  HINTERNET session_for(const std::string& host) const {
    return proxy && !no_proxy_matches(proxy->no_proxy, host) ? proxied.get() : direct.get();
  }
};

[[nodiscard]] Result<Client> build_client(const DownloadRequest& request) {
  Client client;
  client.proxy = LUMENO_TRY(proxy_from_environment(proxy_variable));
  auto roots = load_trusted_roots(request.extra_roots_pem);
  if (!roots)
    return fail(std::string(kBuilderError));
  client.roots = std::move(*roots);
  const DWORD connect_ms = clamp_ms(request.settings.connect_timeout);
  client.connect_timeout_ms = connect_ms;
  client.read_timeout_ms = clamp_ms(request.settings.read_timeout);
  client.direct = LUMENO_TRY(open_session(L"", connect_ms, client.read_timeout_ms));
  if (client.proxy) {
    client.proxied = LUMENO_TRY(
        open_session(proxy_host_port(client.proxy->proxy), connect_ms, client.read_timeout_ms));
  }
  try {
    client.head_watchdog =
        std::make_unique<HeadWatchdog>(std::chrono::milliseconds(client.read_timeout_ms));
  } catch (const std::system_error&) {
    return fail(std::string(kBuilderError));  // no thread could be started
  }
  return client;
}

// One request of the redirect chain, with its connection; the response head has arrived.
struct Exchange {
  unique_hinternet connection;
  unique_hinternet request;
};

// Sends GET for `url` and waits for the response head; any failure (connection, TLS, our
// certificate check, time-out) is "error sending request for url (...)".
[[nodiscard]] Result<Exchange> send_request(const Client& client, const HttpsUrl& url) {
  Exchange ex;
  const std::wstring host = utf8_to_utf16(url.host);
  ex.connection.reset(WinHttpConnect(client.session_for(url.host), host.c_str(), url.port, 0));
  if (!ex.connection)
    return fail(sending_error(url.text));
  const std::wstring target = utf8_to_utf16(url.target);
  const wchar_t* accept[] = {L"*/*", nullptr};
  ex.request.reset(WinHttpOpenRequest(
      ex.connection.get(), L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER, accept,
      WINHTTP_FLAG_SECURE | WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY));
  if (!ex.request)
    return fail(sending_error(url.text));
  HINTERNET req = ex.request.get();
  // We follow redirects ourselves (HTTPS only, counted). No cookies, and the user's Windows
  // logon is never offered to anybody; authentication is handled only for a proxy that the
  // environment gave credentials for.
  const bool proxy_credentials = client.proxy && !client.proxy->proxy.username.empty();
  bool ok = set_dword_option(req, WINHTTP_OPTION_DISABLE_FEATURE,
                             WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES |
                                 (proxy_credentials ? 0 : WINHTTP_DISABLE_AUTHENTICATION));
  ok = ok && set_dword_option(req, WINHTTP_OPTION_AUTOLOGON_POLICY,
                              WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH);
  // Until the head is in, WinHTTP's own limits are a little longer than the read time-out, so
  // the watchdog's deadline always comes first: were both to end the same wait at the same
  // moment, the watchdog would change the time-outs of a connection that WinHTTP is tearing down
  // (under Wine that crashed). A head that stops arriving altogether is then ended by WinHTTP
  // one margin after the deadline. Without the response-head limit, some WinHTTP versions wait
  // for the head (and the TLS handshake) for ever.
  const DWORD head_ms = std::min<DWORD>(client.read_timeout_ms + kHeadLimitMargin, 0x7FFFFFFF);
  ok = ok && WinHttpSetTimeouts(req, static_cast<int>(client.connect_timeout_ms),
                                static_cast<int>(client.connect_timeout_ms),
                                static_cast<int>(head_ms), static_cast<int>(head_ms));
  ok = ok && set_dword_option(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, head_ms);
  // WinHTTP checks against the Windows store; our own check below decides trust.
  DWORD flags = 0;
  DWORD size = sizeof(flags);
  ok = ok && WinHttpQueryOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size);
  ok = ok && set_dword_option(req, WINHTTP_OPTION_SECURITY_FLAGS,
                              flags | SECURITY_FLAG_IGNORE_UNKNOWN_CA);
  if (ok && proxy_credentials && client.session_for(url.host) == client.proxied.get()) {
    std::wstring user = utf8_to_utf16(client.proxy->proxy.username);
    std::wstring pass = utf8_to_utf16(client.proxy->proxy.password);
    ok = WinHttpSetOption(req, WINHTTP_OPTION_PROXY_USERNAME, user.data(),
                          static_cast<DWORD>(user.size())) &&
         WinHttpSetOption(req, WINHTTP_OPTION_PROXY_PASSWORD, pass.data(),
                          static_cast<DWORD>(pass.size()));
  }
  if (!ok)
    return fail(sending_error(url.text));
  // From the start of the request to its whole response head: the read time-out.
  client.head_watchdog->arm(req);
  const bool answered = [&] {
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            0))
      return false;
    // The handshake is done once the request is sent; nothing of the response is read before
    // the server's certificate is accepted.
    PCCERT_CONTEXT leaf = nullptr;
    DWORD leaf_size = sizeof(leaf);
    if (!WinHttpQueryOption(req, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf, &leaf_size) ||
        leaf == nullptr)
      return false;
    const unique_cert_context leaf_owner(leaf);
    return server_certificate_trusted(client.roots.get(), leaf, host) &&
           WinHttpReceiveResponse(req, nullptr);
  }();
  const bool late = client.head_watchdog->disarm();
  if (!answered || late)
    return fail(sending_error(url.text));
  // The body: a pause of more than the read time-out between two pieces is the body error.
  if (!WinHttpSetTimeouts(req, static_cast<int>(client.connect_timeout_ms),
                          static_cast<int>(client.connect_timeout_ms),
                          static_cast<int>(client.read_timeout_ms),
                          static_cast<int>(client.read_timeout_ms)))
    return fail(sending_error(url.text));
  return ex;
}

}  // namespace

Result<Bytes> download_package(const DownloadRequest& request, const EmitProgress& emit) {
  auto url = parse_https_url(request.url);
  if (!url)
    return fail(std::string(kBuilderError));
  Client client = LUMENO_TRY(build_client(request));

  Exchange ex;
  for (int redirects = 0;; ++redirects) {
    Exchange sent = LUMENO_TRY(send_request(client, *url));
    // The previous hop's request is closed before its connection.
    ex.request.reset();
    ex.connection.reset();
    ex = std::move(sent);
    const auto status = status_code(ex.request.get());
    if (!status)
      return fail(sending_error(url->text));
    if (is_redirect(*status)) {
      const auto location = query_header(ex.request.get(), WINHTTP_QUERY_LOCATION);
      if (!location || redirects == kMaxRedirects)
        return fail(redirect_error(url->text));
      const auto location_utf8 = utf16_to_utf8(*location);
      auto next = location_utf8 ? resolve_redirect(*url, *location_utf8) : std::nullopt;
      if (!next)
        return fail(redirect_error(url->text));
      url = std::move(next);
      continue;
    }
    if (*status >= 400 && *status <= 599)
      return fail(status_error(*status, url->text));
    break;
  }

  // Every head is in: the watchdog's thread is not needed for the body.
  client.head_watchdog.reset();

  const auto announced = announced_length(ex.request.get());
  if (!announced)
    return fail(sending_error(url->text));
  if (*announced > request.max_size)
    return fail(std::string(kPackageTooLarge));

  Bytes buffer;
  buffer.reserve(static_cast<std::size_t>(*announced));
  DownloadProgress progress;
  HINTERNET req = ex.request.get();
  // Read in pieces of up to 1 MiB (each call returns what has arrived, up to the piece) into one
  // scratch block, appended to the buffer: with an announced length the buffer never
  // reallocates; without one it grows by doubling, up to the limit.
  constexpr std::size_t kPiece = 1 << 20;
  Bytes piece(kPiece);
  for (;;) {
    const std::size_t before = buffer.size();
    if (*announced != 0 && before >= *announced) {
      // Everything announced is here: the next read must report the end.
      DWORD read = 0;
      if (!WinHttpReadData(req, piece.data(), 1, &read) || read != 0)
        return fail(std::string(kBodyError));
      break;
    }
    std::uint64_t want = kPiece;
    if (*announced != 0)
      want = std::min<std::uint64_t>(*announced - before, want);
    // One byte past the limit is enough to tell a package that is too large.
    want = std::min<std::uint64_t>(want, request.max_size + 1 - before);
    // Ask for what has arrived, and at least kLeastRead: a read of more may wait until all of
    // it is here (Wine's does), and the progress would then stand still for the whole of a slow
    // download; reads of only what has arrived (a TLS record or so) made a fast download about a
    // third slower under Wine.
    DWORD available = 0;
    if (WinHttpQueryDataAvailable(req, &available) && available > 0)
      want = std::min<std::uint64_t>(want, std::max<DWORD>(available, kLeastRead));
    DWORD read = 0;
    if (!WinHttpReadData(req, piece.data(), static_cast<DWORD>(want), &read))
      return fail(std::string(kBodyError));
    if (read == 0)
      break;
    if (before + read > request.max_size)
      return fail(std::string(kPackageTooLarge));
    if (before + read > buffer.capacity())
      buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
          std::max<std::uint64_t>(before + read, std::uint64_t{buffer.capacity()} * 2),
          request.max_size)));
    buffer.insert(buffer.end(), piece.begin(), piece.begin() + read);
    if (auto event = next_download_event(progress, buffer.size(), *announced, request.version))
      emit(event->pct, event->text);
  }
  // A connection that ends before the announced length is a broken body, not a short package.
  if (*announced != 0 && buffer.size() != *announced)
    return fail(std::string(kBodyError));
  return buffer;
}

}  // namespace lumeno
