// The command surface: dispatch and argument decoding, answers, the progress event, the close
// guard and close_setup. Portable: runs natively (sanitizers) and under Wine.
#include "app/commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/test_app.h"

namespace lumeno {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::Fixture;

TEST(Dispatch, RefusesWhatIsNotOneOfTheFourCommandsWithTheShellsOwnMessage) {
  struct Case {
    std::string command;
    std::string expected;
  };
  // Names are compared exactly, so a capital letter or a trailing space makes a command unknown.
  // The refusal repeats a name only if it has 1 to 64 characters from 0x21 to 0x7e: the space
  // (0x20) and the newline (0x0a) fall below that range, and 65 letters are one too many.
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
    // Both starting values are needed: a refusal that cleared `busy` would show only when it began
    // true, one that took it only when it began false.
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
  // The text null counts as an empty object, and a null target as an absent one. An empty string
  // stays a present value, so the body can tell it from nullopt. Spaces are kept, and the unknown
  // key "other" is ignored.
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
    // Stops the test here if the body did not run exactly once, since the next line indexes the
    // first entry.
    ASSERT_EQ(f.targets.size(), 1u);
    EXPECT_EQ(f.targets[0], c.expected);
  }
}

TEST(Dispatch, BodyResultsAndFailuresReachThePageUnchanged) {
  Fixture f;
  EXPECT_EQ(
      f.call("fetch_latest_info", "{\"ignored\":true}"),
      R"(ok:{"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})");

  f.app.bodies.fetch_latest_info = [](App&) -> Result<std::string> {
    return fail("path contains invalid UTF-8 characters");
  };
  EXPECT_EQ(f.call("fetch_latest_info", "{}"), "err:path contains invalid UTF-8 characters");

  f.app.bodies.run_install = [](App&, std::optional<std::wstring>) -> Result<> {
    return fail("Установка уже идёт");
  };
  EXPECT_EQ(f.call("run_install", "{\"target\":\"\"}"), "err:Установка уже идёт");

  // The closure in spawn_answering catches this and rejects the reply with the text. Left to the
  // catch in AsyncRuntime::spawn, the exception would vanish and the page would wait for an answer
  // that does not come.
  f.app.bodies.run_install = [](App&, std::optional<std::wstring>) -> Result<> {
    throw std::runtime_error("boom");
  };
  EXPECT_EQ(f.call("run_install", "{}"), "err:task run_install ended abnormally: boom");
}

TEST(Dispatch, ACommandWhoseBodyIsNotBuiltInSaysSo) {
  Fixture f;
  // Leaves the std::function members empty. dispatch_command tests for that before it starts a
  // task or counts an accepted run, so calling an empty function cannot happen.
  f.app.bodies = {};
  EXPECT_EQ(f.call("fetch_latest_info", "{}"),
            "err:command fetch_latest_info is not built into this program");
  EXPECT_EQ(f.call("run_install", "{}"), "err:command run_install is not built into this program");
  EXPECT_EQ(f.call("launch_installed_app", "{}"),
            "err:command launch_installed_app is not built into this program");
  // The argument check comes first.
  EXPECT_EQ(f.call("run_install", R"({"target":1})"),
            "err:invalid argument `target` of command run_install: expected a string or null, got "
            "number");
}

TEST(Dispatch, TwoFetchesAtOnceBothRunToCompletion) {
  Fixture f;
  std::promise<void> both_inside;
  std::atomic<int> inside{0};
  std::shared_future<void> release_all = both_inside.get_future().share();
  f.app.bodies.fetch_latest_info = [&](App&) -> Result<std::string> {
    // fetch_add returns the value before the addition: the first body gets 0 and goes on to wait,
    // the second gets 1 and releases both. Run one after the other, the first would time out after
    // 20 s and answer "not concurrent".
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
  // The largest 32-bit unsigned value must not come out as -1. The quote, the backslash and the
  // newline are escaped, so the payload stays valid JSON.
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
  // Fixes the order of the events: both of the worker's come before the one sent from this thread.
  worker.join();
  emit(100, "Готово · v0.2.10");
  ASSERT_EQ(f.events.size(), 3u);
  EXPECT_EQ(f.events[0], std::make_pair(std::string("installer:progress"),
                                        std::string(R"({"pct":2,"text":"Загрузка пакета…"})")));
  EXPECT_EQ(f.events[1].second, R"({"pct":84,"text":"Проверка"})");
  EXPECT_EQ(f.events[2].second, R"({"pct":100,"text":"Готово · v0.2.10"})");

  // The throw is swallowed in emit_event, below the lock that emit_progress holds on the run
  // report. The lock is released as usual, so the next emit does not block.
  f.app.control.emit = [](const std::string&, const std::string&) {
    throw std::runtime_error("gone");
  };
  emit(3, "x");  // must not throw
  f.app.control.emit = nullptr;
  emit(4, "y");  // no shell yet: nothing happens
}

// A page loaded while a run goes on is told so, with the run's last progress; every page learns
// the run's end and outcome; without a run a new page is told nothing.
TEST(RunReport, APageLoadedDuringARunLearnsItsStateAndItsEnd) {
  using Events = std::vector<std::pair<std::string, std::string>>;
  const std::string run = "installer:run";
  Fixture f;
  shell::Handlers handlers = make_handlers(f.app);
  handlers.page_loaded();
  // Neither `busy` nor the report's active flag is set, so tell_page_run_state sends nothing.
  EXPECT_EQ(f.events, Events{});
  EXPECT_FALSE(handlers.run_active());

  // Busy, no step reported yet: the run goes on all the same.
  f.app.state.busy = true;
  EXPECT_TRUE(handlers.run_active());
  handlers.page_loaded();
  // Also stores the step in the run report, which is where the page loaded next gets its 42 and
  // its text.
  emit_progress(f.app, 42, "Загрузка пакета… 3 из 7 МБ");
  handlers.page_loaded();
  // Clearing `busy` alone would not silence a page load: the report stays active from the step
  // above until report_run_end resets it.
  f.app.state.busy = false;
  report_run_end(f.app, fail("Не удалось скачать пакет"));
  handlers.page_loaded();  // after the run: nothing to tell
  // Another run that succeeds.
  emit_progress(f.app, 100, "Готово · v0.2.10");
  report_run_end(f.app, Result<>());
  // Four page loads give only two busy:true events, as the first and the last find no run. The
  // first of the two carries 0 and an empty text, the report's initial values.
  EXPECT_EQ(f.events,
            (Events{
                {run, R"({"busy":true,"pct":0,"text":""})"},
                {"installer:progress", R"({"pct":42,"text":"Загрузка пакета… 3 из 7 МБ"})"},
                {run, R"({"busy":true,"pct":42,"text":"Загрузка пакета… 3 из 7 МБ"})"},
                {run, R"({"busy":false,"error":"Не удалось скачать пакет"})"},
                {"installer:progress", R"({"pct":100,"text":"Готово · v0.2.10"})"},
                {run, R"({"busy":false,"error":null})"},
            }));
}

TEST(Dispatch, LaunchAnswersAtOnceOnTheCallingThread) {
  Fixture f;
  std::thread::id ran_on;
  f.app.bodies.launch_installed_app = [&](App&) -> Result<> {
    ran_on = std::this_thread::get_id();
    return fail("Установка ещё не завершена");
  };
  Answer answer;
  dispatch_command(f.app, "launch_installed_app", "{}", answer.reply());
  // A zero wait only succeeds if the reply was given inside dispatch_command, with no task in
  // between.
  EXPECT_EQ(answer.future.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "answered at once";
  EXPECT_EQ(answer.get(), "err:Установка ещё не завершена");
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CloseGuard, VetoesWhileARunIsActive) {
  Fixture f;
  shell::Handlers handlers = make_handlers(f.app);
  EXPECT_TRUE(handlers.close_requested());
  // Sets only `busy` and leaves accepted_runs at 0, so this covers the second half of the
  // condition in run_active.
  f.app.state.busy = true;
  EXPECT_FALSE(handlers.close_requested());
  f.app.state.busy = false;
  EXPECT_TRUE(handlers.close_requested());
  EXPECT_TRUE(f.exits.empty()) << "the guard only answers; the window closes itself";
}

// A run is active from the moment the window's thread accepts it, not from the moment its task
// takes `busy`: a close, close_setup or a window failure handled in between already sees the run.
TEST(RunActive, FromTheAcceptanceOfTheCallUntilItsTaskHasEnded) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "a run that fails" : "a run that succeeds");
    Fixture f;
    std::promise<void> go;
    std::shared_future<void> released = go.get_future().share();
    // Holds the task inside its body without touching `busy`, which keeps the window between
    // acceptance and the run's own start open for the checks below.
    f.app.bodies.run_install = [&, released](App&, std::optional<std::wstring>) -> Result<> {
      released.wait();  // has not taken `busy` yet: the worker is slow to start
      if (fails)
        return fail("Не удалось скачать пакет");
      return {};
    };
    shell::Handlers handlers = make_handlers(f.app);
    Answer answer;
    dispatch_command(f.app, "run_install", "{}", answer.reply());
    // Still on the window's thread, right after the call was accepted.
    EXPECT_FALSE(f.app.state.busy.load());
    // True through accepted_runs alone: dispatch_command raised it to 1 before it spawned the
    // task.
    EXPECT_TRUE(handlers.run_active());
    EXPECT_FALSE(handlers.close_requested());
    // close_setup answers null whether or not it requests the exit, so the empty exit list is what
    // shows the veto.
    EXPECT_EQ(f.call("close_setup", "{}"), "ok:null");
    EXPECT_TRUE(f.exits.empty());
    go.set_value();
    EXPECT_EQ(answer.get(), fails ? "err:Не удалось скачать пакет" : "ok:null");
    // Needs no wait after the answer. The count goes down when the body's closure returns, and
    // spawn_answering resolves or rejects only after that, for a failed run as well.
    EXPECT_FALSE(handlers.run_active());
    EXPECT_TRUE(handlers.close_requested());
  }
}

TEST(CloseSetup, AnswersNullAndEndsTheProgramOnlyWhenNoRunIsActive) {
  Fixture f;
  f.app.state.busy = true;
  EXPECT_EQ(f.call("close_setup", "{}"), "ok:null");
  EXPECT_TRUE(f.exits.empty());
  f.app.state.busy = false;
  // The same call now gets through to request_exit with code 0. That has to find
  // control.request_exit set: its fallback is std::_Exit, which would end the test program before
  // the reply is resolved.
  EXPECT_EQ(f.call("close_setup", "{}"), "ok:null");
  // Exactly one entry: the call made while busy left none behind to be carried out later.
  EXPECT_EQ(f.exits, std::vector<int>{0});
}

}  // namespace
}  // namespace lumeno
