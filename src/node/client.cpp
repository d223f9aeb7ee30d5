/*
 * Turns each control operation into one HTTP exchange: the IDs are checked, a path is built from
 * their escaped forms, and doContext sends the request and sorts the outcome into a transport
 * error, a StatusError, a decoding error or success. Operations that return a record hand
 * doContext a ReadInto on a local variable; the others pass nullptr, so that a 2xx status is
 * enough. WatchContext takes its caller's context, while the other operations run on the
 * background context and rely on the exchange time-out.
 */
#include "node/client.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/ids.h"
#include "base/strings.h"
#include "node/url_escape.h"
#include "platform/http.h"

namespace cwent::node {
namespace {

// The test for zero is needed because strchr also finds the terminating NUL, which would make a
// zero byte count as a token character.
bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Body writer of the POST requests that have nothing to say: "{}" goes out with a JSON
// Content-Type, where a nullptr writer would leave out both.
void WriteEmptyObject(base::JsonWriter& w) { w.BeginObject().EndObject(); }

Client::Headers Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

// "/v1/nodes/<node>/<what>" after the node ID is checked.
base::Result<std::string> NodePath(const std::string& node_id, std::string_view what) {
  // The check has to come before the escaping, which leaves "." and ".." as they are; in a URL
  // they would act as path steps.
  if (base::Error err = ValidateNodeID(node_id)) return err;
  return base::Sprintf("/v1/nodes/%s/%s", PathEscape(node_id), what);
}

// The returned writer holds record by reference, so the record must outlive the exchange. Callers
// pass a parameter or a local that lives until doContext has returned.
template <class T>
Client::BodyWriter Body(const T& record) {
  return [&record](base::JsonWriter& w) { model::WriteJson(w, record); };
}

}  // namespace

// With an empty Body the text still ends in a colon and a blank.
std::string StatusError::Message() const { return base::Sprintf("control returned %s: %s", Status, Body); }

std::string CanonicalHeaderKey(std::string_view name) {
  // The whole name is checked before a letter is changed, so a refused name comes back untouched.
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True at the start of a word, that is at the first character and after each dash; other signs
  // do not start a word.
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    upper = c == '-';
  }
  return out;
}

// The modes differ in signs such as "&", "=" and "+": "n+1" stays as it is in a path, but becomes
// "n%2B1" in a query, where a bare plus could be read as a blank.
std::string PathEscape(std::string_view s) { return Escape(s, EscapeMode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, EscapeMode::kQueryComponent); }

base::Error ValidateNodeID(std::string_view id) { return base::CheckID("node ID", id); }
base::Error ValidateNetworkID(std::string_view id) { return base::CheckID("network ID", id); }

platform::HttpTransport& HTTPTransport() { return platform::DefaultHttpTransport(); }

// The paths built in this file begin with a slash, so the base must not end in one. A text of
// slashes alone ends up empty.
Client NewClient(std::string base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  Client c;
  c.BaseURL = std::move(base_url);
  c.HTTP.Transport = &HTTPTransport();
  c.HTTP.Timeout = kExchangeTimeout;
  return c;
}

// Encoding and headers are finished before the transport is called, so a body that cannot be
// encoded causes no traffic. Afterwards the status is looked at before the body, which means that
// a cut or unreadable error body still yields a StatusError.
base::Error Client::doContext(const base::Context& ctx, std::string_view method, std::string_view path,
                              const Headers& headers, const BodyWriter& body, const AnswerReader& answer) const {
  platform::HttpRequest req;
  req.method = std::string(method);
  req.url = BaseURL + std::string(path);
  req.timeout = HTTP.Timeout;
  req.max_body = kMaxAnswerBytes;
  req.max_error_body = kMaxErrorBodyBytes;
  // Without a reader a success body is of no use and is skipped; an error body is still wanted,
  // for the StatusError.
  req.skip_success_body = !answer;

  // Set semantics: a later header under the same canonical name replaces an
  // earlier one, and a caller's Content-Type replaces the JSON one.
  auto set_header = [&req](std::string name, std::string value) {
    // Plain comparison is enough, because "Content-Type" is written in canonical form and the
    // caller's names are converted before they get here.
    for (auto& [n, v] : req.headers) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    req.headers.emplace_back(std::move(name), std::move(value));
  };
  if (body) {
    base::Result<std::string> encoded = base::Marshal(body);
    if (!encoded.ok()) return encoded.error();
    req.body = std::move(encoded).value();
    set_header("Content-Type", "application/json");
  }
  // The map is sorted by the names as spelled, so of two spellings of one header the later in byte
  // order stands: "X-A" comes before "x-a", and the value of "x-a" is sent.
  for (const auto& [name, value] : headers) set_header(CanonicalHeaderKey(name), value);

  base::Result<platform::HttpResponse> sent = transport().RoundTrip(ctx, req);
  if (!sent.ok()) return sent.error();
  // Refers into sent, which has to live until the body is parsed or copied.
  const platform::HttpResponse& resp = *sent;

  if (resp.code >= 200 && resp.code <= 299) {
    if (!answer) return base::Error();
    // Tested before parsing, because a cut body can still begin with a complete JSON value and
    // would pass for the whole answer. The shift below turns 4194304 bytes into the 4 of the
    // message.
    if (resp.truncated) {
      return base::Errorf("the control's answer to %s %s is larger than %d MiB", method, path,
                          kMaxAnswerBytes >> 20);
    }
    // Text after the first JSON value is ignored, but a body without a value is an error, so a 204
    // answer fails for a call that expects a record.
    base::Result<nlohmann::json> value = base::ParseFirstJson(resp.body);
    if (!value.ok()) return value.error();
    return answer(*value);
  }
  // What arrived of an error body is kept as it is; the transport has
  // already stopped at the cap.
  StatusError se{resp.code, resp.status, std::string(base::TrimUnicodeSpace(resp.body))};
  // Built before se is moved from, since its strings cannot be relied on afterwards.
  std::string message = se.Message();
  return base::Error::WithPayload(std::move(se), std::move(message));
}

base::Error Client::Heartbeat(const std::string& node_id, const std::string& token) const {
  auto path = NodePath(node_id, "heartbeat");
  if (!path.ok()) return path.error();
  return doContext(base::Context::Background(), "POST", *path, Bearer(token), WriteEmptyObject, nullptr);
}

base::Result<std::vector<model::Membership>> Client::Memberships(const std::string& node_id,
                                                                 const std::string& token) const {
  auto path = NodePath(node_id, "memberships");
  if (!path.ok()) return path.error();
  std::vector<model::Membership> out;
  // ReadInto keeps the address of out and runs inside doContext, while out is in scope. It assigns
  // only after the whole answer is decoded, so no partial list is returned.
  base::Error err = doContext(base::Context::Background(), "GET", *path, Bearer(token), nullptr,
                              ReadInto(&out, model::DecodeMemberships));
  if (err) return err;
  return out;
}

base::Result<std::vector<model::Peer>> Client::Peers(const std::string& network_id, const std::string& node_id,
                                                     const std::string& token) const {
  if (base::Error err = ValidateNetworkID(network_id)) return err;
  if (base::Error err = ValidateNodeID(node_id)) return err;
  // The node ID stands in the query here: "n&since=9" becomes "n%26since%3D9" and cannot add a
  // parameter of its own.
  std::string path = base::Sprintf("/v1/networks/%s/peers?node_id=%s", PathEscape(network_id), QueryEscape(node_id));
  std::vector<model::Peer> out;
  base::Error err =
      doContext(base::Context::Background(), "GET", path, Bearer(token), nullptr, ReadInto(&out, model::DecodePeers));
  if (err) return err;
  return out;
}

base::Result<std::vector<model::Route>> Client::NodeRoutes(const std::string& node_id,
                                                           const std::string& token) const {
  auto path = NodePath(node_id, "routes");
  if (!path.ok()) return path.error();
  std::vector<model::Route> out;
  base::Error err = doContext(base::Context::Background(), "GET", *path, Bearer(token), nullptr,
                              ReadInto(&out, model::DecodeRoutes));
  if (err) return err;
  return out;
}

// Returns the routes from the control's answer, not those in req.
base::Result<std::vector<model::Route>> Client::AdvertiseRoutes(const std::string& node_id, const std::string& token,
                                                                const model::AdvertiseRoutesRequest& req) const {
  auto path = NodePath(node_id, "routes");
  if (!path.ok()) return path.error();
  std::vector<model::Route> out;
  base::Error err = doContext(base::Context::Background(), "PUT", *path, Bearer(token), Body(req),
                              ReadInto(&out, model::DecodeRoutes));
  if (err) return err;
  return out;
}

base::Error Client::PutStatus(const std::string& node_id, const std::string& token,
                              const model::StatusReport& report) const {
  auto path = NodePath(node_id, "status");
  if (!path.ok()) return path.error();
  return doContext(base::Context::Background(), "PUT", *path, Bearer(token), Body(report), nullptr);
}

base::Error Client::PublishWireGuard(const std::string& node_id, const std::string& token,
                                     const std::string& public_key, const std::string& endpoint) const {
  auto path = NodePath(node_id, "wireguard");
  if (!path.ok()) return path.error();
  // Filled by position, and both values are strings, so swapping them would still compile. An
  // empty endpoint is sent as "".
  model::PublishWireGuardRequest req{public_key, endpoint};
  return doContext(base::Context::Background(), "POST", *path, Bearer(token), Body(req), nullptr);
}

base::Error Client::PublishEndpoints(const std::string& node_id, const std::string& token,
                                     const model::PublishEndpointsRequest& req) const {
  auto path = NodePath(node_id, "endpoints");
  if (!path.ok()) return path.error();
  return doContext(base::Context::Background(), "PUT", *path, Bearer(token), Body(req), nullptr);
}

base::Result<model::RelayInfo> Client::Relay(const std::string& node_id, const std::string& token) const {
  auto path = NodePath(node_id, "relay");
  if (!path.ok()) return path.error();
  model::RelayInfo out;
  base::Error err = doContext(base::Context::Background(), "GET", *path, Bearer(token), nullptr,
                              ReadInto(&out, model::DecodeRelayInfo));
  if (err) return err;
  return out;
}

base::Result<model::RelayTicketResponse> Client::RelayTicket(const std::string& node_id,
                                                             const std::string& token) const {
  auto path = NodePath(node_id, "relay-ticket");
  if (!path.ok()) return path.error();
  model::RelayTicketResponse out;
  base::Error err = doContext(base::Context::Background(), "POST", *path, Bearer(token), WriteEmptyObject,
                              ReadInto(&out, model::DecodeRelayTicketResponse));
  if (err) return err;
  return out;
}

base::Result<uint64_t> Client::WatchContext(const base::Context& ctx, const std::string& network_id,
                                            const std::string& node_id, const std::string& token, uint64_t since,
                                            base::Duration wait) const {
  if (base::Error err = ValidateNetworkID(network_id)) return err;
  if (base::Error err = ValidateNodeID(node_id)) return err;
  // The fraction of a second is dropped: 1900 ms goes out as wait=1, and less than one second as
  // wait=0.
  std::string path = base::Sprintf("/v1/networks/%s/watch?node_id=%s&since=%d&wait=%d", PathEscape(network_id),
                                   QueryEscape(node_id), since, wait.seconds());
  // A client of its own: the long poll outlasts the usual time-out.
  Client watcher = *this;
  // The time-out uses the full wait, fraction included: 25 s gives 35 s. Only the copy is changed,
  // so other calls on this client keep their time-out, and both use the same transport.
  watcher.HTTP.Timeout = wait + kExchangeTimeout;
  model::WatchResponse out;
  base::Error err =
      watcher.doContext(ctx, "GET", path, Bearer(token), nullptr, ReadInto(&out, model::DecodeWatchResponse));
  if (err) return err;
  return out.version;
}

// The background context cannot be cancelled, so a caller that must stop the poll early needs
// WatchContext.
base::Result<uint64_t> Client::Watch(const std::string& network_id, const std::string& node_id,
                                     const std::string& token, uint64_t since, base::Duration wait) const {
  return WatchContext(base::Context::Background(), network_id, node_id, token, since, wait);
}

void Client::CloseIdleConnections() const { transport().CloseIdleConnections(); }

void Client::ResetConnections() const { transport().ResetConnections(); }

// A Client made without NewClient has a null Transport and falls back to the shared one.
platform::HttpTransport& Client::transport() const { return HTTP.Transport ? *HTTP.Transport : HTTPTransport(); }

}  // namespace cwent::node
