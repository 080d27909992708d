#include "platform/threads.h"

#include <system_error>
#include <utility>

#ifndef _WIN32
#include <signal.h>
#endif

namespace dovavure {

std::thread helper_thread(std::function<void()> body) {
#ifdef _WIN32
  return std::thread(std::move(body));
#else
  // A new thread starts with the signal mask of the thread that makes it.
  // The signals of a fault stay open: blocked, the kernel would end the
  // process for one that the thread itself caused, and the handler would
  // not remove the temporary file.
  sigset_t quiet;
  sigset_t old;
  sigfillset(&quiet);
  for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) {
    sigdelset(&quiet, fault);
  }
  pthread_sigmask(SIG_SETMASK, &quiet, &old);
  try {
    std::thread thread(std::move(body));
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return thread;
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    throw;
  }
#endif
}

crew::crew(std::size_t threads) {
  helpers_.reserve(threads > 0 ? threads - 1 : 0);
  for (std::size_t i = 1; i < threads; ++i) {
    try {
      helpers_.push_back(helper_thread([this] { serve(); }));
    } catch (const std::system_error&) {
      break;
    } catch (...) {
      // Out of memory: the helpers made so far end before the crew is gone.
      stop();
      throw;
    }
  }
}

crew::~crew() { stop(); }

void crew::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  started_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
  helpers_.clear();
}

void crew::run(std::size_t count, const std::function<void(std::size_t)>& work) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    work_ = &work;
    count_ = count;
    next_ = 0;
    busy_ = helpers_.size();
    failure_ = nullptr;
    ++run_number_;
  }
  started_.notify_all();
  take();
  std::unique_lock<std::mutex> lock(mutex_);
  finished_.wait(lock, [this] { return busy_ == 0; });
  work_ = nullptr;
  if (failure_ != nullptr) std::rethrow_exception(std::exchange(failure_, nullptr));
}

void crew::take() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (next_ < count_) {
    const std::size_t item = next_++;
    lock.unlock();
    try {
      (*work_)(item);
      lock.lock();
    } catch (...) {
      lock.lock();
      if (failure_ == nullptr) failure_ = std::current_exception();
      next_ = count_;
    }
  }
}

void crew::serve() {
  std::uint64_t served = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_.wait(lock, [&] { return ending_ || run_number_ != served; });
      if (ending_) return;
      served = run_number_;
    }
    take();
    std::lock_guard<std::mutex> lock(mutex_);
    if (--busy_ == 0) finished_.notify_one();
  }
}

}  // namespace dovavure
