#pragma once

// The control client: one HTTP/JSON exchange core (doContext) and one
// operation per control request an enrolled device makes. A Client holds no
// mutable state and may be used from several threads at once; every client
// of the process shares one transport, so CloseIdleConnections on any of
// them closes the idle connections of all.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/time.h"
#include "model/model.h"

namespace cwent::platform {
class HttpTransport;
}  // namespace cwent::platform

namespace cwent::node {

// A non-2xx answer of the control (a redirect too). Carried as the payload of
// the returned error: `if (auto* se = err.As<node::StatusError>())`.
struct StatusError {
  int Code = 0;
  std::string Status;  // "404 Not Found"
  std::string Body;    // at most the first 1 MiB, white space trimmed
  // "control returned <Status>: <Body>"
  std::string Message() const;
};

// Limits of what is read from an answer.
inline constexpr size_t kMaxAnswerBytes = 4 << 20;     // a successful answer
inline constexpr size_t kMaxErrorBodyBytes = 1 << 20;  // an error answer's body
// Time-out of one whole exchange.
inline constexpr base::Duration kExchangeTimeout = base::Duration::Seconds(10);

// The transport of every control client: the platform's process-wide HTTP
// transport (one pool of keep-alive connections, proxies from the standard
// environment variables, the system's trust store). Because the pool is
// shared, closing the idle connections through one client closes them for
// all.
platform::HttpTransport& HTTPTransport();

// The HTTP client under a Client: the shared transport and the time-out of
// one whole exchange. Redirects are never followed.
struct HTTPClient {
  platform::HttpTransport* Transport = nullptr;  // not owned; outlives every client
  base::Duration Timeout = kExchangeTimeout;
};

class Client {
 public:
  // Header name to value; names are sent in canonical form.
  using Headers = std::map<std::string, std::string>;
  // Writes the request body (one JSON value).
  using BodyWriter = std::function<void(base::JsonWriter&)>;
  // Reads the answer's first JSON value into the caller's record.
  using AnswerReader = std::function<base::Error(const nlohmann::json&)>;

  std::string BaseURL;  // without a trailing "/"
  HTTPClient HTTP;

  // One exchange: method on BaseURL + path (path holds the query). body and
  // answer may be empty: without a body nothing is sent, without an answer a
  // 2xx answer is success and its body is not read. Errors: the transport's
  // unchanged, StatusError for any status outside 200..299, "the control's
  // answer to %s %s is larger than %d MiB", or the JSON reader's error.
  base::Error doContext(const base::Context& ctx, std::string_view method, std::string_view path,
                        const Headers& headers, const BodyWriter& body, const AnswerReader& answer) const;

  base::Error Heartbeat(const std::string& node_id, const std::string& token) const;
  base::Result<std::vector<model::Membership>> Memberships(const std::string& node_id,
                                                           const std::string& token) const;
  base::Result<std::vector<model::Peer>> Peers(const std::string& network_id, const std::string& node_id,
                                               const std::string& token) const;
  base::Result<std::vector<model::Route>> NodeRoutes(const std::string& node_id, const std::string& token) const;
  base::Result<std::vector<model::Route>> AdvertiseRoutes(const std::string& node_id, const std::string& token,
                                                          const model::AdvertiseRoutesRequest& req) const;
  base::Error PutStatus(const std::string& node_id, const std::string& token,
                        const model::StatusReport& report) const;
  base::Error PublishWireGuard(const std::string& node_id, const std::string& token, const std::string& public_key,
                               const std::string& endpoint) const;
  base::Error PublishEndpoints(const std::string& node_id, const std::string& token,
                               const model::PublishEndpointsRequest& req) const;
  base::Result<model::RelayInfo> Relay(const std::string& node_id, const std::string& token) const;
  base::Result<model::RelayTicketResponse> RelayTicket(const std::string& node_id, const std::string& token) const;

  // The long poll: the network's version once it is newer than since, or
  // when the control's wait (whole seconds of wait) ends. The exchange's
  // time-out is wait + 10 s; ctx aborts it.
  base::Result<uint64_t> WatchContext(const base::Context& ctx, const std::string& network_id,
                                      const std::string& node_id, const std::string& token, uint64_t since,
                                      base::Duration wait) const;
  base::Result<uint64_t> Watch(const std::string& network_id, const std::string& node_id, const std::string& token,
                               uint64_t since, base::Duration wait) const;

  // Closes the idle keep-alive connections of the shared transport.
  void CloseIdleConnections() const;
  // Closes every connection of the shared transport, idle or in use, after
  // this device's address or NAT mapping changed: requests in flight (of any
  // client) are sent again at once on fresh connections.
  void ResetConnections() const;

 private:
  platform::HttpTransport& transport() const;
};

// A Client for the control at base_url (every trailing "/" removed) on the
// shared transport.
Client NewClient(std::string base_url);

// An AnswerReader that decodes into *out with decode (a model::Decode*
// function).
template <class T, class Decode>
Client::AnswerReader ReadInto(T* out, Decode decode) {
  return [out, decode](const nlohmann::json& j) -> base::Error {
    auto r = decode(j);
    if (!r.ok()) return r.error();
    *out = std::move(r).value();
    return base::Error();
  };
}

// The header name in canonical form: each dash-separated word with its first
// letter upper case and the rest lower case ("x-cwent-enroll-token" ->
// "X-Cwent-Enroll-Token"). A name with a character outside the HTTP token set
// is returned unchanged (the transport refuses it).
std::string CanonicalHeaderKey(std::string_view name);

// URL escaping of one path segment and of one query component
// (percent-encoding; a blank is %20, a slash %2F).
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// The longest node or network ID accepted.
inline constexpr size_t kMaxIDBytes = base::kMaxIDBytes;

// The one rule for the node and network IDs the control chooses, wherever
// they enter (requests, arguments, the control's answers before they are
// saved): any text is escaped where it goes, so only what escaping cannot
// make safe is refused: the empty text, "." and "..", control bytes, and
// more than kMaxIDBytes bytes. Errors: "invalid node ID %q", "invalid network
// ID %q" (an over-long one clipped, "...: longer than 256 bytes").
base::Error ValidateNodeID(std::string_view id);
base::Error ValidateNetworkID(std::string_view id);

}  // namespace cwent::node
