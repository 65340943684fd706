// Wraps the portable installation's file-system table for tests: `before` is called with the
// operation's name and path before every operation; when it returns an error code, the
// operation returns that code without being done. remove_tree is passed through unwrapped (the
// installation ignores its outcome).
#pragma once

#include <functional>
#include <string>

#include "engine/portable/install_file_system.h"

namespace lumeno::testing {

using FsHook = std::function<DWORD(const char* op, const std::wstring& path)>;

inline portable::InstallFileSystem hooked_file_system(const portable::InstallFileSystem& real,
                                                      FsHook before) {
  using portable::FileInfo;
  using portable::FoundEntry;
  portable::InstallFileSystem fs = real;
  fs.create_directory = [=](const std::wstring& p) {
    const DWORD e = before("create_directory", p);
    return e ? e : real.create_directory(p);
  };
  fs.info = [=](const std::wstring& p, FileInfo& i) {
    const DWORD e = before("info", p);
    return e ? e : real.info(p, i);
  };
  fs.take_lock = [=](const std::wstring& p, win::unique_hfile& h) {
    const DWORD e = before("take_lock", p);
    return e ? e : real.take_lock(p, h);
  };
  fs.create_file = [=](const std::wstring& p, win::unique_hfile& h) {
    const DWORD e = before("create_file", p);
    return e ? e : real.create_file(p, h);
  };
  fs.write = [=](HANDLE h, ByteView d) {
    const DWORD e = before("write", L"");
    return e ? e : real.write(h, d);
  };
  fs.flush = [=](HANDLE h) {
    const DWORD e = before("flush", L"");
    return e ? e : real.flush(h);
  };
  fs.open_read = [=](const std::wstring& p, win::unique_hfile& h) {
    const DWORD e = before("open_read", p);
    return e ? e : real.open_read(p, h);
  };
  fs.read = [=](HANDLE h, std::span<std::uint8_t> b, std::size_t& got) {
    const DWORD e = before("read", L"");
    return e ? e : real.read(h, b, got);
  };
  fs.exists = [=](const std::wstring& p, bool& x) {
    const DWORD e = before("exists", p);
    return e ? e : real.exists(p, x);
  };
  fs.move = [=](const std::wstring& from, const std::wstring& to) {
    const DWORD e = before("move", from + L" -> " + to);
    return e ? e : real.move(from, to);
  };
  fs.hard_link = [=](const std::wstring& existing, const std::wstring& link) {
    const DWORD e = before("hard_link", existing + L" -> " + link);
    return e ? e : real.hard_link(existing, link);
  };
  fs.open_for_delete = [=](const std::wstring& p) {
    const DWORD e = before("open_for_delete", p);
    return e ? e : real.open_for_delete(p);
  };
  fs.remove_file = [=](const std::wstring& p) {
    const DWORD e = before("remove_file", p);
    return e ? e : real.remove_file(p);
  };
  fs.remove_directory = [=](const std::wstring& p) {
    const DWORD e = before("remove_directory", p);
    return e ? e : real.remove_directory(p);
  };
  fs.list = [=](const std::wstring& folder, const std::wstring& prefix,
                std::vector<FoundEntry>& found) {
    const DWORD e = before("list", folder);
    return e ? e : real.list(folder, prefix, found);
  };
  return fs;
}

}  // namespace lumeno::testing
