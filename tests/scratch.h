// A fresh directory for a test, removed with everything in it when the
// object goes.
#ifndef DOVAVURE_TESTS_SCRATCH_H_
#define DOVAVURE_TESTS_SCRATCH_H_

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace dovavure_test {

class scratch {
 public:
  // A directory of its own, named `stem` and a random number: CTest runs
  // test processes side by side, whose objects may lie at the same
  // addresses, so a directory that exists is never taken over. Keep `stem`
  // short: some tests walk trees near the 260 characters of a Windows path.
  explicit scratch(const std::string& stem) {
    std::random_device random;
    do {
      path_ = std::filesystem::temp_directory_path() / (stem + std::to_string(random()));
    } while (!std::filesystem::create_directory(path_));
  }
  ~scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  scratch(const scratch&) = delete;
  scratch& operator=(const scratch&) = delete;

  std::string path() const { return path_.string(); }
  // `relative` below the directory, joined as given.
  std::string operator/(const std::string& relative) const { return (path_ / relative).string(); }
  // The same with the system's own separators, as a listing prints them.
  std::string native(const std::string& relative) const {
    return (path_ / std::filesystem::path(relative).make_preferred()).string();
  }
  // Writes `bytes` to the file at `relative`, making its directories.
  void write(const std::string& relative, const std::string& bytes) const {
    const std::filesystem::path p = path_ / relative;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  std::filesystem::path path_;
};

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_SCRATCH_H_
