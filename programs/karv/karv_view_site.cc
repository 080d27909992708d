/*
 * Answers the local viewer's HTTP requests: the archives and directories named on the command line
 * are mounted into search paths, every file they serve is listed once as JSON, and each request
 * then gets the page's built-in assets, that listing, the diff lists or one file's bytes. Every
 * request passes the Host check, then the token check (query or cookie), then the method check,
 * and only then is its path decoded and dispatched by prefix. Archives are read through handles
 * that the state owns, and each read of an archive's file checks the archive's version again.
 * `open` or `open_diff` must run before `allow`, and until `allow` runs every request is refused.
 */
#include "karv/karv_view_site.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <random>

#include "format/archive_format.h"
#include "karv/karv_diff.h"
#include "platform/archive_input.h"
#include "platform/file_system.h"
#include "read/search_path.h"

namespace karv {
namespace web {

namespace {

// ASCII only: bytes of 0x80 and above pass unchanged, so folding never alters a UTF-8 sequence.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Compares in a time that does not tell how much of `given` was right.
bool same_secret(std::string_view given, std::string_view secret) {
  // Starts at 1 when the lengths differ, so a prefix of the secret never matches; the loop always
  // runs over the secret's length and reads 0 past the end of `given`, so the time does not depend
  // on where `given` first differs.
  unsigned char differ = given.size() == secret.size() ? 0 : 1;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    differ |= static_cast<unsigned char>(secret[i] ^ (i < given.size() ? given[i] : 0));
  }
  // An empty secret never matches, so before `allow` sets a token no request gets through.
  return differ == 0 && !secret.empty();
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// `text` with each %XX decoded (and '+' as a space in a query); false for
// a '%' that two hex digits do not follow.
bool percent_decoded(std::string_view text, bool query, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits are bounds-checked, so a trailing "%4" fails. For "%2F", high is 2 and low is
      // 15, giving 47, '/'.
      const int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
      const int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
      if (high < 0 || low < 0) return false;
      out->push_back(static_cast<char>(high * 16 + low));
      // Together with the loop's ++i, this skips both digits.
      i += 2;
    } else if (query && text[i] == '+') {
      out->push_back(' ');
    } else {
      out->push_back(text[i]);
    }
  }
  return true;
}

// The value of `key` in the query string, decoded; false when it is absent.
bool query_value(std::string_view query, std::string_view key, std::string* value) {
  // The key is compared undecoded, and the first pair with that key wins. "token" with no '='
  // counts as present with an empty value.
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == key) {
      // A malformed escape returns false, so `answer` treats the token as absent and falls back to
      // the cookie.
      return percent_decoded(equals == std::string_view::npos ? "" : pair.substr(equals + 1), true,
                             value);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// The value of the cookie `key`, or "".
std::string cookie_value(const std::string* cookies, const std::string& key) {
  // With no Cookie header, the answer is "".
  if (cookies == nullptr) return std::string();
  std::string_view rest(*cookies);
  while (!rest.empty()) {
    const std::size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const std::size_t equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == key) {
      return std::string(pair.substr(equals + 1));
    }
    if (semi == std::string_view::npos) break;
    rest.remove_prefix(semi + 1);
  }
  return std::string();
}

// The length of the well-formed UTF-8 character at `i` (1 for ASCII), or
// 0 for a byte that starts none.
std::size_t utf8_char(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  std::uint32_t code = 0;
  // Lead bytes 0xC0 and 0xC1 (which could only start overlong forms) and 0xF5 and above reach the
  // final branch and are rejected.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 1;
    code = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 2;
    code = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 3;
    code = c & 0x07;
  } else {
    return 0;
  }
  // The n continuation bytes sit at i+1 to i+n, so i+n must be below the size.
  if (i + n >= s.size()) return 0;
  for (std::size_t k = 1; k <= n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    code = (code << 6) | (d & 0x3f);
  }
  // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values above 0x10FFFF and UTF-16
  // surrogates.
  if ((n == 2 && code < 0x800) || (n == 3 && (code < 0x10000 || code > 0x10ffff)) ||
      (code >= 0xd800 && code <= 0xdfff)) {
    return 0;
  }
  // The whole sequence's length: lead byte plus continuations.
  return n + 1;
}

// A name as JSON holds it: UTF-8 as it is (JSON escapes its controls),
// each byte of a name that is not UTF-8 that starts no character as \xNN,
// as the console shows such bytes.
std::string json_name(std::string_view name) {
  // For example, the bytes 'a', 0xFF, 'b' become the text a\xFFb, while a well-formed "é" is
  // copied unchanged.
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t n = utf8_char(name, i);
    if (n > 0) {
      out.append(name.substr(i, n));
      i += n;
    } else {
      char escaped[8];
      // Two uppercase hex digits. Eight bytes hold the four characters and the terminator.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(name[i]));
      out += escaped;
      ++i;
    }
  }
  return out;
}

// A file of `size` bytes: the bytes that a Range header asks for.
enum class range_kind { whole, part, unsatisfiable };

// Anything it cannot use falls back to the whole file. For size 1000: "bytes=-200" gives 800..999,
// "bytes=500-" gives 500..999, "bytes=900-2000" gives 900..999, "bytes=1000-" is unsatisfiable,
// and "bytes=5-3" is the whole file.
range_kind parse_range(const std::string* header, std::uint64_t size, std::uint64_t* first,
                       std::uint64_t* last) {
  *first = 0;
  *last = size == 0 ? 0 : size - 1;
  if (header == nullptr) return range_kind::whole;
  std::string_view v(*header);
  // The unit name is matched without regard to case.
  if (v.size() < 6 || !same_folded(v.substr(0, 6), "bytes=")) return range_kind::whole;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  // Several ranges are answered with the whole file.
  if (v.find(',') != std::string_view::npos) return range_kind::whole;
  const std::size_t dash = v.find('-');
  // A header with no dash is ignored, not refused.
  if (dash == std::string_view::npos) return range_kind::whole;
  const auto number = [](std::string_view digits, std::uint64_t* value) {
    // At most 19 digits keeps the value below 10^19, under 2^64, so the sum cannot overflow.
    if (digits.empty() || digits.size() > 19) return false;
    *value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return false;
      *value = *value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string_view a = v.substr(0, dash);
  const std::string_view b = v.substr(dash + 1);
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  if (a.empty()) {
    // The last `to` bytes.
    if (!number(b, &to)) return range_kind::whole;
    // A suffix of zero bytes, or any suffix of an empty file, cannot be met.
    if (to == 0 || size == 0) return range_kind::unsatisfiable;
    *first = to >= size ? 0 : size - to;
    *last = size - 1;
    return range_kind::part;
  }
  if (!number(a, &from)) return range_kind::whole;
  if (b.empty()) {
    // An open end means "to the last byte" and is clamped just below.
    to = UINT64_MAX;
  } else if (!number(b, &to) || to < from) {
    return range_kind::whole;
  }
  // Covers every start on an empty file as well.
  if (from >= size) return range_kind::unsatisfiable;
  *first = from;
  *last = std::min(to, size - 1);
  return range_kind::part;
}

// An archive that the server reads through a handle of its own, so that
// it can tell when the file is changed under it.
struct archive_source {
  std::string path;
  // -1 means not opened. The destructor closes only an opened handle.
  dovavure::archive_file handle = -1;
  std::int64_t length = 0;
  // Taken when the archive is opened, and compared by `unchanged` on each check.
  dovavure::file_version version;
  core::reader table;  // for the entries' offsets and hashes

  ~archive_source() {
    if (handle != -1) dovavure::close_archive_file(handle);
  }

  // False, with the reason, when the file is no longer what was opened.
  bool unchanged(std::string* error) const {
    // Queries the version of the open handle, not of the path, each time it is called.
    dovavure::file_version now;
    dovavure::system_error reason;
    if (!dovavure::system_file_system().version_of(handle, &now, &reason)) {
      *error = path + ": " + reason.text;
      return false;
    }
    if (now != version) {
      *error = path + ": the archive changed after karv view opened it";
      return false;
    }
    return true;
  }

  // The stream's read callback. `user` is this source. It returns 0 on success and -1 on failure;
  // the error text is dropped.
  static int read_at(void* user, std::uint64_t offset, void* buffer, std::size_t count,
                     std::size_t* got) {
    const auto* self = static_cast<const archive_source*>(user);
    std::string error;
    return dovavure::read_archive_file(self->handle, static_cast<std::int64_t>(offset), buffer,
                                       count, got, &error)
               ? 0
               : -1;
  }
};

// The bytes of one opened file.
class file_source : public body_source {
 public:
  // `archive` is not owned: it points into the site state's `archives`, which must outlive this
  // source. It is null for a file from a directory.
  file_source(core::file file, const archive_source* archive)
      : file_(std::move(file)), archive_(archive) {}

  bool read(std::uint64_t position, void* buffer, std::size_t count,
            std::string* error) const override {
    std::size_t got = 0;
    if (!file_.read(position, buffer, count, &got, error)) return false;
    // A short read fails: the answer's length has already been fixed from the file's size.
    if (got != count) {
      *error = file_.name() + ": it ended before its length";
      return false;
    }
    // Checked after the read, so bytes read while the archive was being changed are refused.
    return archive_ == nullptr || archive_->unchanged(error);
  }

 private:
  core::file file_;
  const archive_source* archive_;
};

// The only policy that lets scripts run, limited to the page's own assets. Every other answer
// carries "sandbox".
const char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; "
    "media-src 'self'; connect-src 'self'; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Sixteen lowercase hex digits, zero-padded.
std::string hex64(std::uint64_t v) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
  return text;
}

// 64-bit FNV-1a with its standard offset basis and prime. Passing the previous result as `h`
// chains several strings into one hash.
std::uint64_t fnv(std::string_view bytes, std::uint64_t h = 1469598103934665603ull) {
  for (char c : bytes) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

// The first header whose name matches without regard to case, or null when there is none.
const std::string* header_value(const header_list& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_folded(h.first, name)) return &h.second;
  }
  return nullptr;
}

// Replaces the first header with the same folded name in place, else appends, so `set` alone never
// repeats a name.
void response::set(std::string name, std::string value) {
  for (auto& h : headers) {
    if (same_folded(h.first, name)) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string content_type(std::string_view name) {
  static const std::map<std::string, const char*> kTypes = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"bmp", "image/bmp"},
      {"ico", "image/x-icon"},
      {"svg", "image/svg+xml"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"mp3", "audio/mpeg"},
      {"flac", "audio/flac"},
      {"json", "application/json"},
      {"xml", "application/xml"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"txt", "text/plain; charset=utf-8"},
      {"md", "text/plain; charset=utf-8"},
      {"ini", "text/plain; charset=utf-8"},
      {"cfg", "text/plain; charset=utf-8"},
      {"log", "text/plain; charset=utf-8"},
      {"csv", "text/plain; charset=utf-8"},
      {"lua", "text/plain; charset=utf-8"},
      {"js", "text/plain; charset=utf-8"},
      {"css", "text/plain; charset=utf-8"},
      {"glsl", "text/plain; charset=utf-8"},
      {"hlsl", "text/plain; charset=utf-8"},
      {"shader", "text/plain; charset=utf-8"},
      {"yaml", "text/plain; charset=utf-8"},
      {"yml", "text/plain; charset=utf-8"},
      {"toml", "text/plain; charset=utf-8"},
  };
  // Only the last path part counts, after either '/' or '\'.
  const std::size_t cut = name.find_last_of("\\/");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  const std::size_t dot = last.rfind('.');
  // dot > 0 excludes names like ".cfg", which get the generic type, as do names with no dot.
  if (dot != std::string_view::npos && dot > 0) {
    std::string ext(last.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), lower);
    const auto found = kTypes.find(ext);
    if (found != kTypes.end()) return found->second;
  }
  return "application/octet-stream";
}

// Each 32-bit draw yields five characters of six bits each; the top two bits go unused. With 64
// letters, bits & 63 picks each one equally often. Length 8 takes two draws: five characters, then
// three.
std::string random_token(std::size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  std::random_device source;  // the system's random source (getrandom, rand_s)
  std::string token;
  while (token.size() < length) {
    std::uint32_t bits = source();
    for (int k = 0; k < 5 && token.size() < length; ++k, bits >>= 6) {
      token.push_back(kAlphabet[bits & 63]);
    }
  }
  return token;
}

struct site::state {
  // Owned here, so each handle stays open for as long as the site answers.
  std::vector<std::unique_ptr<archive_source>> archives;
  // With --diff, NEW mounted first and OLD after it, so a deleted file is still found here.
  core::search_path files;  // what /files serves
  core::search_path old;    // with --diff: OLD alone
  bool diff = false;
  std::string entries_json;
  std::string diff_json;
  std::string token;
  // Replaced by `allow` with a name that carries the port.
  std::string cookie_name = "karv_token";
  // Empty until `allow`, so until then the Host check refuses every request.
  std::vector<std::string> hosts;
  std::string run;  // tells this run's ETags from another's

  // Matches by the path given to `mount`, which is also the name the archive is mounted under.
  const archive_source* archive_named(const std::string& mount) const {
    for (const auto& a : archives) {
      if (a->path == mount) return a.get();
    }
    return nullptr;
  }

  // Mounts `path`, an archive or a directory, at the end of `into`.
  bool mount(console& io, const std::string& path, core::search_path* into) {
    dovavure::archive_target target;
    std::string error;
    dovavure::system_error located;
    // A path that cannot be located is taken as an archive, so `open_archive_file` reports why it
    // fails.
    const bool directory =
        dovavure::utf8_path_file_system().locate_archive(path, &target, &located) &&
        target.exists && target.info.kind == dovavure::node_kind::directory;
    std::vector<std::string> problems;
    if (directory) {
      if (into->mount_directory(path, core::mount_at::last, &error, &problems)) return true;
    } else {
      auto source = std::make_unique<archive_source>();
      source->path = path;
      if (!dovavure::open_archive_file(path, &source->handle, &source->length, &error)) {
        io.complain("cannot open %s: %s", path.c_str(), error.c_str());
        return false;
      }
      dovavure::system_error why;
      if (!dovavure::system_file_system().version_of(source->handle, &source->version, &why)) {
        io.complain("cannot open %s: %s", path.c_str(), why.text.c_str());
        return false;
      }
      // The stream reads through this source's handle; the pointer stays valid after the
      // unique_ptr is moved into `archives`.
      karv_io stream{source.get(), &archive_source::read_at,
                     static_cast<std::uint64_t>(source->length), nullptr};
      auto shared = std::make_shared<const core::io_stream>(stream);
      // The search path and the entry table share one stream. The source is kept only when both
      // succeed.
      if (into->mount_io(shared, path, core::mount_at::last, &error, &problems) &&
          source->table.open_io(shared, path, &error)) {
        archives.push_back(std::move(source));
        return true;
      }
      if (problems.empty()) problems.push_back(error);
      for (std::string& p : problems) {
        // "stream:" is the library's name for the stream; it becomes the path, keeping the colon.
        // "stream: bad header" becomes "PATH: bad header".
        if (p.compare(0, 7, "stream:") == 0) p = path + p.substr(6);
      }
    }
    // When the mount reported nothing itemized, its error text is shown instead.
    if (problems.empty()) problems.push_back(error);
    for (const std::string& p : problems) io.complain("%s", p.c_str());
    return false;
  }

  // Every file that `files` serves, in the order of the names.
  bool list(console& io) {
    struct listed {
      std::string folded;
      nlohmann::json entry;
    };
    std::vector<listed> found_files;
    nlohmann::json problems = nlohmann::json::array();
    // A stack of directories still to list, starting from the root "".
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
      const std::string directory = pending.back();
      pending.pop_back();
      std::vector<core::listed_name> names;
      std::string error;
      // A directory that cannot be listed goes into "problems", and the listing goes on.
      if (!files.list(directory, &names, &error)) {
        problems.push_back(json_name(error));
        continue;
      }
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        // Names inside the search path are joined with '\'.
        const std::string full = directory.empty() ? it->name : directory + '\\' + it->name;
        if (it->is_directory) {
          pending.push_back(full);
          continue;
        }
        core::listed_name found;
        // `lookup` gives the name in its stored spelling; `full` stands in when it fails.
        const std::string stored = files.lookup(full, &found) ? found.name : full;
        std::uint64_t offset = 0;
        // The name's hash and offset 0 unless the archive's own table has the entry; files from
        // directories keep these.
        std::uint32_t hash = dovavure::name_hash(stored.c_str());
        if (const archive_source* a = archive_named(it->mount)) {
          const std::size_t index = a->table.find(stored);
          if (index != core::reader::npos) {
            offset = a->table.entry_at(index).offset;
            hash = a->table.entry_at(index).hash;
          }
        }
        found_files.push_back({dovavure::folded_name(stored),
                               {{"name", json_name(stored)},
                                {"size", it->size},
                                {"hash", hash},
                                {"offset", offset},
                                {"mount", json_name(it->mount)}}});
      }
    }
    // By folded name, as karv diff sorts names (and the page lists them
    // first).
    std::sort(found_files.begin(), found_files.end(),
              [](const listed& a, const listed& b) { return a.folded < b.folded; });
    // The page's listing: entries in folded-name order, the mounts in search order, and any
    // problems.
    nlohmann::json entries = nlohmann::json::array();
    for (listed& f : found_files) entries.push_back(std::move(f.entry));
    nlohmann::json mounts = nlohmann::json::array();
    for (const std::string& m : files.mounts()) mounts.push_back(json_name(m));
    nlohmann::json all = {{"entries", std::move(entries)},
                          {"mounts", std::move(mounts)},
                          {"problems", std::move(problems)}};
    // `dump` throws on a string that is not UTF-8; names pass through `json_name`, and the error
    // is still caught.
    try {
      entries_json = all.dump();
    } catch (const nlohmann::json::exception& e) {
      io.complain("cannot list the files: %s", e.what());
      return false;
    }
    return true;
  }
};

// The run token is drawn once per site and goes into every ETag.
site::site() : state_(std::make_unique<state>()) { state_->run = random_token(8); }
site::~site() = default;

// Paths are mounted in the order given, which is the search order. The first failure stops the
// open.
bool site::open(console& io, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    if (!state_->mount(io, p, &state_->files)) return false;
  }
  return state_->list(io);
}

bool site::open_diff(console& io, const std::string& old_path, const std::string& new_path) {
  tree_changes changes;
  // The change lists come from comparing the two trees before either is mounted here.
  if (!compare_trees(io, old_path, new_path, &changes)) return false;
  state_->diff = true;
  if (!state_->mount(io, new_path, &state_->files) ||
      !state_->mount(io, old_path, &state_->files) || !state_->mount(io, old_path, &state_->old)) {
    return false;
  }
  const auto names = [](const std::vector<std::string>& list) {
    nlohmann::json out = nlohmann::json::array();
    for (const std::string& n : list) out.push_back(json_name(n));
    return out;
  };
  state_->diff_json = nlohmann::json{{"added", names(changes.added)},
                                     {"modified", names(changes.modified)},
                                     {"deleted", names(changes.deleted)}}
                          .dump();
  return state_->list(io);
}

void site::allow(const std::string& token, int port, const std::string& listen_host) {
  state_->token = token;
  const std::string p = ":" + std::to_string(port);
  state_->cookie_name = "karv_token_" + std::to_string(port);
  state_->hosts = {"127.0.0.1" + p, "localhost" + p, "[::1]" + p};
  if (!listen_host.empty()) {
    // An IPv6 address is bracketed as it appears in a Host header, unless it already is.
    const bool v6 = listen_host.find(':') != std::string::npos && listen_host.front() != '[';
    state_->hosts.push_back((v6 ? "[" + listen_host + "]" : listen_host) + p);
  }
}

response site::answer(const request& r) const {
  response out;
  out.set("X-Content-Type-Options", "nosniff");
  out.set("Referrer-Policy", "no-referrer");
  // Clears any stream and replaces the body and type. Headers set before, such as Allow, stay.
  const auto fail = [&out](int status, const std::string& text) {
    out.status = status;
    out.body = text + "\n";
    out.source.reset();
    out.set("Content-Type", "text/plain; charset=utf-8");
    out.set("Content-Security-Policy", "sandbox");
    out.set("Cache-Control", "no-store");
    return out;
  };

  // A page of another site that reaches this server under its own name
  // (DNS rebinding) sends that name as the Host.
  const std::string* host = header_value(r.headers, "Host");
  bool host_ok = false;
  if (host != nullptr) {
    // A missing Host header is refused too.
    for (const std::string& h : state_->hosts) host_ok = host_ok || same_folded(*host, h);
  }
  if (!host_ok) return fail(403, "forbidden: this server answers to 127.0.0.1 only");

  const std::size_t question = r.target.find('?');
  const std::string_view raw_path = std::string_view(r.target).substr(0, question);
  const std::string_view query = question == std::string::npos
                                     ? std::string_view()
                                     : std::string_view(r.target).substr(question + 1);
  std::string given;
  // A token key in the query decides alone: when it is present, even if wrong, the cookie is not
  // consulted.
  const bool by_query = query_value(query, "token", &given);
  if (!by_query) given = cookie_value(header_value(r.headers, "Cookie"), state_->cookie_name);
  if (!same_secret(given, state_->token))
    return fail(403, "forbidden: the token is missing or wrong");

  // Checked only after the token, so an unauthorized caller learns nothing about which methods
  // exist.
  if (r.method != "GET" && r.method != "HEAD") {
    out.set("Allow", "GET, HEAD");
    return fail(405, "method not allowed: this server only reads");
  }
  std::string path;
  // Decoded only after the split at '?', so an encoded "%3F" stays part of the path.
  if (!percent_decoded(raw_path, false, &path)) return fail(400, "bad request: a malformed escape");

  if (path == "/" || path == "/index.html" || path.compare(0, 8, "/assets/") == 0) {
    // An asset's name must match exactly, with no further decoding or folding.
    const std::string name = path.compare(0, 8, "/assets/") == 0 ? path.substr(8) : "index.html";
    std::size_t count = 0;
    const asset* all = assets(&count);
    for (std::size_t i = 0; i < count; ++i) {
      if (name != all[i].name) continue;
      out.body.assign(reinterpret_cast<const char*>(all[i].data), all[i].size);
      const std::size_t dot = name.rfind('.');
      const std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
      out.set("Content-Type", ext == "html"  ? "text/html; charset=utf-8"
                              : ext == "js"  ? "text/javascript; charset=utf-8"
                              : ext == "css" ? "text/css; charset=utf-8"
                                             : "application/octet-stream");
      out.set("Content-Security-Policy", kPagePolicy);
      out.set("Cache-Control", "no-store");
      // The cookie is set only when the token came in the query, so the address printed at start
      // sets it on the first visit. HttpOnly keeps it from the page's scripts.
      if (by_query) {
        out.set("Set-Cookie",
                state_->cookie_name + "=" + state_->token + "; Path=/; HttpOnly; SameSite=Strict");
      }
      return out;
    }
    return fail(404, "not found");
  }
  // /api/diff exists only with --diff; otherwise it falls through to 404.
  if (path == "/api/entries" || (path == "/api/diff" && state_->diff)) {
    out.body = path == "/api/entries" ? state_->entries_json : state_->diff_json;
    out.set("Content-Type", "application/json");
    out.set("Content-Security-Policy", "sandbox");
    out.set("Cache-Control", "no-store");
    return out;
  }

  // /old/ likewise exists only with --diff.
  const bool old_side = state_->diff && path.compare(0, 5, "/old/") == 0;
  if (path.compare(0, 7, "/files/") != 0 && !old_side) return fail(404, "not found");
  const std::string name = path.substr(old_side ? 5 : 7);
  const core::search_path& from = old_side ? state_->old : state_->files;
  core::failure why;
  core::file file;
  core::listed_name found;
  // Looked up before opening, so an empty name or a directory gets 404.
  if (name.empty() || !from.lookup(name, &found) || found.is_directory) {
    return fail(404, "not found: " + name);
  }
  if (!from.open(name, &file, &why)) {
    if (why.code == KARV_ERR_NOT_FOUND) return fail(404, "not found: " + name);
    return fail(500, why.message);
  }
  const archive_source* archive = state_->archive_named(file.mount());
  std::string error;
  // Checked before any header is set, so a changed archive gets 500, not a stale tag.
  if (archive != nullptr && !archive->unchanged(&error)) return fail(500, error);

  const std::uint64_t size = file.size();
  std::uint64_t offset = 0;
  if (archive != nullptr) {
    const std::size_t index = archive->table.find(file.name());
    if (index != core::reader::npos) offset = archive->table.entry_at(index).offset;
  }
  // The tag covers the mount, name, size, offset, this run and the archive's version. A new run or
  // a rewritten archive gives new tags, so a cached copy is not taken as current.
  std::uint64_t tag = fnv(file.mount());
  tag = fnv(file.name(), tag);
  tag = fnv(std::to_string(size) + "/" + std::to_string(offset) + "/" + state_->run, tag);
  if (archive != nullptr) {
    tag = fnv(std::to_string(archive->version.size) + "/" +
                  std::to_string(archive->version.modified) + "/" +
                  std::to_string(archive->version.changed),
              tag);
  }
  const std::string etag = "\"" + hex64(tag) + "\"";
  out.set("Content-Type", content_type(file.name()));
  out.set("Content-Security-Policy", "sandbox");
  out.set("Cache-Control", "no-cache");
  out.set("Accept-Ranges", "bytes");
  out.set("ETag", etag);

  const std::string* none_match = header_value(r.headers, "If-None-Match");
  // Compared to the whole header: a list of several tags matches only "*" or this exact tag. The
  // 304 keeps the headers but has no body.
  if (none_match != nullptr && (*none_match == etag || *none_match == "*")) {
    out.status = 304;
    return out;
  }
  const std::string* range = header_value(r.headers, "Range");
  const std::string* if_range = header_value(r.headers, "If-Range");
  // A validator that does not match this tag means the whole file is sent.
  if (if_range != nullptr && *if_range != etag) range = nullptr;  // changed since: all of it
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  const range_kind kind = parse_range(range, size, &first, &last);
  if (kind == range_kind::unsatisfiable) {
    // The returned copy is unused: `fail` has already changed `out`, and Content-Range is added to
    // it.
    fail(416, "range not satisfiable");
    out.set("Content-Range", "bytes */" + std::to_string(size));
    return out;
  }
  // For 800..999, length is 200. An empty file gives 0.
  const std::uint64_t length = size == 0 ? 0 : last - first + 1;
  if (kind == range_kind::part) {
    out.status = 206;
    out.set("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                 std::to_string(size));
  }
  auto source = std::make_shared<file_source>(std::move(file), archive);
  // HEAD and large answers are streamed from the source; the server reads the bytes only as it
  // sends them.
  if (r.method == "HEAD" || length > kWholeBody) {
    out.source = std::move(source);
    out.first = first;
    out.length = length;
    return out;
  }
  // Read whole and checked before any of it is answered.
  out.body.resize(static_cast<std::size_t>(length));
  if (length > 0 && !source->read(first, &out.body[0], out.body.size(), &error)) {
    // These headers would describe bytes that cannot be sent, so they are removed before the 500.
    out.headers.erase(std::remove_if(out.headers.begin(), out.headers.end(),
                                     [](const auto& h) {
                                       return same_folded(h.first, "ETag") ||
                                              same_folded(h.first, "Content-Range");
                                     }),
                      out.headers.end());
    return fail(500, error);
  }
  return out;
}

}  // namespace web
}  // namespace karv
