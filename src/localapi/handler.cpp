/*
 * Turns a request into a JSON answer: Handler picks the route, writeJSON encodes the body, and
 * writeJSONText fills in the headers, code and text. Both header functions match names through
 * EqualFold, so spelling by case makes no difference.
 */
#include "localapi/handler.h"

#include <algorithm>

namespace cwent::localapi {
namespace {

// Folds ASCII letters only, whatever the locale. The size test must come first, since std::equal
// reads b for the full length of a.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

// Replaces the first match in place and keeps the spelling already there; setting "allow" after
// "Allow" changes only the value.
void Response::SetHeader(std::string name, std::string value) {
  for (auto& [k, v] : Headers) {
    if (EqualFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  Headers.emplace_back(std::move(name), std::move(value));
}

void writeJSONText(Response& resp, int code, const base::Result<std::string>& json) {
  resp.SetHeader("Content-Type", "application/json");
  resp.SetHeader("Cache-Control", "no-store");
  if (!json.ok()) {
    // Only a NaN or infinity from a state file can get here; its text is
    // not quoted back.
    resp.StatusCode = 500;
    resp.Body = "{\"error\":\"status: cannot be encoded\"}\n";
    return;
  }
  resp.StatusCode = code;
  resp.Body = *json + "\n";
}

HttpHandler Handler(std::function<base::Result<Status>()> status) {
  return [status = std::move(status)](const Request& req, Response& resp) {
    // The path is tested before the method, so POST to an unknown path gives 404 and not 405.
    if (req.Path != "/v1/status") {
      writeJSON(resp, 404, [](base::JsonWriter& w) { WriteErrorJson(w, "not found"); });
      return;
    }
    // HEAD gets the full body here, like GET.
    if (req.Method != "GET" && req.Method != "HEAD") {
      resp.SetHeader("Allow", "GET, HEAD");
      writeJSON(resp, 405, [](base::JsonWriter& w) { WriteErrorJson(w, "read-only API"); });
      return;
    }
    // Reached only by accepted requests, so a refused one never costs the making of a document.
    base::Result<Status> s = status();
    if (!s.ok()) {
      std::string msg = clip(s.error().message());
      writeJSON(resp, 500, [&](base::JsonWriter& w) { WriteErrorJson(w, msg); });
      return;
    }
    writeJSON(resp, 200, [&](base::JsonWriter& w) { WriteJson(w, *s); });
  };
}

}  // namespace cwent::localapi
