/*
 * Holds the environment settings in a COM object that the runtime queries through getters. Strings
 * are kept as std::wstring and leave only as separately allocated copies, so the caller's copy
 * stays valid after a later put or after the object is gone. Reference counting and interface
 * lookup come from ComObject.
 */
#include "app/shell/webview2/environment_options.h"

#include <cstring>
#include <utility>

#include <combaseapi.h>

namespace lumeno::webview2 {
namespace {

// A CoTaskMemAlloc'ed copy of `text` for an out-parameter the caller frees with CoTaskMemFree.
HRESULT copy_out(const std::wstring& text, LPWSTR* out) {
  if (out == nullptr)
    return E_POINTER;
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
  if (copy == nullptr)
    return E_OUTOFMEMORY;
  std::memcpy(copy, text.c_str(), bytes);
  *out = copy;
  return S_OK;
}

class EnvironmentOptions : public ComObject<ICoreWebView2EnvironmentOptions> {
 public:
  explicit EnvironmentOptions(std::wstring arguments)
      : ComObject({kIidEnvironmentOptions}), arguments_(std::move(arguments)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return copy_out(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    // A null value clears the setting, since constructing a std::wstring from a null pointer is
    // undefined. The other string setters follow the same rule.
    arguments_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override {
    return copy_out(language_, value);
  }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return copy_out(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value != nullptr ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* allow) override {
    if (allow == nullptr)
      return E_POINTER;
    *allow = allow_sso_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL allow) override {
    allow_sso_ = allow;
    return S_OK;
  }

 private:
  std::wstring arguments_;
  std::wstring language_;  // empty: the system's language
  std::wstring target_version_ = kTargetCompatibleBrowserVersion;
  BOOL allow_sso_ = FALSE;
};

}  // namespace

Microsoft::WRL::ComPtr<ICoreWebView2EnvironmentOptions> make_environment_options(
    std::wstring additional_browser_arguments) {
  // The new object starts with one reference, which the returned pointer owns; dropping it
  // destroys the object unless the runtime has added its own.
  return make_com_object<EnvironmentOptions>(std::move(additional_browser_arguments));
}

}  // namespace lumeno::webview2
