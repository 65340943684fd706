/*
 * Checks option matching, the split between first installation and update, and the exact JSON
 * text, without touching the real registry or file system. The SetupMode tests pass
 * compute_setup_info a DiscoverySystem backed by an in-memory Machine, whose fields they change to
 * pose a case. The SetupInfoJson tests skip that step and hand SetupInfo values straight to
 * setup_info_json.
 */
#include "release/setup_mode.h"

#include <gtest/gtest.h>

#include <set>

#include "core/utf.h"

namespace lumeno {
namespace {

const std::wstring kLocal = L"C:\\Users\\u\\AppData\\Local";
// Must stay kLocal plus "\\Lumeno": the expected locations and targets are compared with this
// exact text.
const std::wstring kUser = L"C:\\Users\\u\\AppData\\Local\\Lumeno";

ReleaseDescriptor release() {
  return {.version = "0.2.10"};
}

// One installation in the per-user folder, one named on the command line (E:\Lumeno); the
// registry has no record. Counts the discovery queries so a first installation can be shown to
// make none.
struct Machine {
  std::optional<std::wstring> local = kLocal;
  // Looked up by exact, case-sensitive text, so an entry must be spelled just as discovery
  // composes the path.
  std::set<std::wstring> files{kUser + L"\\lumeno.exe", L"E:\\Lumeno\\lumeno.exe"};
  // Environment lookups are left out of the count, since LOCALAPPDATA is read in both modes.
  int queries = 0;

  // The lambdas capture this, so the Machine must outlive the returned system; later changes to
  // its fields show through it.
  DiscoverySystem system() {
    return DiscoverySystem{
        .environment_variable = [this](std::wstring_view name) -> std::optional<std::wstring> {
          return name == L"LOCALAPPDATA" ? local : std::nullopt;
        },
        .current_directory = [this]() -> std::optional<std::wstring> {
          ++queries;
          // No entry of files lies directly in this folder, so the current directory adds nothing
          // to the expected locations.
          return L"C:\\";
        },
        .find_machine_install = [this]() -> std::optional<MachineInstall> {
          ++queries;
          return std::nullopt;
        },
        .is_regular_file =
            [this](const std::wstring& p) {
              ++queries;
              return files.contains(p);
            },
        .same_folder = [](const std::wstring& a, const std::wstring& b) { return a == b; },
    };
  }
};

TEST(SetupMode, OptionsOnTheCommandLine) {
  struct Case {
    std::vector<std::wstring> args;
    bool update;
    bool restart;
  };
  // Each row holds the arguments, then the expected update and restart. With "/r", "/args",
  // "/update" the search for "/update" ends at the marker, so this is a first installation and the
  // earlier "/r" has no effect. "/args=1" is not the marker, because whole arguments are compared,
  // so the "/r" after it still counts.
  const Case cases[] = {
      {{}, false, false},
      {{L"/update"}, true, false},
      {{L"/UPDATE"}, true, false},
      {{L"/UpDaTe"}, true, false},
      {{L"/args", L"/update"}, false, false},
      {{L"/ARGS", L"/update", L"/r"}, false, false},
      {{L"/r"}, false, false},
      {{L"/R"}, false, false},
      {{L"/update", L"/R"}, true, true},
      {{L"/R", L"/update"}, true, true},
      {{L"/r", L"/args", L"/update"}, false, false},
      {{L"/update", L"/args", L"/r"}, true, false},
      {{L"/update", L"/r", L"/args", L"/update"}, true, true},
      {{L"x", L"/update", L"y", L"/r", L"z"}, true, true},
      // never combined, abbreviated or given values
      {{L"/restart", L"/u", L"/update=1", L"update", L"-update", L"/update "}, false, false},
      {{L"/update", L"/r=1", L"/restart", L"r"}, true, false},
      {{L"/update", L"/args=1", L"/r"}, true, true},
      // only A-Z fold: a dotless/dotted i or a Kelvin sign is another letter
      {{L"/upd\x0410te"}, false, false},
      {{L"/update", L"/\x212A"}, true, false},
      // an argument that is not Unicode is just another argument
      {{std::wstring(L"/update") + wchar_t(0xDC00), L"/update"}, true, false},
      {{L"/update", std::wstring(1, wchar_t(0xD800)), L"/r"}, true, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    // Brackets make a trailing space visible, as in "/update ". The lossy conversion is needed
    // because some rows hold unpaired surrogates, which the strict one refuses.
    for (const std::wstring& a : c.args)
      trace += "[" + utf16_to_utf8_lossy(a) + "]";
    SCOPED_TRACE(trace);
    // A new Machine for each row starts the query count at zero, which the check for first
    // installations relies on.
    Machine m;
    Result<SetupInfo> info = compute_setup_info(release(), c.args, m.system());
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "0.2.10");
    EXPECT_EQ(info->update, c.update);
    EXPECT_EQ(info->restart, c.restart);
    if (c.update) {
      // E:\Lumeno is missing here although its file exists, because no argument names it; the one
      // location found is also the target.
      EXPECT_EQ(info->locations, std::vector<std::wstring>{kUser});
      EXPECT_EQ(info->target, kUser);
    } else {
      EXPECT_TRUE(info->locations.empty());
      EXPECT_EQ(info->target, std::nullopt);
      EXPECT_EQ(m.queries, 0) << "a first installation makes no discovery";
    }
  }
}

TEST(SetupMode, ExplicitExeCountsAfterEndOfOptions) {
  Machine m;
  // The two options after the marker fare differently: "/r" is ignored, so restart is false, while
  // the named folder is still found, listed after the per-user one and chosen as target.
  const std::wstring args[] = {L"/update", L"/args", L"/r", L"/LUMENO-EXE=E:\\Lumeno\\lumeno.exe"};
  Result<SetupInfo> info = compute_setup_info(release(), args, m.system());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (SetupInfo{"0.2.10", true, false, {kUser, L"E:\\Lumeno"}, L"E:\\Lumeno"}));
}

TEST(SetupMode, ExplicitExeWithoutUpdateIsIgnored) {
  Machine m;
  const std::wstring args[] = {L"/LUMENO-EXE=E:\\Lumeno\\lumeno.exe", L"/r"};
  Result<SetupInfo> info = compute_setup_info(release(), args, m.system());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (SetupInfo{"0.2.10", false, false, {}, std::nullopt}));
}

TEST(SetupMode, MissingLocalAppDataFailsInBothModes) {
  // Without "/update" the failure can only come from the folder lookup that precedes the mode
  // branch, so moving that lookup into the branch would break the first pass.
  for (bool update : {false, true}) {
    SCOPED_TRACE(update);
    Machine m;
    m.local = std::nullopt;
    std::vector<std::wstring> args;
    if (update)
      args.push_back(L"/update");
    Result<SetupInfo> info = compute_setup_info(release(), args, m.system());
    ASSERT_FALSE(info.has_value());
    EXPECT_EQ(info.error().message, "Windows не вернула LocalAppData");
  }
}

TEST(SetupMode, EachCallSeesTheMachineAsItIsNow) {
  Machine m;
  m.files.clear();
  const std::wstring args[] = {L"/update"};
  Result<SetupInfo> before = compute_setup_info(release(), args, m.system());
  ASSERT_TRUE(before.has_value());
  EXPECT_TRUE(before->locations.empty());
  EXPECT_EQ(before->target, std::nullopt);
  // The same Machine gains the file between two calls, so a result kept from the first call would
  // still show no locations.
  m.files.insert(kUser + L"\\lumeno.exe");
  Result<SetupInfo> after = compute_setup_info(release(), args, m.system());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->locations, std::vector<std::wstring>{kUser});
}

TEST(SetupInfoJson, ExactKeysOrderAndTypes) {
  struct Case {
    SetupInfo info;
    std::string json;
  };
  // The expected text is compared byte for byte, so key order, compact spacing and escaping all
  // matter. Cyrillic letters stay as UTF-8 because dump is told not to force ASCII. In the last
  // row the surrogate pair D83D DE00 is U+1F600, which becomes the four bytes F0 9F 98 80.
  const Case cases[] = {
      {{"0.2.10", false, false, {}, std::nullopt},
       R"({"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})"},
      {{"0.2.10", true, true, {kUser}, kUser},
       R"({"version":"0.2.10","update":true,"restart":true,"locations":["C:\\Users\\u\\AppData\\Local\\Lumeno"],"target":"C:\\Users\\u\\AppData\\Local\\Lumeno"})"},
      {{"0.2.10", true, false, {L"C:\\a \"b\"", L"D:\\Лумено"}, std::nullopt},
       "{\"version\":\"0.2.10\",\"update\":true,\"restart\":false,\"locations\":[\"C:\\\\a "
       "\\\"b\\\"\",\"D:\\\\Лумено\"],\"target\":null}"},
      {{"0.2.10", true, false, {}, std::wstring(L"E:\\") + wchar_t(0xD83D) + wchar_t(0xDE00)},
       "{\"version\":\"0.2.10\",\"update\":true,\"restart\":false,\"locations\":[],\"target\":"
       "\"E:\\\\\xF0\x9F\x98\x80\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Result<std::string> json = setup_info_json(c.info);
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, c.json);
  }
}

TEST(SetupInfoJson, UnpairedSurrogateInAPathFails) {
  // D800 opens a surrogate pair, but the next unit is "y" and not a low surrogate, so the path has
  // no UTF-8 form.
  const std::wstring bad = std::wstring(L"C:\\x") + wchar_t(0xD800) + L"y";
  // The bad path appears as the sole location, after a good one, and as the target beside a good
  // location; the last row has a low surrogate alone. One bad path fails the whole call, with no
  // partial JSON.
  const SetupInfo infos[] = {
      {"0.2.10", true, false, {bad}, std::nullopt},
      {"0.2.10", true, false, {L"C:\\ok", bad}, L"C:\\ok"},
      {"0.2.10", true, false, {L"C:\\ok"}, bad},
      {"0.2.10", true, false, {}, std::wstring(1, wchar_t(0xDC00))},
  };
  for (const SetupInfo& info : infos) {
    Result<std::string> json = setup_info_json(info);
    ASSERT_FALSE(json.has_value());
    EXPECT_EQ(json.error().message, "path contains invalid UTF-8 characters");
  }
}

}  // namespace
}  // namespace lumeno
