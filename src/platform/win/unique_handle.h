// Scoped Windows handles, keys, sockets and system-allocated memory: every one is released on
// every path out. All the traits live here, so that no other file calls CloseHandle,
// closesocket, FreeLibrary, LocalFree or CoTaskMemFree itself. (Only the release functions a
// program uses are linked: declaring the traits costs nothing.)
#pragma once

#include <utility>

// winsock2.h, wincrypt.h, winhttp.h and objbase.h need the Windows types first.
#include "platform/win/prelude.h"

#include <objbase.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <winsock2.h>

namespace lumeno::win {

template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;
  UniqueHandle() = default;
  explicit UniqueHandle(Handle h) : h_(h) {}
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, Traits::invalid())) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o)
      reset(std::exchange(o.h_, Traits::invalid()));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const { return h_; }
  explicit operator bool() const { return h_ != Traits::invalid(); }
  Handle release() { return std::exchange(h_, Traits::invalid()); }
  void reset(Handle h = Traits::invalid()) {
    if (h_ != Traits::invalid())
      Traits::close(h_);
    h_ = h;
  }
  // For out-parameters: closes what is held and hands out the slot.
  Handle* put() {
    reset();
    return &h_;
  }

 private:
  Handle h_ = Traits::invalid();
};

struct FileHandleTraits {  // CreateFileW: INVALID_HANDLE_VALUE on failure
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) { CloseHandle(h); }
};
struct KernelHandleTraits {  // processes, threads, events: null on failure
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CloseHandle(h); }
};
struct KeyTraits {
  using Handle = HKEY;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { RegCloseKey(h); }
};
struct FindTraits {
  using Handle = HANDLE;
  static Handle invalid() { return INVALID_HANDLE_VALUE; }
  static void close(Handle h) { FindClose(h); }
};
struct ModuleTraits {
  using Handle = HMODULE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { FreeLibrary(h); }
};

struct SocketTraits {
  using Handle = SOCKET;
  static Handle invalid() { return INVALID_SOCKET; }
  static void close(Handle h) { closesocket(h); }
};
// Memory the system allocated with LocalAlloc for us (FormatMessageW, CommandLineToArgvW,
// ConvertSidToStringSidW, security descriptors).
template <class T>
struct LocalMemoryTraits {
  using Handle = T*;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { LocalFree(h); }
};
// Memory COM allocated for us (SHGetKnownFolderPath, StringFromCLSID, the runtime's strings).
template <class T>
struct CoTaskMemoryTraits {
  using Handle = T*;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CoTaskMemFree(h); }
};
struct InternetTraits {  // WinHTTP sessions, connections and requests
  using Handle = HINTERNET;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { WinHttpCloseHandle(h); }
};
struct CertStoreTraits {
  using Handle = HCERTSTORE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CertCloseStore(h, 0); }
};
struct CertContextTraits {
  using Handle = PCCERT_CONTEXT;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CertFreeCertificateContext(h); }
};
struct CertChainTraits {
  using Handle = PCCERT_CHAIN_CONTEXT;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CertFreeCertificateChain(h); }
};
struct CertChainEngineTraits {  // null is also the default engine, which is never freed
  using Handle = HCERTCHAINENGINE;
  static Handle invalid() { return nullptr; }
  static void close(Handle h) { CertFreeCertificateChainEngine(h); }
};

using unique_hfile = UniqueHandle<FileHandleTraits>;
using unique_handle = UniqueHandle<KernelHandleTraits>;
using unique_hkey = UniqueHandle<KeyTraits>;
using unique_find = UniqueHandle<FindTraits>;
using unique_hmodule = UniqueHandle<ModuleTraits>;
using unique_socket = UniqueHandle<SocketTraits>;
template <class T>
using unique_local_memory = UniqueHandle<LocalMemoryTraits<T>>;
template <class T>
using unique_cotaskmem = UniqueHandle<CoTaskMemoryTraits<T>>;
using unique_hinternet = UniqueHandle<InternetTraits>;
using unique_cert_store = UniqueHandle<CertStoreTraits>;
using unique_cert_context = UniqueHandle<CertContextTraits>;
using unique_cert_chain = UniqueHandle<CertChainTraits>;
using unique_cert_chain_engine = UniqueHandle<CertChainEngineTraits>;

}  // namespace lumeno::win
