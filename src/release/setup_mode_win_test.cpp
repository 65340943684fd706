// compute_setup_info as the program runs it: its own command line, its own environment and
// current directory. Each case starts this test program again as a child with an explicit
// environment block (the only way to give a Windows program an unset or empty LOCALAPPDATA under
// Wine) and reads back what the child computed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/utf.h"
#include "platform/win/environment.h"
#include "platform/win/files.h"
#include "release/setup_mode.h"
#include "support/discovery_win_test_support.h"

namespace lumeno {
namespace {

using lumeno::testing::TempTree;

constexpr wchar_t kChildOut[] = L"LUMENO_SETUP_INFO_CHILD_OUT";

// In the child: write setup_info_json(compute_setup_info()) or "error: <message>" to the file
// named by kChildOut, and end before any test runs.
const bool kSetupInfoChild = [] {
  std::optional<std::wstring> out = win::environment_variable(kChildOut);
  if (!out)
    return false;
  const ReleaseDescriptor release{.version = "0.2.10"};
  Result<SetupInfo> info = compute_setup_info(release);
  std::string text;
  if (!info) {
    text = "error: " + info.error().message;
  } else {
    Result<std::string> json = setup_info_json(*info);
    text = json ? *json : "error: " + json.error().message;
  }
  std::ofstream(std::filesystem::path(*out), std::ios::binary) << text;
  ExitProcess(0);
}();

struct Child {
  std::optional<std::wstring> local_app_data;  // nullopt: not in the environment at all
  std::wstring arguments;                      // the command line after the program's path
  std::wstring cwd;
};

// This process's environment without LOCALAPPDATA and kChildOut, plus the given ones.
std::wstring environment_block(const Child& child, const std::wstring& out) {
  std::wstring block;
  wchar_t* env = GetEnvironmentStringsW();
  for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
    std::wstring entry(p);
    std::wstring name = entry.substr(0, entry.find(L'=', 1));
    for (wchar_t& c : name)
      c = (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c;
    if (name == L"LOCALAPPDATA" || name == kChildOut)
      continue;
    block += entry + L'\0';
  }
  FreeEnvironmentStringsW(env);
  if (child.local_app_data)
    block += L"LOCALAPPDATA=" + *child.local_app_data + L'\0';
  block += std::wstring(kChildOut) + L"=" + out + L'\0';
  block += L'\0';
  return block;
}

std::string run_child(const Child& child) {
  wchar_t self[MAX_PATH + 1];
  GetModuleFileNameW(nullptr, self, MAX_PATH + 1);
  TempTree scratch;
  const std::wstring out = scratch.path(L"out.txt");
  std::wstring env = environment_block(child, out);
  std::wstring command = L"\"" + std::wstring(self) + L"\" " + child.arguments;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT,
                      env.data(), child.cwd.empty() ? nullptr : child.cwd.c_str(), &si, &pi)) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return {};
  }
  win::unique_handle process(pi.hProcess);
  win::unique_handle thread(pi.hThread);
  if (WaitForSingleObject(process.get(), 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the child did not end within 60 s";
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), 10000);
  }
  std::ifstream in(std::filesystem::path(out), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string utf8(const std::wstring& text) {
  return utf16_to_utf8(text).value();
}

TEST(ComputeSetupInfo, FirstInstallationWhateverIsInstalled) {
  TempTree t;
  t.install(L"Local\\Lumeno");
  for (const wchar_t* args : {L"", L"/r", L"/args /update", L"/LUMENO-EXE=C:\\x\\lumeno.exe"}) {
    SCOPED_TRACE(utf16_to_utf8_lossy(args));
    EXPECT_EQ(
        run_child({.local_app_data = t.path(L"Local"), .arguments = args, .cwd = t.root}),
        R"({"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})");
  }
}

TEST(ComputeSetupInfo, MissingLocalAppDataFailsInBothModes) {
  TempTree t;
  for (const wchar_t* args : {L"", L"/update", L"/UPDATE /r"}) {
    SCOPED_TRACE(utf16_to_utf8_lossy(args));
    EXPECT_EQ(run_child({.local_app_data = std::nullopt, .arguments = args, .cwd = t.root}),
              "error: Windows не вернула LocalAppData");
  }
}

// Update mode reads the real machine-wide record, which other tests may write at the same time;
// so these cases check the per-user folder, the explicit folder and the options, not the
// machine-wide entry.
nlohmann::ordered_json parse(const std::string& text) {
  nlohmann::ordered_json json = nlohmann::ordered_json::parse(text, nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << text;
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "update", "restart", "locations", "target"}))
      << text;
  return json;
}

TEST(ComputeSetupInfo, UpdateWithExplicitTarget) {
  TempTree t;
  const std::wstring user = t.install(L"Local\\Lumeno");
  const std::wstring named = t.install(L"Named Place");
  struct Case {
    std::wstring args;
    bool restart;
  };
  const Case cases[] = {
      {L"/Update /R \"/LUMENO-EXE=" + named + L"\\lumeno.exe\"", true},
      {L"/r /update /args /LUMENO-EXE=\"" + named + L"\\lumeno.exe\"", true},
      {L"/update /args /r \"/LUMENO-EXE=" + named + L"\\lumeno.exe\"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(utf16_to_utf8_lossy(c.args));
    nlohmann::ordered_json json =
        parse(run_child({.local_app_data = t.path(L"Local"), .arguments = c.args, .cwd = t.root}));
    EXPECT_EQ(json["version"], "0.2.10");
    EXPECT_EQ(json["update"], true);
    EXPECT_EQ(json["restart"], c.restart);
    ASSERT_TRUE(json["locations"].is_array());
    ASSERT_GE(json["locations"].size(), 2u);
    EXPECT_EQ(json["locations"].front(), utf8(user));
    EXPECT_EQ(json["locations"].back(), utf8(named));
    EXPECT_EQ(json["target"], utf8(named));
  }
}

TEST(ComputeSetupInfo, UpdateFromInsideAnInstallationWithEmptyLocalAppData) {
  // LOCALAPPDATA empty: the per-user folder is the relative "Lumeno", found from the current
  // directory; the current directory itself holds lumeno.exe too and comes last.
  TempTree t;
  t.install(L"Lumeno");
  t.file(L"lumeno.exe");
  nlohmann::ordered_json json =
      parse(run_child({.local_app_data = L"", .arguments = L"/update", .cwd = t.root}));
  EXPECT_EQ(json["update"], true);
  EXPECT_EQ(json["restart"], false);
  ASSERT_GE(json["locations"].size(), 2u);
  EXPECT_EQ(json["locations"].front(), "Lumeno");
  EXPECT_TRUE(win::same_folder(utf8_to_utf16(json["locations"].back().get<std::string>()), t.root));
  EXPECT_TRUE(json["target"].is_null());
}

}  // namespace
}  // namespace lumeno
