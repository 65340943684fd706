/*
 * Turns a running byte count into a percentage and a display text, and drops updates that would
 * change too little. next_download_event computes the percentage and the whole MiB count, compares
 * both with the caller's memory and builds the text only when one differs, so the calls of one
 * download must share one memory.
 */
#include "pipeline/download_progress.h"

#include <algorithm>

namespace lumeno {
namespace {

constexpr std::uint64_t kMib = 1048576;

}  // namespace

std::uint32_t download_pct(std::uint64_t received, std::uint64_t announced) {
  if (announced == 0)
    return 2;
  // Multiplying before dividing keeps the fraction: 1 of 4 bytes gives 78 / 4 + 2 = 21, where 1 /
  // 4 first would give 0.
  const std::uint64_t pct = received * 78 / announced + 2;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(pct, 80));
}

std::string mib_text(std::uint64_t bytes) {
  // tenths = bytes * 10 / 2^20 exactly, split into quotient and remainder; sizes here are at
  // most a few GiB, far from overflowing 64 bits when multiplied by 10.
  const std::uint64_t scaled = bytes * 10;
  std::uint64_t tenths = scaled / kMib;
  const std::uint64_t rest = scaled % kMib;
  // 786,432 bytes give tenths 7 and rest 524,288, exactly half; 7 is odd, so it goes up to 8.
  if (rest > kMib / 2 || (rest == kMib / 2 && tenths % 2 == 1))
    ++tenths;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

std::string download_text(std::string_view version, std::uint64_t received) {
  std::string text = "Загрузка v";
  text += version;
  text += " · ";
  text += mib_text(received);
  text += " МБ";
  return text;
}

std::optional<ProgressEvent> next_download_event(DownloadProgress& memory,
                                                 std::uint64_t received,
                                                 std::uint64_t announced,
                                                 std::string_view version) {
  const std::uint32_t pct = download_pct(received, announced);
  const std::uint64_t whole_mib = received / kMib;
  // Tenths alone send nothing: with no announced length, going from 1.0 to 1.9 stays silent.
  if (memory.sent && pct == memory.last_pct && whole_mib == memory.last_whole_mib)
    return std::nullopt;
  memory.sent = true;
  memory.last_pct = pct;
  memory.last_whole_mib = whole_mib;
  return ProgressEvent{pct, download_text(version, received)};
}

}  // namespace lumeno
