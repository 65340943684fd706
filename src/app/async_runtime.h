// The async runtime of the command surface: every asynchronous command (fetch_latest_info,
// run_install) runs as a task on a worker thread of its own, and every install job on one more
// thread that its run waits for (run_blocking). Nothing here waits for an active task at
// exit: the process ends while a run may still be working (its threads are detached, and
// ExitProcess ends them).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/result.h"

namespace lumeno {

// How a task ended without a result of its own. The text names the task, so the page shows
// which step failed: "task install job ended abnormally: <what>".
enum class TaskEnd { Abnormal, Cancelled };
std::string task_failure_text(std::string_view task, TaskEnd end, std::string_view detail);

class AsyncRuntime {
 public:
  AsyncRuntime() = default;
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // Joins the worker threads whose task has finished and detaches the others: an active run is
  // not waited for. A detached task must own (or share) everything it touches.
  ~AsyncRuntime();

  // Starts `task` on a new worker thread. Fails (and never runs the task) with the Cancelled
  // description when the thread cannot be started. An exception escaping the task ends only that
  // task; callers that owe an answer catch inside their task.
  [[nodiscard]] Result<> spawn(std::string_view name, std::function<void()> task);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished_locked();

  std::mutex mutex_;
  std::vector<Worker> workers_;
};

// Inside a catch block: the caught exception's what(), or "unknown exception" for one that is not
// a std::exception.
std::string current_exception_text();

// Runs `job` on one new thread of its own and waits for it. Gives the job's own result,
// or the description of its end when it produced none (an exception escaped it: Abnormal; its
// thread could not be started: Cancelled).
[[nodiscard]] Result<> run_blocking(std::string_view task, std::function<Result<>()> job);

}  // namespace lumeno
