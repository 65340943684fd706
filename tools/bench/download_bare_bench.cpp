// The reference for the download figure: the same bytes fetched with plain WinHTTP and nothing
// else (open, connect, request, receive, read into one buffer in 1 MiB pieces), so that the
// figure compares our client with the platform's HTTPS stack it is built on.
//   download_bare_bench.exe https://localhost:PORT/PATH
// prints "bytes N seconds S peak_ws_mib M" (M: the process's peak working set). The server's
// certificate is not checked against anything (SECURITY_FLAG_IGNORE_UNKNOWN_CA): the test CA is
// not in the Windows store, and a reference without our own check is the point.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <windows.h>

#include <psapi.h>
#include <winhttp.h>

namespace {

int fail(const char* what) {
  std::fprintf(stderr, "download_bare_bench: %s failed (%lu)\n", what, GetLastError());
  return 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: download_bare_bench https://localhost:PORT/PATH\n");
    return 2;
  }
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof(parts);
  wchar_t host[256];
  wchar_t path[2048];
  parts.lpszHostName = host;
  parts.dwHostNameLength = 256;
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = 2048;
  if (!WinHttpCrackUrl(argv[1], 0, 0, &parts))
    return fail("WinHttpCrackUrl");

  const auto start = std::chrono::steady_clock::now();
  HINTERNET session = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session)
    return fail("WinHttpOpen");
  HINTERNET connection = WinHttpConnect(session, host, parts.nPort, 0);
  if (!connection)
    return fail("WinHttpConnect");
  HINTERNET request = WinHttpOpenRequest(connection, L"GET", path, nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!request)
    return fail("WinHttpOpenRequest");
  DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  if (!WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags)))
    return fail("WinHttpSetOption");
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                          0))
    return fail("WinHttpSendRequest");
  if (!WinHttpReceiveResponse(request, nullptr))
    return fail("WinHttpReceiveResponse");
  wchar_t length_text[32];
  DWORD length_size = sizeof(length_text);
  if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX,
                           length_text, &length_size, WINHTTP_NO_HEADER_INDEX))
    return fail("WinHttpQueryHeaders");
  std::vector<unsigned char> buffer(std::wcstoull(length_text, nullptr, 10));
  constexpr DWORD kPiece = 1 << 20;
  std::size_t received = 0;
  for (;;) {
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(kPiece, buffer.size() - received));
    DWORD read = 0;
    if (want == 0) {
      unsigned char probe = 0;
      if (!WinHttpReadData(request, &probe, 1, &read))
        return fail("WinHttpReadData");
      if (read != 0) {
        std::fprintf(stderr, "download_bare_bench: more than the announced length\n");
        return 1;
      }
      break;
    }
    if (!WinHttpReadData(request, buffer.data() + received, want, &read))
      return fail("WinHttpReadData");
    if (read == 0)
      break;
    received += read;
  }
  WinHttpCloseHandle(request);
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
  std::printf("bytes %zu seconds %.3f peak_ws_mib %.1f\n", received, seconds,
              static_cast<double>(counters.PeakWorkingSetSize) / 1048576.0);
  return 0;
}
