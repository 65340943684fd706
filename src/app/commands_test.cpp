// The command surface: dispatch and argument decoding, answers, the progress event, the close
// guard, and the two synchronous commands.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "app/launch.h"
#include "platform/win/prelude.h"
#include "support/test_paths.h"

namespace lumeno {
namespace {

using namespace std::chrono_literals;

const ReleaseDescriptor kRelease{.version = "0.2.10"};

// What a call answered: "ok:<json>" or "err:<message>".
struct Answer {
  std::promise<std::string> promise;
  std::future<std::string> future = promise.get_future();
  std::atomic<int> calls{0};

  shell::Reply reply() {
    return shell::Reply{
        .resolve = [this](std::string json) { settle("ok:" + json); },
        .reject = [this](std::string message) { settle("err:" + message); },
    };
  }
  void settle(std::string text) {
    if (calls.fetch_add(1) == 0)
      promise.set_value(std::move(text));
  }
  // Bounded: a call that never answers fails the test instead of hanging it.
  std::string get() {
    if (future.wait_for(20s) != std::future_status::ready)
      return "<no answer>";
    return future.get();
  }
};

// An application with a recording shell and bodies that record what reached them.
struct Fixture {
  App app{kRelease};
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
  std::vector<int> exits;
  std::vector<std::optional<std::wstring>> targets;
  std::atomic<int> fetches{0};

  Fixture() {
    app.control.emit = [this](const std::string& event, const std::string& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(event, payload);
    };
    app.control.request_exit = [this](int code) {
      std::lock_guard lock(mutex);
      exits.push_back(code);
    };
    app.bodies.fetch_latest_info = [this](App&) -> Result<std::string> {
      fetches.fetch_add(1);
      return std::string(R"({"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})");
    };
    app.bodies.run_install = [this](App&, std::optional<std::wstring> target) -> Result<> {
      std::lock_guard lock(mutex);
      targets.push_back(std::move(target));
      return {};
    };
  }

  std::string call(const std::string& command, const std::string& args) {
    Answer answer;
    dispatch_command(app, command, args, answer.reply());
    std::string text = answer.get();
    EXPECT_EQ(answer.calls.load(), 1) << "answered exactly once";
    return text;
  }
};

TEST(Dispatch, RefusesWhatIsNotOneOfTheFourCommandsWithTheShellsOwnMessage) {
  struct Case {
    std::string command;
    std::string expected;
  };
  const Case cases[] = {
      {"nope", "err:command nope not found"},
      {"Fetch_latest_info", "err:command Fetch_latest_info not found"},
      {"fetch_latest_info ", "err:command not found"},
      {"", "err:command not found"},
      {"run_install\n", "err:command not found"},
      {std::string(65, 'a'), "err:command not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    Fixture f;
    EXPECT_EQ(f.call(c.command, "{}"), c.expected);
    EXPECT_EQ(f.fetches.load(), 0);
    EXPECT_TRUE(f.targets.empty());
    EXPECT_TRUE(f.exits.empty());
  }
}

TEST(Dispatch, TargetOfAWrongTypeIsRefusedBeforeTheBodyAndBusyIsUntouched) {
  struct Case {
    std::string args;
    std::string expected;
  };
  const std::string prefix =
      "err:invalid argument `target` of command run_install: expected a string or null, got ";
  const Case cases[] = {
      {R"({"target":5})", prefix + "number"},
      {R"({"target":-1.5})", prefix + "number"},
      {R"({"target":true})", prefix + "boolean"},
      {R"({"target":{"path":"C:\\x"}})", prefix + "object"},
      {R"({"target":["C:\\x"]})", prefix + "array"},
      {R"({"target":"C:\\a\u0000b"})", "err:" + std::string(kTargetWithNulText)},
      {R"([1])", "err:invalid arguments of command run_install: expected a JSON object"},
      {R"("C:\\x")", "err:invalid arguments of command run_install: expected a JSON object"},
      {R"({"target":)", "err:invalid arguments of command run_install: expected a JSON object"},
  };
  for (const Case& c : cases) {
    for (bool busy : {false, true}) {
      SCOPED_TRACE(c.args + (busy ? " busy" : " idle"));
      Fixture f;
      f.app.state.busy = busy;
      EXPECT_EQ(f.call("run_install", c.args), c.expected);
      EXPECT_TRUE(f.targets.empty()) << "the body never ran";
      EXPECT_EQ(f.app.state.busy.load(), busy);
    }
  }
}

TEST(Dispatch, AbsentNullEmptyAndOtherTargetsReachTheBodyUnchanged) {
  struct Case {
    std::string args;
    std::optional<std::wstring> expected;
  };
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"(null)", std::nullopt},
      {R"({"target":null})", std::nullopt},
      {R"({"target":""})", std::wstring()},
      {R"({"target":"  C:\\Lumeno  ","other":1})", std::wstring(L"  C:\\Lumeno  ")},
      {R"({"target":"C:\\Люмено"})", std::wstring(L"C:\\\x041b\x044e\x043c\x0435\x043d\x043e")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Fixture f;
    EXPECT_EQ(f.call("run_install", c.args), "ok:null");
    ASSERT_EQ(f.targets.size(), 1u);
    EXPECT_EQ(f.targets[0], c.expected);
  }
}

TEST(Dispatch, BodyResultsAndFailuresReachThePageUnchanged) {
  Fixture f;
  EXPECT_EQ(f.call("fetch_latest_info", "{\"ignored\":true}"),
            R"(ok:{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})");

  f.app.bodies.fetch_latest_info = [](App&) -> Result<std::string> {
    return fail("path contains invalid UTF-8 characters");
  };
  EXPECT_EQ(f.call("fetch_latest_info", "{}"), "err:path contains invalid UTF-8 characters");

  f.app.bodies.run_install = [](App&, std::optional<std::wstring>) -> Result<> {
    return fail("Установка уже идёт");
  };
  EXPECT_EQ(f.call("run_install", "{\"target\":\"\"}"), "err:Установка уже идёт");

  f.app.bodies.run_install = [](App&, std::optional<std::wstring>) -> Result<> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(f.call("run_install", "{}"), "err:task run_install ended abnormally: boom");
}

TEST(Dispatch, ACommandWhoseBodyIsNotBuiltInSaysSo) {
  Fixture f;
  f.app.bodies = {};
  EXPECT_EQ(f.call("fetch_latest_info", "{}"), "err:command fetch_latest_info is not built into this program");
  EXPECT_EQ(f.call("run_install", "{}"), "err:command run_install is not built into this program");
  // The argument check comes first.
  EXPECT_EQ(f.call("run_install", R"({"target":1})"),
            "err:invalid argument `target` of command run_install: expected a string or null, got number");
}

TEST(Dispatch, TwoFetchesAtOnceBothRunToCompletion) {
  Fixture f;
  std::promise<void> both_inside;
  std::atomic<int> inside{0};
  std::shared_future<void> release_all = both_inside.get_future().share();
  f.app.bodies.fetch_latest_info = [&](App&) -> Result<std::string> {
    if (inside.fetch_add(1) == 1)
      both_inside.set_value();
    // Each waits until the other has started too: they run at the same time.
    if (release_all.wait_for(20s) != std::future_status::ready)
      return fail("not concurrent");
    return std::string("{\"n\":1}");
  };
  Answer a, b;
  dispatch_command(f.app, "fetch_latest_info", "{}", a.reply());
  dispatch_command(f.app, "fetch_latest_info", "{}", b.reply());
  EXPECT_EQ(a.get(), "ok:{\"n\":1}");
  EXPECT_EQ(b.get(), "ok:{\"n\":1}");
}

TEST(Progress, PayloadHasExactlyPctThenText) {
  EXPECT_EQ(progress_payload(1, "Подготовка…"), R"({"pct":1,"text":"Подготовка…"})");
  EXPECT_EQ(progress_payload(100, "Готово · v0.2.10"), R"({"pct":100,"text":"Готово · v0.2.10"})");
  EXPECT_EQ(progress_payload(0, ""), R"({"pct":0,"text":""})");
  EXPECT_EQ(progress_payload(4294967295u, "a\"b\\c\n"), R"({"pct":4294967295,"text":"a\"b\\c\n"})");
  // Bytes that are not UTF-8 cannot throw out of the emitter; they become U+FFFD.
  EXPECT_EQ(progress_payload(5, "x\xff"), "{\"pct\":5,\"text\":\"x\xef\xbf\xbd\"}");
}

TEST(Progress, EventsGoOutInOrderFromAnyThreadAndDeliveryFailuresStayInside) {
  Fixture f;
  EmitProgress emit = progress_emitter(f.app);
  std::thread worker([&] {
    emit(2, "Загрузка пакета…");
    emit(84, "Проверка");
  });
  worker.join();
  emit(100, "Готово · v0.2.10");
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], std::make_pair(std::string("installer:progress"),
                                        std::string(R"({"pct":2,"text":"Загрузка пакета…"})")));
  EXPECT_EQ(f.events[1].second, R"({"pct":84,"text":"Проверка"})");
  EXPECT_EQ(f.events[2].second, R"({"pct":100,"text":"Готово · v0.2.10"})");

  f.app.control.emit = [](const std::string&, const std::string&) { throw std::runtime_error("gone"); };
  emit(3, "x");  // must not throw
  f.app.control.emit = nullptr;
  emit(4, "y");  // no shell yet: nothing happens
}

TEST(CloseGuard, VetoesWhileARunIsActive) {
  Fixture f;
  shell::Handlers handlers = make_handlers(f.app);
  EXPECT_TRUE(handlers.close_requested());
  f.app.state.busy = true;
  EXPECT_FALSE(handlers.close_requested());
  f.app.state.busy = false;
  EXPECT_TRUE(handlers.close_requested());
  EXPECT_TRUE(f.exits.empty()) << "the guard only answers; the window closes itself";
}

TEST(CloseSetup, AnswersNullAndEndsTheProgramOnlyWhenNoRunIsActive) {
  Fixture f;
  f.app.state.busy = true;
  EXPECT_EQ(f.call("close_setup", "{}"), "ok:null");
  EXPECT_TRUE(f.exits.empty());
  f.app.state.busy = false;
  EXPECT_EQ(f.call("close_setup", "{}"), "ok:null");
  EXPECT_EQ(f.exits, std::vector<int>{0});
}

TEST(LaunchInstalledApp, BeforeAnySuccessfulRunFailsAndTheProgramStays) {
  Fixture f;
  EXPECT_EQ(f.call("launch_installed_app", "{}"), "err:Установка ещё не завершена");
  EXPECT_TRUE(f.exits.empty());
}

// A folder of its own under the build tree, with the stub lumeno.exe in it.
struct InstalledFolder {
  std::filesystem::path root;
  explicit InstalledFolder(const std::string& name, bool with_exe = true) {
    root = std::filesystem::path(testing::env_dir("LUMENO_BINARY_DIR")) / L"test-launch" /
           std::filesystem::path(name);
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    if (with_exe)
      std::filesystem::copy_file(
          std::filesystem::path(testing::env_dir("LUMENO_BINARY_DIR")) / L"fixtures\\stubs\\lumeno.exe",
          root / L"lumeno.exe");
  }
  ~InstalledFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

std::string wait_for_record(const std::filesystem::path& record) {
  for (int i = 0; i < 400; ++i) {  // bounded: 20 s
    std::ifstream in(record, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("cmdline=") != std::string::npos && text.ends_with("\n"))
      return text;
    std::this_thread::sleep_for(50ms);
  }
  return "<the stub did not start>";
}

std::string utf8(const std::wstring& w) {
  std::string out;
  for (wchar_t c : w)
    out += static_cast<char>(c);  // test paths are ASCII
  return out;
}

TEST(LaunchInstalledApp, StartsLumenoExeInTheInstalledFolderThenEndsWithZero) {
  struct Case {
    std::string name;
    bool trailing_separator;
  };
  for (const Case& c : {Case{"launch one", false}, Case{"launch-two", true}}) {
    SCOPED_TRACE(c.name);
    InstalledFolder folder(c.name);
    const std::filesystem::path record = folder.root / L"record.txt";
    ASSERT_TRUE(SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", record.c_str()));
    Fixture f;
    std::wstring dir = folder.root.wstring();
    set_installed_dir(f.app.state, c.trailing_separator ? dir + L"\\" : dir);
    EXPECT_EQ(f.call("launch_installed_app", "{}"), "ok:null");
    EXPECT_EQ(f.exits, std::vector<int>{0});
    const std::string text = wait_for_record(record);
    EXPECT_EQ(text, "role=lumeno.exe\ncwd=" + utf8(dir) + "\ncmdline=\"" + utf8(dir) + "\\lumeno.exe\"\n");
    SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", nullptr);
  }
}

TEST(LaunchInstalledApp, TheLastSuccessfulRunsFolderIsStarted) {
  InstalledFolder first("launch-first"), second("launch-second");
  const std::filesystem::path record = second.root / L"record.txt";
  ASSERT_TRUE(SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", record.c_str()));
  Fixture f;
  set_installed_dir(f.app.state, first.root.wstring());
  set_installed_dir(f.app.state, second.root.wstring());
  EXPECT_EQ(f.call("launch_installed_app", "{}"), "ok:null");
  EXPECT_NE(wait_for_record(record).find("cwd=" + utf8(second.root.wstring()) + "\n"), std::string::npos);
  SetEnvironmentVariableW(L"LUMENO_STUB_RECORD", nullptr);
}

TEST(LaunchInstalledApp, AMissingExecutableFailsWithTheSystemTextAndTheProgramStays) {
  InstalledFolder folder("launch-missing", /*with_exe=*/false);
  Fixture f;
  set_installed_dir(f.app.state, folder.root.wstring());
  const std::string answer = f.call("launch_installed_app", "{}");
  EXPECT_TRUE(answer.starts_with("err:")) << answer;
  EXPECT_TRUE(answer.ends_with(" (os error 2)")) << answer;
  EXPECT_TRUE(f.exits.empty());
}

}  // namespace
}  // namespace lumeno
