// Progress lines as the console gets them: each line whole with its
// newline, names escaped, and, on a stream given a buffer of its own, held
// until a message, the end of the run or a pause lets them out.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "common/diagnostic.h"
#include "format/archive_format.h"

namespace dovavure_test {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A file of its own in the system's temporary directory, deleted at the end.
class scratch_file {
 public:
  scratch_file() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("dovavure-console-" + std::to_string(random()));
  }
  ~scratch_file() {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  const fs::path& path() const { return path_; }
  std::uintmax_t size() const { return fs::file_size(path_); }

 private:
  fs::path path_;
};

void message(std::FILE* out, std::FILE* err, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dovavure::vprint_diagnostic(out, err, "dovavure", format, args);
  va_end(args);
}

TEST(ProgressLines, AreWrittenWholeWithTheirNewline) {
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"plain", "Saving maps\\level1.dat"},
      {"empty", ""},
      {"control characters", "adding file a\tb\x1b[2J into KARV"},
      {"a raw 8-bit CSI",
       "adding file a\x9B"
       "2J into KARV"},
      {"just short of the line buffer", std::string(4094, 'x')},
      {"the line buffer's length", std::string(4095, 'y')},
      {"one past the line buffer", std::string(4096, 'v')},
      {"far past the line buffer", std::string(9000, 'z')},
      {"long, with a control character", std::string(5000, 'w') + "\n"},
  };
  for (const auto& c : cases) {
    scratch_file file;
    std::FILE* out = std::fopen(file.path().string().c_str(), "wb");
    ASSERT_NE(out, nullptr);
    dovavure::print_progress(out, "%s", c.text.c_str());
    dovavure::print_progress(out, "next");
    EXPECT_EQ(dovavure::output_error(out), 0) << c.what;
    std::fclose(out);
    EXPECT_EQ(read_all(file.path()), dovavure::printable_name(c.text) + "\nnext\n") << c.what;
  }
}

TEST(BufferedProgress, LinesWaitForAMessageTheEndOrAPause) {
  scratch_file file, messages;
  std::FILE* out = std::fopen(file.path().string().c_str(), "wb");
  std::FILE* err = std::fopen(messages.path().string().c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(dovavure::buffer_progress(out));
  dovavure::print_progress(out, "one");
  dovavure::print_progress(out, "two");
  // Held, unless the machine took the whole interval between the calls.
  if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) {
    EXPECT_EQ(file.size(), 0u) << "progress lines written before they had to be";
  }
  // A message lets out every line before it.
  message(out, err, "cannot open %s", "x");
  EXPECT_EQ(file.size(), 8u);
  std::fflush(err);
  EXPECT_EQ(read_all(messages.path()), "dovavure: cannot open x\n");

  // A line that comes after a pause goes out with it.
  dovavure::print_progress(out, "three");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  dovavure::print_progress(out, "four");
  EXPECT_EQ(file.size(), 19u) << "a line after a pause was held";

  // And the end of the run lets out the rest.
  dovavure::print_progress(out, "five");
  EXPECT_EQ(dovavure::output_error(out), 0);
  EXPECT_EQ(read_all(file.path()), "one\ntwo\nthree\nfour\nfive\n");
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace dovavure_test
