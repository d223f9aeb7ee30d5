#pragma once

// The one client of the local status API, used by `cwent status --local`
// and by the tray's status poll. It speaks just enough HTTP/1.1 for GET of
// /v1/status over the local socket, keeps at most one idle connection, and
// checks the server's owner when it dials the default place.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "localapi/status.h"
#include "platform/stream.h"

namespace cwent::localapi {

// Limits of a client.
inline constexpr size_t kMaxStatusBodyBytes = 4 << 20;
inline constexpr base::Duration kClientRequestTimeout = base::Duration::Seconds(3);
inline constexpr base::Duration kClientIdleTimeout = base::Duration::Seconds(30);

class Client {
 public:
  // check_owner: accept only a server run by the system account.
  Client(std::string path, bool check_owner);
  ~Client();
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // GET /v1/status. Errors: "local API %s: %w" for a failed exchange (no
  // socket, owner refused, time-out), the body's read error, its decode
  // error, or "local API answered %s: %s" (status line, the answer's
  // "error" text) for any status but 200.
  base::Result<localapi::Status> Status(const base::Context& ctx);
  // Closes the idle connection.
  void Close();

  const std::string& path() const { return path_; }
  bool checks_owner() const { return check_owner_; }

 private:
  struct Answer;
  base::Result<Answer> Exchange(const base::Context& ctx);

  std::string path_;
  bool check_owner_ = false;
  std::unique_ptr<platform::Stream> idle_;
  base::Monotonic idle_since_;
};

// A client for path; the owner check is on exactly when path is the
// platform's default place, compared byte for byte.
Client NewClient(std::string path);

// Connects to path within ctx (and at most the request time-out).
base::Result<std::unique_ptr<platform::Stream>> dial(const base::Context& ctx, const std::string& path,
                                                     bool check_owner);

// Reads the document as the server writes it (absent keys and null give
// zero values).
base::Result<Status> DecodeStatus(const nlohmann::json& j);

}  // namespace cwent::localapi
