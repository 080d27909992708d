// Threads that work beside a program's main thread: one started on its own
// (helper_thread), or a crew that shares out the items of a run.
#ifndef DOVAVURE_LIB_PLATFORM_THREADS_H_
#define DOVAVURE_LIB_PLATFORM_THREADS_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dovavure {

// Starts a thread running `body`. On POSIX systems it takes none of the
// signals sent to the process that the programs catch to remove their
// temporary file: those reach a thread that records the file only under a
// block of them, so the handler never finds a record half made; a fault of
// its own (SIGSEGV, say) still reaches the handler. Throws
// std::system_error where the system gives no thread, as std::thread does.
std::thread helper_thread(std::function<void()> body);

// A calling thread and up to `threads - 1` helpers that take the items of
// a run between them, each item once, in no set order. The helpers wait
// between runs and end with the crew.
class crew {
 public:
  // Fewer helpers where the system gives no more (an address-space or
  // thread limit): at worst the calling thread works alone.
  explicit crew(std::size_t threads);
  ~crew();
  crew(const crew&) = delete;
  crew& operator=(const crew&) = delete;

  // How many threads take the items, the caller included.
  std::size_t threads() const { return helpers_.size() + 1; }

  // Calls work(i) for every i below `count` and returns when every call has
  // returned. An exception thrown by a call stops the items not yet taken
  // and is thrown again here, once the calls under way have returned.
  void run(std::size_t count, const std::function<void(std::size_t)>& work);

 private:
  void take();   // calls work on items until none is left
  void serve();  // a helper's life
  void stop();   // ends and joins the helpers

  std::mutex mutex_;
  std::condition_variable started_;
  std::condition_variable finished_;
  std::vector<std::thread> helpers_;
  // The run, under mutex_.
  const std::function<void(std::size_t)>* work_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  std::uint64_t run_number_ = 0;  // which run the helpers are called to
  std::size_t busy_ = 0;          // helpers that have not yet finished the run
  std::exception_ptr failure_;    // the first exception of the run
  bool ending_ = false;
};

}  // namespace dovavure

#endif  // DOVAVURE_LIB_PLATFORM_THREADS_H_
