// The parts of the HTTP transport that do not depend on the platform's
// client library: request checks, header rules, the URL shown in messages.

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "platform/http.h"
#include "platform/http_common.h"

namespace cwent::platform {

const base::Error kErrHttpTimeout = base::Error::New("time-out");

namespace http_internal {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

// The URL as error messages show it: a password in the user information is
// replaced, as it must never reach a log.
std::string RedactedUrl(const std::string& url) {
  size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

base::Error ValidateRequest(const HttpRequest& req) {
  if (req.method.empty() || !std::all_of(req.method.begin(), req.method.end(),
                                         [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
    return base::Errorf("invalid HTTP method %q", req.method);
  }
  if (!HasPrefixFold(req.url, "http://") && !HasPrefixFold(req.url, "https://")) {
    return base::Errorf("unsupported URL %q: only http and https", RedactedUrl(req.url));
  }
  for (unsigned char c : req.url) {
    if (c <= 0x20 || c == 0x7f) return base::Errorf("invalid URL %q: blank or control character", RedactedUrl(req.url));
  }
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name)) return base::Errorf("invalid header name %q", name);
    // The value itself may be a secret: name the header only.
    if (!ValidHeaderValue(value)) return base::Errorf("invalid value for header %q: control character", name);
  }
  return base::Error();
}

bool HasHeader(const HttpRequest& req, std::string_view name) {
  return std::any_of(req.headers.begin(), req.headers.end(),
                     [&](const auto& h) { return EqualFoldAscii(h.first, name); });
}

}  // namespace http_internal

using namespace http_internal;

bool ValidHeaderName(std::string_view name) {
  return !name.empty() &&
         std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (EqualFoldAscii(n, name)) return v;
  }
  return "";
}

HttpTransport& DefaultHttpTransport() {
  // Never destroyed: exchanges on other threads may outlive static destructors.
  static HttpTransport* transport = new HttpTransport();
  return *transport;
}

}  // namespace cwent::platform
