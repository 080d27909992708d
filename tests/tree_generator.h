// Random source trees for the end-to-end tests, the same from one seed on
// every run and every platform: only the raw output of std::mt19937 is used,
// never the standard library's distributions, which differ between
// implementations.
#ifndef DOVAVURE_TESTS_TREE_GENERATOR_H_
#define DOVAVURE_TESTS_TREE_GENERATOR_H_

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace dovavure_test {

// What names hold beyond ASCII letters, digits, "-_+~", inner spaces and dots.
enum class name_bytes {
  ascii,      // nothing more: names that the Linux and Windows builds store alike
  raw_high,   // single bytes 0x80-0xFF, valid UTF-8 or not: what Linux stores as is
  code_page,  // UTF-8 text of characters that code page 1252 holds (é, ß, €...)
};

// The kind of names beyond ASCII that the program under test can archive:
// raw_high for the Linux build, code_page for a Windows build, which sees
// names in its ANSI code page.
name_bytes platform_name_bytes();

struct tree_shape {
  int files = 60;     // files in the tree, those under dot names included
  int max_depth = 5;  // directories below the root
  name_bytes names = name_bytes::ascii;
};

// Lays out a tree below `root` of `dir`: names of mixed case, some of them
// with a leading dot (left out of archives, with all they hold), no two names
// of one directory equal but for case (ASCII or not), none that Windows
// reserves for devices (con, nul, com1...) or ends with a space or a dot.
// Among the archived files there are always an empty file and files of
// 199,999, 200,000 and 200,001 bytes, around the copy buffer's size, when the
// tree has room for them; the other sizes run from 0 to 70,000 bytes.
// Returns the paths of the files, relative to `dir`.
std::vector<std::string> generate_tree(const temp_dir& dir, const std::string& root,
                                       std::uint32_t seed, const tree_shape& shape);

}  // namespace dovavure_test

#endif  // DOVAVURE_TESTS_TREE_GENERATOR_H_
