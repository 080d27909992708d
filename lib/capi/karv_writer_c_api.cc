// The C interface's writer (karv.h) over the library's writer. No exception
// leaves it: std::bad_alloc becomes KARV_ERR_NO_MEMORY.
#include <karv.h>

#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "build/builder.h"
#include "capi/c_api_error.h"
#include "platform/file_system.h"

namespace {

// Each writer has a file system of its own where the system's keeps state
// for its batched calls, so that writers on several threads share none.
std::unique_ptr<dovavure::file_system> own_file_system() {
#ifdef _WIN32
  return nullptr;
#else
  return dovavure::make_system_file_system(true, true);
#endif
}

dovavure::file_system& chosen(const std::unique_ptr<dovavure::file_system>& own) {
  return own ? *own : dovavure::utf8_path_file_system();
}

}  // namespace

struct karv_writer {
  karv_writer() : fs(own_file_system()), core(chosen(fs)) {}
  std::unique_ptr<dovavure::file_system> fs;
  karv::core::builder core;
};

namespace {

using karv::detail::fail;

bool check_writer(const karv_writer* w) {
  if (w != nullptr) return true;
  fail(KARV_ERR_ARGUMENT, "no writer: it is NULL");
  return false;
}

// Runs `call`, which fills a failure and perhaps its problems: 0 when it
// succeeds, -1 with the thread's last failure set when it does not.
template <typename Call>
int run(Call call, const char* what) {
  return karv::detail::guarded(what, "", -1, [&] {
    karv::core::failure why;
    std::vector<std::string> problems;
    if (call(&why, &problems)) return 0;
    fail(std::move(why), std::move(problems));
    return -1;
  });
}

}  // namespace

extern "C" {

karv_writer* karv_writer_create(const char* path) {
  if (path == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no path: it is NULL");
    return nullptr;
  }
  karv_writer* w = nullptr;
  const int result = run(
      [&](karv::core::failure* why, std::vector<std::string>*) {
        w = new karv_writer;
        return w->core.create(path, why);
      },
      "create a writer");
  if (result == 0) return w;
  delete w;
  return nullptr;
}

int karv_writer_add(karv_writer* w, const char* name, const void* data, size_t size) {
  if (!check_writer(w)) return -1;
  if (data == nullptr && size > 0) {
    fail(KARV_ERR_ARGUMENT, "no data: it is NULL");
    return -1;
  }
  return run([&](karv::core::failure* why,
                 std::vector<std::string>*) { return w->core.add(name, data, size, why); },
             "add a file");
}

int karv_writer_add_file(karv_writer* w, const char* name, const char* path) {
  if (!check_writer(w)) return -1;
  if (path == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no path: it is NULL");
    return -1;
  }
  return run([&](karv::core::failure* why,
                 std::vector<std::string>*) { return w->core.add_file(name, path, why); },
             "add a file");
}

int karv_writer_add_directory(karv_writer* w, const char* prefix, const char* path) {
  if (!check_writer(w)) return -1;
  if (path == nullptr) {
    fail(KARV_ERR_ARGUMENT, "no path: it is NULL");
    return -1;
  }
  return run(
      [&](karv::core::failure* why, std::vector<std::string>* problems) {
        return w->core.add_directory(prefix, path, why, problems);
      },
      "add a directory");
}

int karv_writer_commit(karv_writer* w) {
  if (!check_writer(w)) return -1;
  const int result =
      run([&](karv::core::failure* why, std::vector<std::string>*) { return w->core.commit(why); },
          "write the archive");
  delete w;
  return result;
}

void karv_writer_discard(karv_writer* w) { delete w; }

}  // extern "C"
