// Package download: one release package fetched over HTTPS into memory, with the size limit,
// the time-outs and the throttled progress events of the install run (pct 2 to 80). Nothing is
// written to disk. Built on WinHTTP, with redirects and certificate trust handled by us.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/progress.h"
#include "core/result.h"

namespace lumeno {

// Time-outs of the HTTPS client. The product always uses these values; only the test build
// (and tests) shorten them.
struct DownloadSettings {
  // Establishing a connection: name resolution, TCP, a proxy's tunnel and the TLS handshake,
  // from the start of the request (never more than the read time-out).
  std::chrono::milliseconds connect_timeout{15000};
  // The longest wait for the whole response head of each request (each redirect on its own, a
  // proxy's CONNECT answer too), from the start of the request, however the head trickles or
  // floods in; and the longest pause in which no byte of the body is delivered (framing or
  // junk the server sends meanwhile does not count). There is no limit on the
  // whole download.
  std::chrono::milliseconds read_timeout{60000};
};

struct DownloadRequest {
  std::string url;                     // an https address
  std::string version;                 // for the progress text "Загрузка v<version> · ..."
  std::string_view extra_roots_pem;    // trusted besides the built-in roots; must outlive the call
  std::uint64_t max_size = 134217728;  // a body of exactly this size is accepted
  DownloadSettings settings;
};

// Downloads `request.url` (following at most 10 redirects, HTTPS only) into one buffer sized
// from the announced length and returns it. Sends progress events through `emit` after the
// body's pieces, throttled to changes of pct or of the whole MiB count. Status, Location and
// the body's framing come from the last response head alone (never from a proxy's answer to
// CONNECT). A response whose Content-Length values differ or are not plain decimal numbers is the
// sending error, one with both Content-Length and Transfer-Encoding the body error, both before
// any room is made for its body; a chunked body is complete only at its last chunk. Whatever
// WinHTTP still does with a request after the call has returned, it never touches the package.
// Failure texts:
// "builder error", "error sending request for url (...)", "error following redirect for url
// (...)", "HTTP status client/server error (...) for url (...)", "request or response body
// error", "Пакет превышает допустимый размер"; an address in them has no query. Blocks the
// calling thread until done (waiting on WinHTTP's callbacks, never inside a WinHTTP call); every
// wait is bounded by the time-outs.
[[nodiscard]] Result<Bytes> download_package(const DownloadRequest& request,
                                             const EmitProgress& emit);

}  // namespace lumeno
