#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lumeno {

// Payload of the page event "installer:progress": JSON {"pct": <integer>, "text": "..."}.
struct ProgressEvent {
  std::uint32_t pct = 0;
  std::string text;
};

// Sends one progress event to the page. Callable from any thread; a failure to deliver is
// swallowed by the implementation and never reaches the caller.
using EmitProgress = std::function<void(std::uint32_t pct, const std::string& text)>;

}  // namespace lumeno
