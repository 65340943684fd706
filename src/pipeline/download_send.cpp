// Sending one request of the download and waiting for its response head, with the proxy's
// question and credentials. Which answer challenges, and when the credentials may go, is decided
// by download_rules.*; this file carries it out with WinHTTP and one socket of our own.
#include <memory>
#include <string>

#include "core/utf.h"
#include "pipeline/download_errors.h"
#include "pipeline/download_exchange.h"
#include "platform/win/support_log.h"
#include "platform/win/unique_handle.h"

#include <winsock2.h>
#include <ws2tcpip.h>

namespace lumeno::download_detail {
namespace {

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

// One attempt of a request with its options set; nothing sent yet. With kConnectField, the
// proxy's Proxy-Authorization field is on it (WinHTTP copies it into its CONNECT, the callback
// takes it off once the tunnel stands).
[[nodiscard]] bool open_request(Exchange& ex,
                                const Client& client,
                                const HttpsUrl& url,
                                bool proxied,
                                ProxyAuth auth) {
  if (!ex.open(proxied ? client.proxied.get() : client.direct.get(), url, client.roots.get()))
    return false;
  HINTERNET req = ex.handle();
  bool ok = set_request_options(req, client.timeouts, !proxied);
  // WinHTTP checks against the Windows store; our own check in the SENDING_REQUEST callback
  // decides trust.
  DWORD flags = 0;
  DWORD size = sizeof(flags);
  ok = ok && WinHttpQueryOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, &size);
  flags |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  ok = ok && WinHttpSetOption(req, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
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
bool wait_socket(SOCKET socket, bool write, DownloadClock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::microseconds>(deadline - DownloadClock::now());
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

// The head of the proxy's answer to "CONNECT <authority>", sent with the Proxy-Authorization
// value `authorization` (empty: none), on a plain connection of our own that is closed after it;
// nothing when the proxy gives none by the deadline. WinHTTP cannot send this request itself (it
// puts a "/" before a CONNECT's target).
std::optional<ResponseHead> ask_proxy(const HttpProxy& proxy,
                                      const std::string& authority,
                                      DownloadClock::time_point deadline,
                                      const std::string& authorization = {}) {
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
      "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n" +
      (authorization.empty() ? "" : "Proxy-Authorization: " + authorization + "\r\n") + "\r\n";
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

// The proxy's answer to our question for `url`'s authority, before any request goes through it.
// Wine's WinHTTP does not report a proxy's 407 to its CONNECT: it starts TLS on the refused
// connection, which a proxy that keeps its connection after the 407 (HTTP/1.1's default) may
// take for the start of its next request and wait on until the connect time-out. So where the
// proxy address has credentials, the proxy is asked first. Not being able to ask is no answer
// (nothing): the request meets the same proxy and its challenge then. The tunnel is part of the
// connection, so the whole question has the connect time-out, as the request's own CONNECT has:
// a proxy that never answers ends the download at twice the connect time-out, never at the read
// time-out.
std::optional<ResponseHead> question_to_proxy(const Client& client,
                                              const HttpsUrl& url,
                                              bool credentials = false) {
  const std::string authority =
      (url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host) + ":" +
      std::to_string(url.port);
  std::string authorization;
  if (credentials) {
    const auto field = basic_credentials(client.proxy->proxy);
    if (!field)
      return std::nullopt;
    authorization = utf16_to_utf8_lossy(*field);  // base64: ASCII
  }
  return ask_proxy(client.proxy->proxy, authority,
                   question_deadline(DownloadClock::now(), client.timeouts), authorization);
}

// What the proxy answered a failed attempt, for the support log. Where WinHTTP kept no status
// of its answer to CONNECT (Wine's keeps none of a refused tunnel) and the log is on, the proxy
// is asked the same CONNECT once more on our own connection, with the credentials the attempt
// carried (they go to the proxy alone, which had them already), within the connect time-out.
ProxyAnswer answer_for_log(const Client& client, const HttpsUrl& url, ProxyAnswer seen) {
  if (seen.status || seen.tunnel || !support_log::enabled())
    return seen;
  const auto head = question_to_proxy(client, url, seen.credentials);
  return head ? proxy_answer(head, {}, seen.credentials) : seen;
}

}  // namespace

// Any failure (connection, TLS, our certificate check, a deadline) is the sending error. The
// connection and the TLS handshake have the connect time-out; the whole head, from the start of
// the request, has the read time-out, whatever the server sends. Through a proxy that asks for
// credentials, the CONNECT is answered once with those of the proxy address, and its answer is a
// head too.
Result<Exchange> send_request(Client& client, const HttpsUrl& url) {
  const bool proxied = client.through_proxy(url);
  const bool have_credentials = proxied && !client.proxy->proxy.username.empty();
  // What the proxy answered the last attempt, kept for the support log when the request fails.
  ProxyAnswer answer;
  const auto failed = [&] {
    client.proxy_answer.reset();
    if (proxied)
      client.proxy_answer = answer_for_log(client, url, std::move(answer));
    return fail(sending_error(url.text));
  };
  ProxyAuth auth = ProxyAuth::kNone;
  if (have_credentials) {
    // Asked once per download; a proxy that asked for another scheme gets no password.
    if (!client.proxy_challenge) {
      const auto head = question_to_proxy(client, url);
      client.proxy_challenge = head ? proxy_challenge(head, {}) : ProxyChallenge::kNone;
      if (head)
        answer = proxy_answer(head, {}, false);
    }
    const auto next =
        next_proxy_auth(ProxyAnswerAt::kQuestion, *client.proxy_challenge, auth, true);
    if (!next)
      return failed();
    auth = *next;
  }
  Exchange ex;
  if (!open_request(ex, client, url, proxied, auth))
    return failed();
  for (;;) {
    HINTERNET req = ex.handle();
    const RequestDeadlines deadlines = request_deadlines(DownloadClock::now(), client.timeouts);
    const bool credentials = auth != ProxyAuth::kNone;
    answer = {.credentials = credentials};
    if (!WinHttpSendRequest(req, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            ex.context())) {
      ex.close();
      return failed();
    }
    // Until the handshake is checked, the connect time-out; then the head's.
    if (!ex.await(WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE, deadlines.head,
                  deadlines.connect)) {
      answer.tunnel = ex.certificate_seen();
      if (!ex.failed_before_handshake())
        return failed();
      // The proxy's refusal of the CONNECT, as a WinHTTP that does not report it shows it.
      answer = proxy_answer(ex.failed_head(), ex.failed_schemes(), credentials);
      const auto next = next_proxy_auth(ProxyAnswerAt::kFailedConnect,
                                        proxy_challenge(ex.failed_head(), ex.failed_schemes()),
                                        auth, have_credentials);
      if (!next)
        return failed();
      auth = *next;
      if (!open_request(ex, client, url, proxied, auth))
        return failed();
      continue;
    }
    // The request is out; the handshake, if there was one, was checked before it left.
    answer.tunnel = ex.certificate_seen();
    if (!WinHttpReceiveResponse(req, nullptr)) {
      ex.close();
      return failed();
    }
    if (!ex.await(WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE, deadlines.head))
      return failed();
    if (ex.trusted()) {
      client.proxy_answer.reset();
      if (proxied)
        client.proxy_answer = ProxyAnswer{.tunnel = true, .credentials = credentials};
      return ex;
    }
    // A head before any certificate was checked can only be the proxy's answer to the CONNECT.
    const auto head = response_head(req);
    const ReportedSchemes schemes = reported_schemes(req);
    answer = proxy_answer(head, schemes, credentials);
    const auto next = head ? next_proxy_auth(ProxyAnswerAt::kConnectHead,
                                             proxy_challenge(head, schemes), auth, have_credentials)
                           : std::nullopt;
    if (!next)
      break;
    const std::wstring user = utf8_to_utf16(client.proxy->proxy.username);
    const std::wstring password = utf8_to_utf16(client.proxy->proxy.password);
    if (!WinHttpSetCredentials(req, WINHTTP_AUTH_TARGET_PROXY, WINHTTP_AUTH_SCHEME_BASIC,
                               user.c_str(), password.c_str(), nullptr))
      break;
    auth = *next;
  }
  ex.close();
  return failed();
}

}  // namespace lumeno::download_detail
