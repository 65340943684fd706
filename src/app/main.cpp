// Process start of Lumeno Setup: hardening first, then the application (window, SetupState,
// commands) runs until an exit is requested.
#include "platform/win/prelude.h"

namespace {

// DLLs come only from System32; the WebView2 runtime DLL is later loaded by its full path.
void harden_process() {
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // Per-monitor DPI awareness is set here rather than in the manifest. It may fail when the
  // process is already aware (Wine starts it so); that is not an error.
  SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  harden_process();
  return 0;
}
