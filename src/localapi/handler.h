#pragma once

// The local API's routes, and the request and answer that our small HTTP
// server hands to a handler.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "localapi/status.h"

namespace cwent::localapi {

struct Request {
  std::string Method;
  std::string Path;  // the target's path, without a query
  std::vector<std::pair<std::string, std::string>> Headers;

  // The first value of a header, matched ignoring case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct Response {
  int StatusCode = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;

  void SetHeader(std::string name, std::string value);
};

using HttpHandler = std::function<void(const Request&, Response&)>;

// Sets Content-Type and Cache-Control, the status code, and the body:
// compact JSON followed by one line feed. A body that cannot be encoded
// becomes a 500 with a fixed error document.
template <class Body>
void writeJSON(Response& resp, int code, Body&& body);

// The routes: GET or HEAD of /v1/status gives the document (500 with the
// clipped error when making it fails); other methods 405; other paths 404.
HttpHandler Handler(std::function<base::Result<Status>()> status);

// ---- implementation of the template ----

void writeJSONText(Response& resp, int code, const base::Result<std::string>& json);

template <class Body>
void writeJSON(Response& resp, int code, Body&& body) {
  base::JsonWriter w;
  body(w);
  writeJSONText(resp, code, w.Finish());
}

}  // namespace cwent::localapi
