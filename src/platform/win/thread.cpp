/*
 * Hands a callable to a new Win32 thread through a heap copy whose address is the thread's one
 * parameter, and turns a failed creation into an error.
 */
#include "platform/win/thread.h"

#include <memory>

#include "platform/win/error.h"
#include "platform/win/prelude.h"
#include "platform/win/unique_handle.h"

namespace lumeno::win {

Result<> start_detached(std::function<void()> work) {
  auto owned = std::make_unique<std::function<void()>>(std::move(work));
  const unique_handle thread(CreateThread(
      nullptr, 0,
      [](void* parameter) -> DWORD {
        std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(parameter));
        (*job)();
        return 0;
      },
      owned.get(), 0, nullptr));
  // Ownership has not moved yet, so on failure `owned` frees the callable on return.
  if (!thread)
    return fail("cannot start a thread: " + os_error_text(GetLastError()));
  owned.release();  // the thread owns it now; its handle is closed at once
  return {};
}

}  // namespace lumeno::win
