/*
 * Puts each piece of work on a new thread and turns what escapes it into text. spawn keeps the
 * thread beside a flag that the task sets when done; it first joins the workers whose flag is set,
 * so a finished thread stays listed until the next spawn or the destructor. run_blocking keeps no
 * record: it joins before it returns, which lets its thread write into the caller's locals.
 */
#include "app/async_runtime.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

namespace lumeno {

std::string task_failure_text(std::string_view task, TaskEnd end, std::string_view detail) {
  std::string text = "task ";
  text += task;
  text += end == TaskEnd::Abnormal ? " ended abnormally" : " was cancelled";
  if (!detail.empty()) {
    text += ": ";
    text += detail;
  }
  return text;
}

std::string current_exception_text() {
  try {
    // Rethrows the exception being handled; with none in flight this would end the process through
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

AsyncRuntime::~AsyncRuntime() {
  std::lock_guard lock(mutex_);
  for (Worker& worker : workers_) {
    if (worker.done->load())
      worker.thread.join();
    else
      worker.thread.detach();
  }
}

void AsyncRuntime::join_finished_locked() {
  std::erase_if(workers_, [](Worker& worker) {
    if (!worker.done->load())
      return false;
    worker.thread.join();
    return true;
  });
}

Result<> AsyncRuntime::spawn(std::string_view name, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  join_finished_locked();
  // Shared by the record and the closure, so a detached thread can still set it after the runtime
  // is gone.
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([task = std::move(task), done]() mutable {
      try {
        task();
      } catch (...) {
        // The task answers its caller itself; nothing may escape a thread.
      }
      task = nullptr;  // its captures go before the thread is reported finished
      done->store(true);
    });
    workers_.push_back(Worker{std::move(thread), std::move(done)});
  } catch (const std::system_error& e) {
    return fail(
        task_failure_text(name, TaskEnd::Cancelled,
                          std::string("its thread could not be started (") + e.what() + ")"));
  }
  return {};
}

Result<> run_blocking(std::string_view task, std::function<Result<>()> job) {
  // Stays empty only when the job gave no result; a job that returned a failure fills it too.
  std::optional<Result<>> outcome;
  std::string abnormal;
  try {
    std::thread thread([&] {
      try {
        outcome = job();
      } catch (...) {
        abnormal = current_exception_text();
      }
    });
    thread.join();
  } catch (const std::system_error& e) {
    return fail(
        task_failure_text(task, TaskEnd::Cancelled,
                          std::string("its thread could not be started (") + e.what() + ")"));
  }
  if (outcome)
    return std::move(*outcome);
  return fail(task_failure_text(task, TaskEnd::Abnormal, abnormal));
}

}  // namespace lumeno
