// The local API's HTTP request reader: the input is what one client sends
// on one connection (split into reads where the input says), served by the
// real server and handler until the client's side ends.
#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "base/context.h"
#include "fuzz_util.h"
#include "localapi/handler.h"
#include "localapi/server.h"
#include "platform/stream.h"

namespace {

using namespace cwent;

// One client connection: reads give the input in pieces cut at each 0xff
// byte (a 0xff alone is a read that passes its deadline), then the end of
// the stream; what the server writes is dropped.
class ClientStream : public platform::Stream {
 public:
  ClientStream(std::string_view input, std::function<void()> on_close)
      : rest_(input), on_close_(std::move(on_close)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lk(mu_);
    if (closed_) return platform::kErrClosed;
    if (rest_.empty()) return platform::kErrEOF;
    if (static_cast<uint8_t>(rest_[0]) == 0xff) {
      rest_.erase(0, 1);
      return platform::kErrTimeout;
    }
    const size_t n = std::min({buf.size(), rest_.find('\xff'), rest_.size()});
    std::copy(rest_.begin(), rest_.begin() + static_cast<std::ptrdiff_t>(n), buf.begin());
    rest_.erase(0, n);
    return n;
  }
  base::Error Write(std::span<const uint8_t>) override {
    std::lock_guard lk(mu_);
    if (closed_) return platform::kErrClosed;
    return base::Error();
  }
  void SetReadDeadline(base::Duration) override {}
  void SetWriteDeadline(base::Duration) override {}
  base::Error Close() override {
    bool first = false;
    {
      std::lock_guard lk(mu_);
      first = !closed_;
      closed_ = true;
    }
    if (first) on_close_();
    return base::Error();
  }

 private:
  std::mutex mu_;
  std::string rest_;
  std::function<void()> on_close_;
  bool closed_ = false;
};

// Hands out one connection, then blocks until closed.
class OneClient : public platform::StreamListener {
 public:
  explicit OneClient(std::unique_ptr<platform::Stream> s) : stream_(std::move(s)) {}
  base::Result<std::unique_ptr<platform::Stream>> Accept() override {
    std::unique_lock lk(mu_);
    if (stream_) return std::move(stream_);
    cv_.wait(lk, [&] { return closed_; });
    return platform::kErrClosed;
  }
  base::Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error();
  }
  std::string Address() const override { return "fuzz.sock"; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<platform::Stream> stream_;
  bool closed_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The server is done with the connection once it closes it.
  OneClient listener(std::make_unique<ClientStream>(fuzz::AsText(data, size), [c = cancel] { c(); }));
  localapi::Status doc;
  doc.Version = "1.6.0";
  doc.OS = "linux";
  const localapi::HttpHandler handler = localapi::Handler([&]() -> base::Result<localapi::Status> { return doc; });
  localapi::ServerLimits limits;
  limits.MaxHeaderBytes = 1024;
  limits.MaxBodyBytes = 2048;
  const base::Error err = localapi::Serve(ctx, listener, handler, limits);
  CWENT_FUZZ_CHECK(!err);
  return 0;
}
