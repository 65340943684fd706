// Threads that nobody waits for.
//
// start_detached runs `work` on a new Win32 thread whose handle is closed at once. It exists
// because std::thread::detach of this toolchain's thread library can leave a new thread that
// never starts: a detached std::thread under Wine sometimes did not run within a minute (seen in
// a loop of short detached threads; joined std::threads and Win32 threads never stalled).
#pragma once

#include <functional>

#include "core/result.h"

namespace lumeno::win {

// Starts `work` on its own thread; an error (with the system's text) when no thread could be
// created, and `work` is then not run. Exceptions from `work` end the process.
[[nodiscard]] Result<> start_detached(std::function<void()> work);

}  // namespace lumeno::win
