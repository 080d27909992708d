#include "tree_generator.h"

#include <algorithm>
#include <cstring>
#include <set>

namespace dovavure_test {

namespace {

// Characters of code page 1252 beyond ASCII, in UTF-8, small letters and
// caseless signs only, so that no two names differ but for the case of a
// letter beyond ASCII (wine, like Windows, would take them for one).
const char* const kCodePageCharacters[] = {
    "\xC3\xA9" /* é */, "\xC3\xBC" /* ü */, "\xC3\x9F" /* ß */,     "\xC3\xB1" /* ñ */,
    "\xC3\xB8" /* ø */, "\xC3\xA5" /* å */, "\xE2\x82\xAC" /* € */, "\xC5\x93" /* œ */,
    "\xC5\xA1" /* š */, "\xC2\xA3" /* £ */, "\xC2\xB0" /* ° */,     "\xC2\xA7" /* § */,
};

const char kPlain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_+~ .";

// Names that Windows takes for devices, with or without an extension.
bool reserved_on_windows(const std::string& folded) {
  static const char* const kDevices[] = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  const std::string stem = folded.substr(0, folded.find('.'));
  for (const char* device : kDevices) {
    if (stem == device) return true;
  }
  return false;
}

class generator {
 public:
  generator(std::uint32_t seed, const tree_shape& shape) : random_(seed), shape_(shape) {}

  std::vector<std::string> generate(const temp_dir& dir, const std::string& root) {
    remaining_ = shape_.files;
    dir.make_dir(root);
    std::vector<std::string> paths;
    std::vector<std::size_t> archived;  // those with no name beginning with a dot
    fill(dir, root, 0, true, true, &paths, &archived);

    // The sizes that must occur, each on an archived file of its own, taken
    // in random order; the other files get random sizes.
    const std::size_t kRequired[] = {0, 199999, 200000, 200001};
    std::vector<std::size_t> sizes(paths.size(), SIZE_MAX);
    for (std::size_t i = 0; i < archived.size(); ++i) {
      std::swap(archived[i], archived[i + below(archived.size() - i)]);
    }
    for (std::size_t i = 0; i < archived.size() && i < 4; ++i) sizes[archived[i]] = kRequired[i];
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (sizes[i] == SIZE_MAX) {
        const std::size_t kind = below(10);
        sizes[i] = kind == 0 ? 0 : kind < 7 ? below(2000) : kind < 9 ? below(20000) : below(70000);
      }
      std::string bytes(sizes[i], '\0');
      for (char& c : bytes) c = static_cast<char>(random_() & 0xFF);
      dir.write(paths[i], bytes);
    }
    return paths;
  }

 private:
  std::size_t below(std::size_t n) { return random_() % n; }

  std::string name() {
    std::string name;
    const std::size_t length = 1 + below(12);
    for (std::size_t i = 0; i < length; ++i) {
      if (shape_.names != name_bytes::ascii && below(6) == 0) {
        if (shape_.names == name_bytes::raw_high) {
          name += static_cast<char>(0x80 + below(0x80));
        } else {
          const std::size_t count = sizeof kCodePageCharacters / sizeof *kCodePageCharacters;
          name += kCodePageCharacters[below(count)];
        }
      } else {
        name += kPlain[below(sizeof kPlain - 1)];
      }
    }
    // Windows drops a trailing space or dot from a name.
    while (!name.empty() && (name.back() == ' ' || name.back() == '.')) name.pop_back();
    if (name.empty()) name = "_";
    if (below(3) == 0) name += below(2) == 0 ? ".dat" : ".Txt";
    if (below(10) == 0) name.insert(0, 1, '.');
    return name;
  }

  // Fills directory `path` at `depth`. Along the chain that starts at the
  // root, the first entry of each directory is a visible directory down to
  // depth 2 and then a visible file, so that some archived name always has
  // three components.
  void fill(const temp_dir& dir, const std::string& path, int depth, bool archived, bool chain,
            std::vector<std::string>* paths, std::vector<std::size_t>* archived_paths) {
    std::set<std::string> folded;
    const int chain_depth = std::min(2, shape_.max_depth);
    // The root takes entries until the tree has all its files.
    std::size_t count = depth == 0 ? SIZE_MAX : below(7);
    if (chain) count = std::max<std::size_t>(count, 1);
    bool chain_pending = chain;
    for (std::size_t i = 0; i < count && remaining_ > 0; ++i) {
      const bool chained = chain_pending;
      std::string n = name();
      while (chained && n[0] == '.') n.erase(0, 1);
      std::string key = n;
      for (char& ch : key) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 0x20);
      }
      if (n.empty() || reserved_on_windows(key) || !folded.insert(key).second) {
        if (chained && count != SIZE_MAX) ++count;  // the chain takes the next entry
        continue;
      }
      chain_pending = false;
      const bool visible = archived && n[0] != '.';
      const bool directory =
          chained ? depth < chain_depth : depth < shape_.max_depth && below(4) == 0;
      if (directory) {
        dir.make_dir(path + "/" + n);
        fill(dir, path + "/" + n, depth + 1, visible, chained, paths, archived_paths);
      } else {
        if (visible) archived_paths->push_back(paths->size());
        paths->push_back(path + "/" + n);
        --remaining_;
      }
    }
  }

  std::mt19937 random_;
  const tree_shape shape_;
  int remaining_ = 0;
};

}  // namespace

name_bytes platform_name_bytes() {
  return testing_windows_build() ? name_bytes::code_page : name_bytes::raw_high;
}

std::vector<std::string> generate_tree(const temp_dir& dir, const std::string& root,
                                       std::uint32_t seed, const tree_shape& shape) {
  return generator(seed, shape).generate(dir, root);
}

}  // namespace dovavure_test
