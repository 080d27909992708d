// karv view's site, asked directly: who may read, the listing and the
// comparison as JSON, a file's bytes with ranges and validators, and an
// archive changed under the server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "in_process.h"
#include "karv/karv_view_site.h"
#include "platform/file_system.h"
#include "scratch.h"

namespace dovavure_test {

namespace {

namespace fs = std::filesystem;
using karv::web::request;
using karv::web::response;

const int kPort = 4711;
const std::string kToken = "abcdefghijklmnopQRSTUVWXYZ012345";
const std::string kHost = "127.0.0.1:4711";

// Writes the archive of the tree `files` (name, bytes) at `archive`.
void pack(const scratch& dir, const std::string& tree,
          const std::vector<std::pair<std::string, std::string>>& files,
          const std::string& archive) {
  for (const auto& f : files) dir.write(tree + "/" + f.first, f.second);
  const captured_run run =
      run_in_process(dovavure::system_file_system(), dir / archive, dir / tree);
  ASSERT_EQ(run.status, 0) << run.err;
}

// A site over `paths`, answering the test's token on kPort.
struct served_site {
  karv::web::site site;
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  bool opened = false;
  std::string messages;

  explicit served_site(const std::vector<std::string>& paths, bool diff = false) {
    karv::console io(out, err);
    opened = diff ? site.open_diff(io, paths.at(0), paths.at(1)) : site.open(io, paths);
    site.allow(kToken, kPort);
    contents(out);
    messages = contents(err);
  }

  response get(const std::string& target, karv::web::header_list headers = {},
               const std::string& method = "GET") const {
    request r;
    r.method = method;
    r.target = target;
    if (karv::web::header_value(headers, "Host") == nullptr) headers.emplace_back("Host", kHost);
    r.headers = std::move(headers);
    return site.answer(r);
  }
  // With the token in the query.
  response file(const std::string& name, karv::web::header_list headers = {},
                const std::string& method = "GET") const {
    return get("/files/" + name + "?token=" + kToken, std::move(headers), method);
  }
};

std::string header(const response& r, const std::string& name) {
  const std::string* v = r.header(name);
  return v != nullptr ? *v : "(none)";
}

class ViewSite : public ::testing::Test {
 protected:
  void SetUp() override {
    pack(dir, "base",
         {{"a.txt", "hello\n"},
          {"Maps/Level1.dat", std::string(1000, 'x') + "end"},
          {"img/logo.png", "\x89PNG\r\n\x1a\nfake"},
          {"shared.txt", "from base"}},
         "base.karv");
    dir.write("loose/shared.txt", "from the directory");
    dir.write("loose/extra.json", "{}");
  }
  scratch dir{"view"};
};

TEST_F(ViewSite, RefusesRequestsWithoutTheTokenOrFromAnotherHost) {
  served_site s({dir / "base.karv"});
  ASSERT_TRUE(s.opened) << s.messages;
  const std::string q = "?token=" + kToken;
  const std::string cookie = "karv_token_4711=" + kToken;
  struct {
    std::string method, target;
    karv::web::header_list headers;
    int status;
  } cases[] = {
      {"GET", "/" + q, {}, 200},
      {"GET", "/api/entries" + q, {}, 200},
      {"GET", "/api/entries", {}, 403},
      {"GET", "/api/entries?token=", {}, 403},
      {"GET", "/api/entries?token=" + kToken.substr(1), {}, 403},
      {"GET", "/api/entries?token=" + kToken + "x", {}, 403},
      {"GET", "/files/a.txt", {}, 403},
      {"GET", "/files/a.txt", {{"Cookie", "x=1; " + cookie}}, 200},
      // A cookie of another server on this machine is no token here.
      {"GET", "/files/a.txt", {{"Cookie", "karv_token_4712=" + kToken}}, 403},
      {"GET", "/files/a.txt", {{"Cookie", "karv_token_4711=wrong"}}, 403},
      // DNS rebinding: the right token, the wrong name.
      {"GET", "/files/a.txt" + q, {{"Host", "evil.example:4711"}}, 403},
      {"GET", "/files/a.txt" + q, {{"Host", "127.0.0.1:4712"}}, 403},
      {"GET", "/files/a.txt" + q, {{"Host", "127.0.0.1"}}, 403},
      {"GET", "/files/a.txt" + q, {{"Host", "127.0.0.1.evil.example:4711"}}, 403},
      {"GET", "/files/a.txt" + q, {{"Host", "LOCALHOST:4711"}}, 200},
      {"GET", "/files/a.txt" + q, {{"Host", "[::1]:4711"}}, 200},
      {"POST", "/files/a.txt" + q, {}, 405},
      {"DELETE", "/api/entries" + q, {}, 405},
      {"GET", "/nothing" + q, {}, 404},
      {"GET", "/api/diff" + q, {}, 404},  // not comparing
      {"GET", "/old/a.txt" + q, {}, 404},
      {"GET", "/files/a%2.txt" + q, {}, 400},
      {"GET", "/assets/app.js" + q, {}, 200},
      {"GET", "/assets/../../etc/passwd" + q, {}, 404},
  };
  for (const auto& c : cases) {
    const response r = s.get(c.target, c.headers, c.method);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.target;
    if (r.status == 403) {
      EXPECT_EQ(r.body.find("hello"), std::string::npos);
      EXPECT_EQ(r.source, nullptr);
    }
  }
  // A request without a Host at all.
  request bare;
  bare.method = "GET";
  bare.target = "/api/entries" + q;
  EXPECT_EQ(s.site.answer(bare).status, 403);

  // The page, reached with the token, sets the cookie that its requests
  // carry; the page's policy lets no script but its own run.
  const response page = s.get("/" + q);
  EXPECT_EQ(header(page, "Set-Cookie"), cookie + "; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_NE(header(page, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  EXPECT_EQ(header(s.get("/", {{"Cookie", cookie}}), "Set-Cookie"), "(none)");
}

TEST_F(ViewSite, ListsEveryFileOfTheSearchPathWithTheMountThatServesIt) {
  served_site s({dir / "loose", dir / "base.karv"});
  ASSERT_TRUE(s.opened) << s.messages;
  const response r = s.get("/api/entries?token=" + kToken);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(header(r, "Content-Type"), "application/json");
  const auto json = nlohmann::json::parse(r.body);
  EXPECT_EQ(json["mounts"], nlohmann::json::array({dir / "loose", dir / "base.karv"}));
  EXPECT_EQ(json["problems"], nlohmann::json::array());

  // The archive's own table: what each entry says of its file.
  karv::core::reader archive;
  ASSERT_TRUE(archive.open_file(dir / "base.karv", nullptr));
  std::set<std::string> names;
  for (const auto& e : json["entries"]) {
    ASSERT_TRUE(e["size"].is_number_integer() && e["hash"].is_number_integer() &&
                e["offset"].is_number_integer())
        << e.dump();
    const std::string name = e["name"];
    names.insert(name);
    if (e["mount"] == dir / "base.karv") {
      const auto entry = archive.entry_at(archive.find(name));
      EXPECT_EQ(e["name"], std::string(entry.name));
      EXPECT_EQ(e["size"], entry.size) << name;
      EXPECT_EQ(e["hash"], entry.hash) << name;
      EXPECT_EQ(e["offset"], entry.offset) << name;
    } else {
      EXPECT_EQ(e["mount"], dir / "loose") << name;
    }
  }
  // Stored names, with backslashes; the first mount serves shared.txt.
  EXPECT_EQ(names, (std::set<std::string>{"Maps\\Level1.dat", "a.txt", "extra.json",
                                          "img\\logo.png", "shared.txt"}));
  for (const auto& e : json["entries"]) {
    if (e["name"] == "shared.txt") {
      EXPECT_EQ(e["mount"], dir / "loose");
    }
  }
  EXPECT_EQ(s.file("shared.txt").body, "from the directory");
  EXPECT_EQ(s.file("a.txt").body, "hello\n");
}

TEST_F(ViewSite, ServesFilesWithRangesValidatorsAndTypes) {
  served_site s({dir / "base.karv"});
  ASSERT_TRUE(s.opened) << s.messages;
  const std::string level = std::string(1000, 'x') + "end";  // 1003 bytes
  struct {
    std::string name;
    const char* range;
    int status;
    std::string body, content_range;
  } cases[] = {
      {"Maps/Level1.dat", nullptr, 200, level, "(none)"},
      // Looked up as the archive finds names: folded, either separator.
      {"maps%5CLEVEL1.DAT", nullptr, 200, level, "(none)"},
      {"Maps/Level1.dat", "bytes=1000-1002", 206, "end", "bytes 1000-1002/1003"},
      {"Maps/Level1.dat", "bytes=1001-", 206, "nd", "bytes 1001-1002/1003"},
      {"Maps/Level1.dat", "bytes=-2", 206, "nd", "bytes 1001-1002/1003"},
      {"Maps/Level1.dat", "bytes=-5000", 206, level, "bytes 0-1002/1003"},
      {"Maps/Level1.dat", "bytes=1002-99999", 206, "d", "bytes 1002-1002/1003"},
      {"Maps/Level1.dat", "bytes=0-0", 206, "x", "bytes 0-0/1003"},
      {"Maps/Level1.dat", "bytes=1003-", 416, "", "bytes */1003"},
      {"Maps/Level1.dat", "bytes=-0", 416, "", "bytes */1003"},
      // Several ranges, or one that is not understood: the whole file.
      {"Maps/Level1.dat", "bytes=0-1,5-6", 200, level, "(none)"},
      {"Maps/Level1.dat", "bytes=5-1", 200, level, "(none)"},
      {"Maps/Level1.dat", "lines=1-2", 200, level, "(none)"},
      {"Maps/Level1.dat", "bytes=99999999999999999999-", 200, level, "(none)"},
      {"missing.txt", nullptr, 404, "", "(none)"},
      {"Maps", nullptr, 404, "", "(none)"},
      {"", nullptr, 404, "", "(none)"},
  };
  for (const auto& c : cases) {
    karv::web::header_list headers;
    if (c.range != nullptr) headers.emplace_back("Range", c.range);
    const response r = s.file(c.name, headers);
    const std::string what = c.name + " " + (c.range != nullptr ? c.range : "");
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(header(r, "Content-Range"), c.content_range) << what;
    EXPECT_EQ(header(r, "Content-Security-Policy"), "sandbox") << what;
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << what;
    if (c.status < 300) {
      EXPECT_EQ(r.body, c.body) << what;
      EXPECT_EQ(r.source, nullptr) << what;
    }
  }

  // HEAD: the length and the headers, without reading the file.
  const response head = s.file("Maps/Level1.dat", {{"Range", "bytes=10-19"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.length, 10u);
  EXPECT_EQ(head.first, 10u);
  ASSERT_NE(head.source, nullptr);
  std::string bytes(10, '\0');
  std::string error;
  ASSERT_TRUE(head.source->read(head.first, &bytes[0], bytes.size(), &error)) << error;
  EXPECT_EQ(bytes, std::string(10, 'x'));

  // Validators: the ETag asked for again is a 304; a range with an If-Range
  // that no longer holds is the whole file.
  const response whole = s.file("a.txt");
  const std::string etag = header(whole, "ETag");
  ASSERT_NE(etag, "(none)");
  EXPECT_NE(etag, header(s.file("Maps/Level1.dat"), "ETag"));
  EXPECT_EQ(s.file("A.TXT").status, 200);
  EXPECT_EQ(header(s.file("A.TXT"), "ETag"), etag);
  EXPECT_EQ(s.file("a.txt", {{"If-None-Match", etag}}).status, 304);
  EXPECT_EQ(s.file("a.txt", {{"If-None-Match", "\"other\""}}).status, 200);
  const response same = s.file("a.txt", {{"Range", "bytes=0-1"}, {"If-Range", etag}});
  EXPECT_EQ(same.status, 206);
  EXPECT_EQ(same.body, "he");
  const response stale = s.file("a.txt", {{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "hello\n");

  EXPECT_EQ(header(whole, "Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(header(s.file("img/logo.png"), "Content-Type"), "image/png");
}

TEST(ViewContentType, FollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.png", "image/png"},
      {"dir\\B.PNG", "image/png"},
      {"x.jpeg", "image/jpeg"},
      {"readme.txt", "text/plain; charset=utf-8"},
      {"sound.wav", "audio/wav"},
      {"data.json", "application/json"},
      {"page.html", "text/html; charset=utf-8"},
      {"logo.svg", "image/svg+xml"},
      {"archive.karv", "application/octet-stream"},
      {"noextension", "application/octet-stream"},
      {".png", "application/octet-stream"},
      {"png.dir\\file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(karv::web::content_type(c.first), c.second) << c.first;
}

TEST(ViewToken, IsLongRandomAndUrlSafe) {
  const std::string a = karv::web::random_token();
  const std::string b = karv::web::random_token();
  EXPECT_GE(a.size(), 16u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-"),
            std::string::npos);
  // All 64 characters turn up over enough tokens: no bits are wasted.
  std::set<char> seen;
  for (int i = 0; i < 50; ++i) {
    for (char c : karv::web::random_token()) seen.insert(c);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// An archive cut short or rewritten in place while the server runs: the
// answer is an error, never a success with torn bytes, whether the file is
// read whole before the answer or read as it is sent.
TEST_F(ViewSite, AnArchiveChangedUnderTheServerIsAnError) {
  const std::string archive = dir / "base.karv";
  const auto length = fs::file_size(archive);
  const std::string level = std::string(1000, 'x') + "end";
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut short" : "rewritten");
    pack(dir, "base", {}, "base.karv");  // as it was
    served_site s({archive});
    ASSERT_TRUE(s.opened) << s.messages;
    ASSERT_EQ(s.file("Maps/Level1.dat").body, level);
    const response streamed = s.file("Maps/Level1.dat", {}, "HEAD");
    ASSERT_NE(streamed.source, nullptr);

    if (cut) {
      fs::resize_file(archive, length - 10);
    } else {
      // The same length, other bytes, and a later time.
      std::string bytes(length, '\0');
      {
        std::ifstream in(archive, std::ios::binary);
        in.read(&bytes[0], static_cast<std::streamsize>(bytes.size()));
      }
      bytes[bytes.size() - 2] = 'E';
      std::fstream outf(archive, std::ios::binary | std::ios::in | std::ios::out);
      outf.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      outf.close();
      fs::last_write_time(archive, fs::last_write_time(archive) + std::chrono::seconds(2));
    }
    const response r = s.file("Maps/Level1.dat");
    EXPECT_EQ(r.status, 500);
    // Before any header of a success: the answer to HEAD, and that of a
    // file sent as it is read, are errors too.
    EXPECT_EQ(s.file("Maps/Level1.dat", {}, "HEAD").status, 500);
    EXPECT_EQ(r.body.find("xxx"), std::string::npos);
    EXPECT_EQ(r.source, nullptr);
    EXPECT_EQ(s.file("a.txt").status, 500);  // a file untouched, of the same archive
    std::string buffer(1003, '\0');
    std::string error;
    EXPECT_FALSE(streamed.source->read(0, &buffer[0], buffer.size(), &error));
    EXPECT_NE(error, "");
  }
}

TEST_F(ViewSite, ComparesOldWithNewAsDiffDoes) {
  pack(dir, "new",
       {{"a.txt", "hello\n"},
        {"Maps/Level1.dat", "changed"},
        {"img/logo.png", "\x89PNG\r\n\x1a\nfake"},
        {"added.txt", "new"},
        {"B.txt", "new too"}},
       "new.karv");
  served_site s({dir / "base.karv", dir / "new.karv"}, true);
  ASSERT_TRUE(s.opened) << s.messages;
  const response r = s.get("/api/diff?token=" + kToken);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            nlohmann::json::parse(R"({"added": ["added.txt", "B.txt"],
                                      "modified": ["Maps\\Level1.dat"],
                                      "deleted": ["shared.txt"]})"));
  // NEW serves its names, OLD the names deleted; /old/ serves OLD's bytes.
  EXPECT_EQ(s.file("maps/level1.dat").body, "changed");
  EXPECT_EQ(s.get("/old/maps/level1.dat?token=" + kToken).body, std::string(1000, 'x') + "end");
  EXPECT_EQ(s.file("shared.txt").body, "from base");
  EXPECT_EQ(s.get("/old/added.txt?token=" + kToken).status, 404);
  const auto entries = nlohmann::json::parse(s.get("/api/entries?token=" + kToken).body);
  EXPECT_EQ(entries["entries"].size(), 6u);
  EXPECT_EQ(entries["mounts"], nlohmann::json::array({dir / "new.karv", dir / "base.karv"}));
}

TEST_F(ViewSite, ReportsWhatCannotBeMounted) {
  dir.write("broken.karv", "not an archive at all, too short?");
  struct {
    std::vector<std::string> paths;
    std::string message;
  } cases[] = {
      {{dir / "base.karv", dir / "missing.karv"}, "missing.karv"},
      {{dir / "broken.karv"}, "broken.karv"},
  };
  for (const auto& c : cases) {
    served_site s(c.paths);
    EXPECT_FALSE(s.opened);
    EXPECT_NE(s.messages.find(c.message), std::string::npos) << s.messages;
  }
}

// Names as JSON holds them: controls escaped by JSON itself, bytes that
// are not UTF-8 as the console shows them.
TEST_F(ViewSite, ListsNamesThatAreNotUtf8AsTheConsoleShowsThem) {
#ifdef _WIN32
  // Windows' names hold no control character, '<' or '>'.
  pack(dir, "odd", {{"bad\xff.txt", "b"}}, "odd.karv");
#else
  pack(dir, "odd", {{"tab\there.txt", "t"}, {"bad\xff.txt", "b"}, {"<img src=x>.txt", "h"}},
       "odd.karv");
#endif
  served_site s({dir / "odd.karv"});
  ASSERT_TRUE(s.opened) << s.messages;
  const response r = s.get("/api/entries?token=" + kToken);
  const auto json = nlohmann::json::parse(r.body);  // throws on bytes that are not UTF-8
  std::set<std::string> names;
  for (const auto& e : json["entries"]) names.insert(e["name"].get<std::string>());
  EXPECT_EQ(names.count("bad\\xFF.txt"), 1u);
#ifndef _WIN32
  EXPECT_EQ(names.count("tab\there.txt"), 1u);
  EXPECT_EQ(names.count("<img src=x>.txt"), 1u);
  EXPECT_EQ(s.file("tab%09here.txt").body, "t");
  EXPECT_EQ(s.file("%3Cimg%20src=x%3E.txt").body, "h");
#endif
}

}  // namespace

}  // namespace dovavure_test
