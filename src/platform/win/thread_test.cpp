#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/win/prelude.h"

namespace lumeno::win {
namespace {

// Many short threads started one after another, each while the previous ones are ending: every
// one of them runs (the case in which detached std::threads were seen never to start).
TEST(StartDetached, EveryThreadRunsItsWork) {
  constexpr int kThreads = 1000;
  std::mutex mutex;
  std::condition_variable done;
  int ran = 0;
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(start_detached([&] {
      std::lock_guard lock(mutex);
      ++ran;
      done.notify_all();
    }));
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(30), [&] { return ran == i + 1; }))
        << "thread " << i << " did not run";
  }
  EXPECT_EQ(ran, kThreads);
}

TEST(StartDetached, TheWorkOwnsWhatItCaptures) {
  auto shared = std::make_shared<int>(7);
  std::weak_ptr<int> watch = shared;
  std::atomic<int> seen{0};
  std::atomic<bool> finished{false};
  ASSERT_TRUE(start_detached([shared = std::move(shared), &seen, &finished] {
    seen = *shared;
    finished = true;
  }));
  for (int i = 0; i < 3000 && !(finished && watch.expired()); ++i)
    Sleep(10);
  EXPECT_EQ(seen.load(), 7);
  EXPECT_TRUE(watch.expired()) << "the work and its captures are released when it ends";
}

}  // namespace
}  // namespace lumeno::win
