// `download_package`: the client of one download, the hops of the redirect chain, the body, and
// what the support log learns of a failure through a proxy. The request exchange, the sending
// with the proxy's question and credentials, and the body have rooms of their own
// (download_exchange.h names them).
#include "pipeline/download.h"

#include <string>

#include "core/utf.h"
#include "pipeline/download_errors.h"
#include "pipeline/download_exchange.h"
#include "platform/win/environment.h"
#include "platform/win/support_log.h"

namespace lumeno {
namespace {

using namespace download_detail;

// The proxy variables; an empty one counts as not set.
std::optional<std::string> proxy_variable(const char* name) {
  const std::optional<std::wstring> value = win::environment_variable(utf8_to_utf16(name));
  if (!value || value->empty())
    return std::nullopt;
  return utf16_to_utf8_lossy(*value);
}

std::wstring proxy_host_port(const HttpProxy& proxy) {
  std::wstring host = utf8_to_utf16(proxy.host);
  if (host.find(L':') != std::wstring::npos)
    host = L"[" + host + L"]";
  return host + L":" + std::to_wstring(proxy.port);
}

[[nodiscard]] Result<Client> build_client(const DownloadRequest& request) {
  Client client;
  client.proxy = LUMENO_TRY(proxy_from_environment(proxy_variable));
  auto roots = load_trusted_roots(request.extra_roots_pem);
  if (!roots)
    return fail(std::string(kBuilderError));
  client.roots = std::move(*roots);
  client.timeouts = timeouts_of(request.settings);
  client.direct = LUMENO_TRY(open_session(L""));
  if (client.proxy)
    client.proxied = LUMENO_TRY(open_session(proxy_host_port(client.proxy->proxy)));
  return client;
}

// The framing WinHTTP itself will read the body by (its own list of fields).
bool winhttp_frames_as(HINTERNET request, const ResponseHead& head) {
  const auto field = [&](DWORD which) -> std::optional<std::string> {
    const auto text = query_header(request, which);
    return text ? header_bytes(*text) : std::nullopt;
  };
  return frames_alike(head, field(WINHTTP_QUERY_CONTENT_LENGTH),
                      field(WINHTTP_QUERY_TRANSFER_ENCODING));
}

Result<Bytes> download_with(Client& client,
                            HttpsUrl url,
                            const DownloadRequest& request,
                            const EmitProgress& emit) {
  Exchange ex;
  std::optional<ResponseHead> head;
  for (int redirects = 0;; ++redirects) {
    // The previous hop's request is closed when the next one replaces it.
    ex = LUMENO_TRY(send_request(client, url));
    head = response_head(ex.handle());
    if (!head)
      return fail(sending_error(url.text));
    Hop hop = next_hop(url, *head, redirects);
    if (hop.kind == Hop::Kind::kFail)
      return fail(std::move(hop.failure));
    if (hop.kind == Hop::Kind::kFinal)
      break;
    url = std::move(hop.next);
  }
  const std::uint64_t announced =
      LUMENO_TRY(body_to_read(*head, url, winhttp_frames_as(ex.handle(), *head), request.max_size));
  return read_body(ex, announced, body_framing(*head).chunked, request, client.timeouts, emit);
}

}  // namespace

Result<Bytes> download_package(const DownloadRequest& request, const EmitProgress& emit) {
  auto url = parse_https_url(request.url);
  if (!url)
    return fail(std::string(kBuilderError));
  Client client = LUMENO_TRY(build_client(request));
  auto package = download_with(client, std::move(*url), request, emit);
  // The page's text stays as it is; the support log says what the proxy answered.
  if (!package && client.proxy_answer)
    support_log::write(proxy_log_line(*client.proxy_answer));
  return package;
}

}  // namespace lumeno
