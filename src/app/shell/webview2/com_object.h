// IUnknown for the COM objects we implement ourselves: the shell's callbacks to the runtime, and
// the runtime's objects in the fake runtime of the tests. Header-only, so that the fake runtime's
// DLL uses it without linking any of our libraries.
#pragma once

#include <atomic>
#include <utility>
#include <vector>

// unknwn.h and wrl/client.h need the Windows types first.
#include "platform/win/prelude.h"

#include <unknwn.h>
#include <wrl/client.h>

namespace lumeno::webview2 {

// Implements IUnknown on `Interface`: QueryInterface answers IID_IUnknown and each of `iids`
// with `Interface` itself; the count starts at 1 (the creator's reference) and the object
// deletes itself when the last reference goes. References may come and go on any thread.
template <class Interface>
class ComObject : public Interface {
 public:
  explicit ComObject(std::vector<IID> iids) : iids_(std::move(iids)) {}
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;
  virtual ~ComObject() = default;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr)
      return E_POINTER;
    bool known = IsEqualIID(riid, IID_IUnknown);
    for (const IID& iid : iids_)
      known = known || IsEqualIID(riid, iid);
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0)
      delete this;
    return left;
  }

 private:
  std::vector<IID> iids_;
  std::atomic<ULONG> refs_{1};
};

// A new `T` (a ComObject) whose first reference the returned pointer holds. Not through
// ComPtr::Attach: MinGW-w64's Attach adds a reference of its own (Microsoft's takes the one it
// is given), which left every object with one reference too many, never destroyed.
template <class T, class... Args>
Microsoft::WRL::ComPtr<T> make_com_object(Args&&... args) {
  Microsoft::WRL::ComPtr<T> object;
  *object.GetAddressOf() = new T(std::forward<Args>(args)...);
  return object;
}

}  // namespace lumeno::webview2
