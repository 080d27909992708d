#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/threads.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace dovavure_test {
namespace {

// Every item of a run is taken once, by the caller and its helpers, run
// after run on one crew.
TEST(Crew, TakesEveryItemOnceOnEveryThread) {
  for (const std::size_t threads : {1, 2, 4}) {
    dovavure::crew crew(threads);
    ASSERT_EQ(crew.threads(), threads);
    for (const std::size_t count : {0, 1, 3, 600}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, " + std::to_string(count) + " items");
      std::unique_ptr<std::atomic<int>[]> calls(new std::atomic<int>[count + 1]);
      for (std::size_t i = 0; i <= count; ++i) calls[i] = 0;
      std::mutex mutex;
      std::condition_variable arrived;
      std::set<std::thread::id> takers;
      crew.run(count, [&](std::size_t i) {
        ++calls[i];
        std::unique_lock<std::mutex> lock(mutex);
        const bool first = takers.insert(std::this_thread::get_id()).second;
        arrived.notify_all();
        // With many items, each thread's first waits for the others: a
        // helper that takes none leaves it waiting, however the threads are
        // scheduled (a sleep of a few microseconds is none under wine).
        if (count == 600 && first) {
          arrived.wait_for(lock, std::chrono::seconds(10),
                           [&] { return takers.size() == threads; });
        }
      });
      for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(calls[i], 1) << i;
      EXPECT_EQ(calls[count], 0);
      if (count == 600) {
        EXPECT_EQ(takers.size(), threads);
      }
    }
  }
}

// An exception thrown by an item reaches the caller of run, the items not
// yet taken are left, and the crew serves the next run.
TEST(Crew, AnExceptionStopsTheRunAndReachesTheCaller) {
  dovavure::crew crew(2);
  std::atomic<std::size_t> taken{0};
  try {
    crew.run(100000, [&](std::size_t i) {
      ++taken;
      if (i == 10) throw std::runtime_error("item 10");
      // Slow enough that the other thread takes nowhere near all the items
      // while the one that threw is on its way to stop them.
      if (i > 10) std::this_thread::sleep_for(std::chrono::microseconds(20));
    });
    ADD_FAILURE() << "nothing thrown";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "item 10");
  }
  EXPECT_LT(taken.load(), 100000u);
  taken = 0;
  crew.run(50, [&](std::size_t) { ++taken; });
  EXPECT_EQ(taken.load(), 50u);
}

#ifndef _WIN32
// The signals sent to the process that the programs catch to remove their
// temporary file reach the main thread, never a helper; those of a fault
// reach the thread that made it. The caller's own mask is as it was.
TEST(HelperThread, TakesNoSignalPosixOnly) {
  sigset_t before;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
  bool blocked = false;
  std::thread helper = dovavure::helper_thread([&] {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    blocked = sigismember(&mask, SIGTERM) == 1 && sigismember(&mask, SIGINT) == 1 &&
              sigismember(&mask, SIGHUP) == 1;
    // A fault of the thread's own still reaches the handler.
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      blocked = blocked && sigismember(&mask, fault) == 0;
    }
  });
  helper.join();
  EXPECT_TRUE(blocked);
  sigset_t after;
  ASSERT_EQ(pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    EXPECT_EQ(sigismember(&after, sig), sigismember(&before, sig)) << sig;
  }
}
#endif

}  // namespace
}  // namespace dovavure_test
