// A test application: a recording shell (events, exit requests) and bodies that record what
// reached them, plus a way to wait (bounded) for one call's answer.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/commands.h"

namespace lumeno::testing {

using namespace std::chrono_literals;

inline const ReleaseDescriptor kRelease{.version = "0.2.10"};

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
      return std::string(
          R"({"version":"0.2.10","update":false,"restart":false,"locations":[],"target":null})");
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

}  // namespace lumeno::testing
