/*
 * Listens on a socket in a temporary directory and serves each accepted connection on its own
 * thread. Loop accepts and records streams, while Serve splits the input at blank lines, logs each
 * request head and writes what the script returns for its number. The request number is shared by
 * all connections, and mu_ guards the stream and request lists. Destruction closes the listener
 * and streams first, because the threads end only when Accept or Read fails.
 */
#pragma once

// A tiny local-socket HTTP server for the client's and the printer's tests:
// it answers each request with the next scripted reply.

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <filesystem>
#include <system_error>

#include "base/error.h"
#include "platform/stream.h"
#include "platform/wgdev.h"
#include "base/testing_for_test.h"

namespace cwent::localapi::testing {

// Serve looks at silent first, so bytes and close have no effect when it is set.
struct Reply {
  std::string bytes;         // written as they are
  bool close = false;        // close the connection after writing
  bool silent = false;       // write nothing, keep the connection open
};

// "HTTP/1.1 <status>" with a Content-Length for body.
inline std::string HttpReply(const std::string& status, const std::string& body) {
  // The length lets a client find the end of the body while the connection stays open for another
  // request.
  return "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class TinyServer {
 public:
  explicit TinyServer(std::function<Reply(int request)> script) : script_(std::move(script)) {
    dir_ = base::testing::MakeTempDir("cwent-localapi");
#ifdef _WIN32
    // The local API lives at pipe names only.
    path_ = "\\\\.\\pipe\\" + std::filesystem::path(dir_).filename().string();
#else
    path_ = dir_ + "/node.sock";
#endif
    auto l = platform::ListenUnix(path_, 0600);
    // A constructor has no result to return, so a failed listen ends the whole test program.
    if (!l.ok()) std::abort();
    listener_ = std::move(l).value();
    thread_ = std::thread([this] { Loop(); });
  }
  ~TinyServer() {
    listener_->Close();
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto& c : open_) c->Close();
    }
    // The accept loop must be joined first: it appends to conns_ without the lock, so walking that
    // list earlier would race with it.
    thread_.join();
    for (auto& t : conns_) t.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  const std::string& path() const { return path_; }
  int connections() const { return accepted_.load(); }
  int requests() const { return requests_.load(); }
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  void Loop() {
    for (;;) {
      auto s = listener_->Accept();
      if (!s.ok()) return;
      accepted_.fetch_add(1);
      // Shared between open_ and the serving thread, so the destructor can close a stream that
      // Serve is still reading.
      std::shared_ptr<platform::Stream> conn(std::move(s).value());
      {
        std::lock_guard<std::mutex> lock(mu_);
        open_.push_back(conn);
      }
      conns_.emplace_back([this, conn] { Serve(*conn); });
    }
  }

  void Serve(platform::Stream& conn) {
    std::string buf;
    for (;;) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        uint8_t chunk[4096];
        auto n = conn.Read(chunk);
        if (!n.ok()) return;
        buf.append(reinterpret_cast<char*>(chunk), *n);
      }
      // Counted and logged before the reply is written, so a client that has its answer finds its
      // request in both.
      int index = requests_.fetch_add(1);
      {
        std::lock_guard<std::mutex> lock(mu_);
        seen_.push_back(buf.substr(0, end + 4));
      }
      // Bytes after the blank line stay in buf as the start of the next request; a request body is
      // not expected.
      buf.erase(0, end + 4);
      // Runs on the connection's thread without the lock, so a script with state of its own must
      // guard it when several connections are in use.
      Reply r = script_(index);
      if (r.silent) {
        uint8_t chunk[16];
        while (conn.Read(chunk).ok()) {
        }
        return;
      }
      auto data = reinterpret_cast<const uint8_t*>(r.bytes.data());
      // Write returns an error that is true on failure.
      if (conn.Write(std::span<const uint8_t>(data, r.bytes.size()))) return;
      if (r.close) {
        conn.Close();
        return;
      }
    }
  }

  std::function<Reply(int)> script_;
  std::string dir_;
  std::string path_;
  std::unique_ptr<platform::StreamListener> listener_;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::shared_ptr<platform::Stream>> open_;
  std::vector<std::string> seen_;
  std::atomic<int> accepted_{0};
  std::atomic<int> requests_{0};
};

}  // namespace cwent::localapi::testing
