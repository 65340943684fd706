// The async runtime and run_blocking: results, abnormal ends, and exit without waiting.
#include "app/async_runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

namespace lumeno {
namespace {

using namespace std::chrono_literals;

TEST(BlockingPool, GivesTheJobsOwnResultFromAnotherThread) {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_EQ(run_blocking("install job",
                         [&]() -> Result<> {
                           ran_on = std::this_thread::get_id();
                           return {};
                         }),
            Result<>());
  // Reading ran_on needs no lock: run_blocking has joined the thread that wrote it.
  EXPECT_NE(ran_on, caller);
  EXPECT_EQ(run_blocking("install job", []() -> Result<> { return fail("Файл занят"); }),
            Result<>(fail("Файл занят")));
}

TEST(BlockingPool, AJobThatEndsWithoutAResultIsDescribedByItsName) {
  EXPECT_EQ(
      run_blocking("install job", []() -> Result<> { throw std::runtime_error("bad state"); }),
      Result<>(fail("task install job ended abnormally: bad state")));
  // An int is not a std::exception, so current_exception_text takes its catch-all branch and has
  // no what() to give.
  EXPECT_EQ(run_blocking("install job", []() -> Result<> { throw 42; }),
            Result<>(fail("task install job ended abnormally: unknown exception")));
}

TEST(TaskFailureText, NamesTheTaskAndHowItEnded) {
  EXPECT_EQ(task_failure_text("run_install", TaskEnd::Abnormal, "x"),
            "task run_install ended abnormally: x");
  // An empty detail drops the colon as well.
  EXPECT_EQ(task_failure_text("run_install", TaskEnd::Cancelled, ""),
            "task run_install was cancelled");
}

TEST(AsyncRuntime, RunsTasksOnWorkersAndDoesNotWaitForAnActiveOneAtTheEnd) {
  std::promise<void> finished;
  auto gate = std::make_shared<std::promise<void>>();
  std::shared_future<void> open = gate->get_future().share();
  // Shared, not captured by reference, because "slow" outlives the runtime. The pointer also keeps
  // the closure copyable, which std::function demands and a bare promise would prevent.
  auto still_running = std::make_shared<std::promise<void>>();
  std::future<void> ended = still_running->get_future();
  {
    AsyncRuntime runtime;
    ASSERT_TRUE(runtime.spawn("quick", [&] { finished.set_value(); }));
    // Waiting here makes sure "quick" has used its reference to finished, and usually leaves a
    // finished worker for the next spawn to join.
    ASSERT_EQ(finished.get_future().wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(runtime.spawn("slow", [open, still_running] {
      open.wait();
      still_running->set_value();
    }));
    ASSERT_TRUE(runtime.spawn("throws", [] { throw std::runtime_error("contained"); }));
    // Leaving the scope must not wait for "slow".
  }
  // The gate is still shut, so a destructor that joined "slow" would hang before this line. The
  // zero wait shows that the task has not ended.
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  gate->set_value();
  // Once the gate opens, the detached thread still completes; 20 s is only an upper bound.
  EXPECT_EQ(ended.wait_for(20s), std::future_status::ready);
}

}  // namespace
}  // namespace lumeno
