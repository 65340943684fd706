// Progress of one package download: which `installer:progress` events it sends and with
// which text. Portable; the WinHTTP client feeds it after every piece of the body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/progress.h"

namespace lumeno {

// What the download remembers of the events it has sent (one per download, starts empty).
struct DownloadProgress {
  bool sent = false;
  std::uint32_t last_pct = 0;
  std::uint64_t last_whole_mib = 0;
};

// The run's percentage after `received` bytes: 2 + received * 78 / announced (rounded down,
// at most 80) with an announced length, 2 without one (announced == 0). 64-bit arithmetic:
// 134,217,728 * 78 does not fit in 32 bits.
std::uint32_t download_pct(std::uint64_t received, std::uint64_t announced);

// `bytes` in mebibytes with exactly one decimal: the exact quotient rounded to the nearest
// tenth, an exact tie going to the even tenth (262,144 bytes -> "0.2"). Integer arithmetic, so
// no locale or printf rounding is involved.
std::string mib_text(std::uint64_t bytes);

// "Загрузка v<version> · <mib_text> МБ".
std::string download_text(std::string_view version, std::uint64_t received);

// The event to send once `received` bytes have arrived, or nothing when neither the
// percentage nor the whole MiB count changed since the last event. Updates `memory` when an
// event is returned (the caller sends it; a failed send is not retried).
std::optional<ProgressEvent> next_download_event(DownloadProgress& memory,
                                                 std::uint64_t received,
                                                 std::uint64_t announced,
                                                 std::string_view version);

}  // namespace lumeno
