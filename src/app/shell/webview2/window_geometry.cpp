/*
 * Scales a fixed logical size by the DPI and places it so that the space left over is split
 * evenly.
 */
#include "app/shell/webview2/window_geometry.h"

#include <cstdint>

namespace lumeno::webview2 {
namespace {

constexpr int kLogicalWidth = 540;
constexpr int kLogicalHeight = 400;
constexpr unsigned kBaseDpi = 96;

int scale(int logical, unsigned dpi) {
  const std::int64_t product = std::int64_t{logical} * dpi;
  // Adding half the divisor rounds to nearest: 400 at 100 dpi is 40048 / 96 = 417, not 416.
  return static_cast<int>((product + kBaseDpi / 2) / kBaseDpi);
}

}  // namespace

Box centred_window(unsigned dpi, const Box& work_area) {
  if (dpi == 0)
    dpi = kBaseDpi;
  Box box;
  box.width = scale(kLogicalWidth, dpi);
  box.height = scale(kLogicalHeight, dpi);
  box.left = work_area.left + (work_area.width - box.width) / 2;
  box.top = work_area.top + (work_area.height - box.height) / 2;
  return box;
}

}  // namespace lumeno::webview2
