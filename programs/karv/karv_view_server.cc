// karv view's server: the HTTP library's requests handed to the site
// (karv_view_site.h) and its answers sent back. The one file that includes
// the library's header.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include "karv/karv_view.h"
#include "karv/karv_view_site.h"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace karv {

namespace {

// HOST:PORT, [V6]:PORT; false when it is neither.
bool split_listen(const std::string& text, std::string* host, int* port) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string h = text.substr(0, colon);
  if (h.front() == '[') {
    if (h.back() != ']' || h.size() < 3) return false;
    h = h.substr(1, h.size() - 2);
  } else if (h.find(':') != std::string::npos) {
    return false;
  }
  const std::string digits = text.substr(colon + 1);
  if (digits.size() > 5 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  *port = std::stoi(digits);
  *host = h;
  return *port <= 65535;
}

// Sends the site's answer through the library.
void send(const web::response& answer, httplib::Response& res) {
  res.status = answer.status;
  std::string type = "text/plain; charset=utf-8";
  for (const auto& h : answer.headers) {
    if (h.first == "Content-Type") {
      type = h.second;
    } else if (!res.has_header(h.first.c_str()) ||
               res.get_header_value(h.first.c_str()) != h.second) {
      res.set_header(h.first.c_str(), h.second);
    }
  }
  if (answer.source == nullptr || answer.length == 0) {
    res.set_content(answer.body, type.c_str());
    return;
  }
  auto source = answer.source;
  const std::uint64_t first = answer.first;
  // One buffer for the whole answer: one made for every part costs the
  // system a fresh mapping, and its pages' faults, each time.
  auto held = std::make_shared<std::vector<char>>(
      static_cast<std::size_t>(std::min<std::uint64_t>(answer.length, kBufferSize)));
  res.set_content_provider(
      static_cast<std::size_t>(answer.length), type.c_str(),
      [source, first, held](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char>& buffer = *held;
        buffer.resize(std::min<std::size_t>(length, held->capacity()));
        std::string error;
        // A file that changed, or cannot be read, breaks the connection
        // before its length is sent: never a whole answer of torn bytes.
        if (!source->read(first + offset, buffer.data(), buffer.size(), &error)) return false;
        return sink.write(buffer.data(), buffer.size());
      });
}

#ifdef _WIN32
std::atomic<bool> stop_asked{false};
void on_signal(int) { stop_asked = true; }
#endif

}  // namespace

int view(console& io, const std::vector<std::string>& trees, const view_options& options) {
  std::string host = "127.0.0.1";
  int port = 0;
  if (!options.listen.empty() && !split_listen(options.listen, &host, &port)) {
    return io.usage("--listen takes HOST:PORT, such as 127.0.0.1:8080, not " + options.listen);
  }
  if (options.diff ? trees.size() != 2 : trees.empty()) {
    return io.usage(options.diff ? "view --diff takes two archives or directories, OLD and NEW"
                                 : "view takes one or more archives or directories");
  }
  web::site site;
  if (!(options.diff ? site.open_diff(io, trees[0], trees[1]) : site.open(io, trees))) {
    return io.finish(1);
  }

  httplib::Server server;
  // On every answer, those the library gives before the site is asked
  // included (416 for a Range header that it cannot parse).
  server.set_default_headers(
      {{"X-Content-Type-Options", "nosniff"}, {"Referrer-Policy", "no-referrer"}});
  server.set_pre_routing_handler([&site](const httplib::Request& req, httplib::Response& res) {
    // The site answers ranges itself; the library would cut the answer
    // again.
    // Nor is anything compressed: on this machine it costs far more time
    // than it saves (the library's brotli takes seconds over a large
    // listing).
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.ranges.clear();
    mutable_req.headers.erase("Accept-Encoding");
    web::request r;
    r.method = req.method;
    r.target = req.target;
    for (const auto& h : req.headers) r.headers.emplace_back(h.first, h.second);
    send(site.answer(r), res);
    return httplib::Server::HandlerResponse::Handled;
  });

#ifndef _WIN32
  // The signals are taken by this thread alone, in sigwait, below.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#else
  // Ctrl+C in the console, where SIGINT arrives on a thread of its own.
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  // The port is this process's alone. The library's default also asks
  // for SO_REUSEADDR, with which Windows lets another program bind the
  // same port and take the browser's requests, token included.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
               sizeof(yes));
  });
#endif

  if (port == 0) {
    port = server.bind_to_any_port(host);
    if (port <= 0) {
      io.complain("cannot listen on %s: no port could be bound", host.c_str());
      return io.finish(1);
    }
  } else if (!server.bind_to_port(host.c_str(), port)) {
    io.complain("cannot listen on %s: the address is taken or not this machine's",
                options.listen.c_str());
    return io.finish(1);
  }
  const std::string token = web::random_token();
  const bool loopback = host == "127.0.0.1" || host == "0.0.0.0" || host == "::" ||
                        host == "localhost" || host == "::1";
  site.allow(token, port, loopback ? std::string() : host);
  const std::string shown_host = loopback                              ? "127.0.0.1"
                                 : host.find(':') != std::string::npos ? "[" + host + "]"
                                                                       : host;
  std::fprintf(io.out, "http://%s:%d/?token=%s\n", shown_host.c_str(), port, token.c_str());
  if (io.finish(0) != 0) return 1;

  std::atomic<bool> stopping_now{false};
  std::atomic<bool> ended{false};
  std::thread listener([&] {
    server.listen_after_bind();
    ended = !stopping_now;
#ifndef _WIN32
    // The server ended by itself: wake the wait below.
    if (!stopping_now) kill(getpid(), SIGTERM);
#else
    stop_asked = true;
#endif
  });
  // A stop before the server runs would be lost: it runs first.
  while (!server.is_running() && !ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
#ifndef _WIN32
  int signal_number = 0;
  sigwait(&stopping, &signal_number);
#else
  while (!stop_asked) std::this_thread::sleep_for(std::chrono::milliseconds(100));
#endif
  stopping_now = true;
  server.stop();
  listener.join();
  if (ended) {
    io.complain("the server stopped listening on %s",
                options.listen.empty() ? "127.0.0.1" : options.listen.c_str());
    return io.finish(1);
  }
  return io.finish(0);
}

}  // namespace karv
