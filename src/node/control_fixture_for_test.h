#pragma once

// Test support: the Python test control server (tests/fixtures/control) as a
// child process on 127.0.0.1, with its admin API. It is written apart from
// our client, so a misunderstanding on either side fails a request.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/files.h"
#include "base/process.h"
#include "base/source_dir_for_test.h"
#include "node/client.h"
#include "platform/http.h"

namespace cwent::testing {

class TestControlServer {
 public:
  // Starts the server; empty url() when it did not come up (the test fails).
  TestControlServer() {
    std::string script = base::testing::SourceDir() + "/tests/fixtures/control/control_server.py";
    dir_ = ::testing::TempDir() + "/cwent_control_" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    std::filesystem::create_directories(dir_);
    std::string out = dir_ + "/out";
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel_ = cancel;
    thread_ = std::thread([ctx = ctx, script, out] {
      base::ProcessOptions opts;
      // The server announces its address on standard output; a file lets the
      // test read it while the server runs.
      opts.argv = {"/bin/sh", "-c", "exec /usr/bin/python3 \"$0\" --listen 127.0.0.1:0 --quiet > \"$1\"", script, out};
      opts.ctx = ctx;
      (void)base::Run(opts);
    });
    for (int i = 0; i < 200 && url_.empty(); ++i) {
      auto text = base::ReadFileNoFollow(out);
      if (text.ok() && text->find('\n') != std::string::npos) {
        std::string line = text->substr(0, text->find('\n'));
        if (line.rfind("listening ", 0) == 0) url_ = line.substr(10);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_FALSE(url_.empty()) << "the test control server did not start";
  }
  ~TestControlServer() {
    cancel_();
    thread_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestControlServer(const TestControlServer&) = delete;
  TestControlServer& operator=(const TestControlServer&) = delete;

  const std::string& url() const { return url_; }

  // One admin call; a status outside 2xx fails the test and gives null.
  nlohmann::json Admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) const {
    platform::HttpRequest req;
    req.method = method;
    req.url = url_ + "/admin/" + path;
    if (!body.is_null()) {
      req.body = body.dump();
      req.headers.emplace_back("Content-Type", "application/json");
    }
    req.timeout = base::Duration::Seconds(10);
    req.max_body = 64 << 20;
    auto resp = platform::DefaultHttpTransport().RoundTrip(base::Context::Background(), req);
    if (!resp.ok()) {
      ADD_FAILURE() << method << " " << path << ": " << resp.error().message();
      return nullptr;
    }
    if (resp->code < 200 || resp->code > 299) {
      ADD_FAILURE() << method << " " << path << ": " << resp->status << " " << resp->body;
      return nullptr;
    }
    return resp->body.empty() ? nlohmann::json() : nlohmann::json::parse(resp->body);
  }

  // The /v1/ requests the server received, oldest first; the log is cleared.
  std::vector<nlohmann::json> TakeRequests() const {
    nlohmann::json log = Admin("GET", "requests");
    Admin("DELETE", "requests");
    std::vector<nlohmann::json> out;
    if (log.is_array()) {
      for (auto& e : log) out.push_back(e);
    }
    return out;
  }

  std::string EnrollToken(bool require_proof = false) const {
    return Admin("POST", "enroll-tokens", {{"require_proof", require_proof}}).value("token", "");
  }
  std::string JoinToken(const std::string& network, bool approval, bool join_key = false) const {
    return Admin("POST", "networks/" + node::PathEscape(network) + "/join-tokens",
                 {{"approval", approval}, {"join_key", join_key}})
        .value("token", "");
  }
  void Fail(const std::string& path_regex, int status, const nlohmann::json& body = nullptr, int count = 1) const {
    nlohmann::json rule = {{"path_regex", path_regex}, {"status", status}, {"count", count}};
    if (!body.is_null()) rule["body"] = body;
    Admin("POST", "fail", rule);
  }

 private:
  std::string dir_;
  std::string url_;
  base::CancelFunc cancel_;
  std::thread thread_;
};

// A header of a logged request, names matched ignoring case; nullopt when
// absent.
inline std::optional<std::string> LoggedHeader(const nlohmann::json& entry, const std::string& name) {
  for (auto& [k, v] : entry["headers"].items()) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v.get<std::string>();
    }
  }
  return std::nullopt;
}

}  // namespace cwent::testing
