// Wraps the portable installation's file-system table for tests: `before` is called with the
// operation's name and path before every operation (for write, flush and read the path the file
// was opened with; for move and hard_link "from -> to"); when it returns an error code, the
// operation returns that code without being done. remove_tree is reported too, but cannot be
// made to fail (the installation ignores its outcome).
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
  using portable::OpenFile;
  portable::InstallFileSystem fs = real;
  fs.create_directory = [=](const std::wstring& p) {
    const DWORD e = before("create_directory", p);
    return e ? e : real.create_directory(p);
  };
  fs.info = [=](const std::wstring& p, FileInfo& i) {
    const DWORD e = before("info", p);
    return e ? e : real.info(p, i);
  };
  fs.entry_info = [=](const std::wstring& p, FileInfo& i) {
    const DWORD e = before("entry_info", p);
    return e ? e : real.entry_info(p, i);
  };
  fs.take_lock = [=](const std::wstring& p, win::unique_hfile& h, bool& created, FileInfo& i) {
    const DWORD e = before("take_lock", p);
    return e ? e : real.take_lock(p, h, created, i);
  };
  fs.hold_folder = [=](const std::wstring& p, OpenFile& f, FileInfo& i) {
    const DWORD e = before("hold_folder", p);
    return e ? e : real.hold_folder(p, f, i);
  };
  fs.create_new_directory = [=](const std::wstring& p) {
    const DWORD e = before("create_new_directory", p);
    return e ? e : real.create_new_directory(p);
  };
  fs.create_file = [=](const std::wstring& p, OpenFile& f) {
    const DWORD e = before("create_file", p);
    return e ? e : real.create_file(p, f);
  };
  fs.truncate = [=](const OpenFile& f, std::uint64_t size) {
    const DWORD e = before("truncate", f.path);
    return e ? e : real.truncate(f, size);
  };
  fs.write = [=](const OpenFile& f, ByteView d) {
    const DWORD e = before("write", f.path);
    return e ? e : real.write(f, d);
  };
  fs.flush = [=](const OpenFile& f) {
    const DWORD e = before("flush", f.path);
    return e ? e : real.flush(f);
  };
  fs.flush_folder = [=](const std::wstring& p) {
    const DWORD e = before("flush_folder", p);
    return e ? e : real.flush_folder(p);
  };
  fs.open_read = [=](const std::wstring& p, OpenFile& f) {
    const DWORD e = before("open_read", p);
    return e ? e : real.open_read(p, f);
  };
  fs.read = [=](const OpenFile& f, std::span<std::uint8_t> b, std::size_t& got) {
    const DWORD e = before("read", f.path);
    return e ? e : real.read(f, b, got);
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
  fs.remove_tree = [=](const std::wstring& p) {
    before("remove_tree", p);  // reported (a kill point for the test child); cannot fail
    real.remove_tree(p);
  };
  return fs;
}

// The real operations without FlushFileBuffers (of files and of folders), which only a power cut
// needs and which cost one fsync of the host each under Wine. Still operations of the table: a
// wrapper around them counts and names them.
inline portable::InstallFileSystem without_flush(portable::InstallFileSystem fs) {
  fs.flush = [](const portable::OpenFile&) -> DWORD { return ERROR_SUCCESS; };
  fs.flush_folder = [](const std::wstring&) -> DWORD { return ERROR_SUCCESS; };
  return fs;
}

}  // namespace lumeno::testing
