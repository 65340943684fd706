// Where the window goes (portable; no Windows headers): 540x400 logical pixels scaled by the
// monitor's DPI, centred in the monitor's work area.
#pragma once

namespace lumeno::webview2 {

struct Box {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
  bool operator==(const Box&) const = default;
};

// `dpi` 0 (unknown) counts as 96 (100 %). Rounds like MulDiv (half away from zero).
Box centred_window(unsigned dpi, const Box& work_area);

}  // namespace lumeno::webview2
