// The one owner of a COM apartment on a thread: entered when the owner is made, left when it goes
// away, and only when this owner entered it (a thread already in COM, in any mode, stays as it
// was). Users link ole32.
#pragma once

// objbase.h needs the Windows types first.
#include "platform/win/prelude.h"

#include <objbase.h>

namespace lumeno::win {

class ComApartment {
 public:
  // `flags`: the CoInitializeEx flags; single-threaded by default, as windows and the shell need.
  explicit ComApartment(DWORD flags = COINIT_APARTMENTTHREADED)
      : result_(CoInitializeEx(nullptr, flags)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ~ComApartment() {
    if (SUCCEEDED(result_))  // S_OK or S_FALSE: each is paired with one CoUninitialize
      CoUninitialize();
  }
  // S_OK, S_FALSE (already entered in this mode), or the failure (e.g. RPC_E_CHANGED_MODE).
  HRESULT result() const { return result_; }

 private:
  HRESULT result_;
};

}  // namespace lumeno::win
