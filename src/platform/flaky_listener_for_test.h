#pragma once

// A listener whose accepts fail on demand before it hands out the clients of
// the listener beneath it: a server's accept loop under failures.

#include <atomic>
#include <memory>
#include <string>

#include "platform/stream.h"

namespace cwent::platform {

class FlakyListener : public StreamListener {
 public:
  explicit FlakyListener(std::unique_ptr<StreamListener> inner, int fail = 0) : inner_(std::move(inner)) {
    FailNext(fail);
  }
  // The next n accepts fail (without taking a client).
  void FailNext(int n) { fail_.store(n); }
  int failed() const { return failed_.load(); }

  base::Result<std::unique_ptr<Stream>> Accept() override {
    for (int n = fail_.load(); n > 0;) {
      if (fail_.compare_exchange_weak(n, n - 1)) {
        ++failed_;
        return base::Error::New("accept: the pipe is being closed");
      }
    }
    return inner_->Accept();
  }
  base::Error Close() override { return inner_->Close(); }
  std::string Address() const override { return inner_->Address(); }

 private:
  std::unique_ptr<StreamListener> inner_;
  std::atomic<int> fail_{0};
  std::atomic<int> failed_{0};
};

}  // namespace cwent::platform
