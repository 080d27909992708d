// karv view's site: what each request to the page's server gets, as a value,
// without sockets. The server (karv_view_server.cc) hands every request over
// and sends back the answer; the tests ask it directly.
//
// Who may read: a request whose Host is not this server (a page of another
// site that reaches 127.0.0.1 through DNS rebinding) gets 403, and so does
// one without the run's token, in the query (?token=) or in the cookie that
// the page's answer sets. Nothing but GET and HEAD; no path of the machine
// is ever opened from a URL: names go through the search path's lookup.
//
//   /                 the page (assets under /assets/)
//   /api/entries      every file the search path serves, as JSON
//   /api/diff         with --diff: the names added, modified and deleted
//   /files/NAME       a file's bytes (ranges, HEAD, ETag)
//   /old/NAME         with --diff: the file as OLD holds it
#ifndef DOVAVURE_PROGRAMS_KARV_KARV_VIEW_SITE_H_
#define DOVAVURE_PROGRAMS_KARV_KARV_VIEW_SITE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "karv/karv_console.h"

namespace karv {
namespace web {

// A file embedded in the program: the page, its script and styles.
struct asset {
  const char* name;  // "index.html", "app.js", ...
  const unsigned char* data;
  std::size_t size;
};
// The page's files, made at build time from src/karv/view/.
const asset* assets(std::size_t* count);

using header_list = std::vector<std::pair<std::string, std::string>>;

// The value of the header `name` (compared without regard to case), or
// null.
const std::string* header_value(const header_list& headers, std::string_view name);

struct request {
  std::string method;  // "GET", "HEAD", ...
  std::string target;  // as sent: the path and the query, percent-encoded
  header_list headers;
};

// The bytes of a file, read as they are sent: each read either fills the
// whole of `count` or fails with the reason (the file changed or could
// not be read).
class body_source {
 public:
  virtual ~body_source() = default;
  virtual bool read(std::uint64_t position, void* buffer, std::size_t count,
                    std::string* error) const = 0;
};

struct response {
  int status = 200;
  header_list headers;
  // The body: `body`, or, when `source` is set, `length` bytes of it from
  // `first` on, read as they are sent (a large file).
  std::string body;
  std::shared_ptr<const body_source> source;
  std::uint64_t first = 0;
  std::uint64_t length = 0;

  const std::string* header(std::string_view name) const { return header_value(headers, name); }
  void set(std::string name, std::string value);
};

// A file's bytes up to this length are read whole, and checked, before the
// answer is given: never a success with torn bytes. Larger ones are read as
// they are sent, each part checked; one that changes breaks the connection
// before its length is sent.
constexpr std::uint64_t kWholeBody = 16u << 20;

// The content type of a file by its name's extension.
std::string content_type(std::string_view name);

// A string of `length` characters of [A-Za-z0-9_-] from the system's
// random source.
std::string random_token(std::size_t length = 32);

class site {
 public:
  site();
  ~site();
  site(const site&) = delete;
  site& operator=(const site&) = delete;

  // Mounts the archives and directories at `paths`, the first serving a
  // name that several hold, and lists them. False, with each problem
  // reported on `io`, when one cannot be mounted.
  bool open(console& io, const std::vector<std::string>& paths);
  // Compares OLD with NEW, as karv diff does; NEW serves names first, then
  // OLD (the names deleted), and /old/ serves OLD alone.
  bool open_diff(console& io, const std::string& old_path, const std::string& new_path);

  // Who may read: the token, and the Host values that name this server
  // (127.0.0.1:PORT, localhost:PORT and [::1]:PORT, and `listen_host`:PORT
  // when it is another).
  void allow(const std::string& token, int port, const std::string& listen_host = "");

  response answer(const request& r) const;

 private:
  struct state;
  std::unique_ptr<state> state_;
};

}  // namespace web
}  // namespace karv

#endif  // DOVAVURE_PROGRAMS_KARV_KARV_VIEW_SITE_H_
