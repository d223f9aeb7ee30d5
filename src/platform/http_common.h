#pragma once

// Shared by the platforms' HTTP transports (see http_common.cpp).

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "platform/http.h"

namespace cwent::platform::http_internal {

bool IsTokenChar(unsigned char c);
bool EqualFoldAscii(std::string_view a, std::string_view b);
bool HasPrefixFold(std::string_view s, std::string_view prefix);
// The URL as error messages show it: a password in the user information is
// replaced, as it must never reach a log.
std::string RedactedUrl(const std::string& url);
// Method, URL scheme and characters, header names and values.
base::Error ValidateRequest(const HttpRequest& req);
bool HasHeader(const HttpRequest& req, std::string_view name);

// RoundTrip on either platform: the request's checks, then attempts
// (once(shown_url, &abandoned)) until one is not abandoned by a reset. A
// reset ends an attempt on a connection that leads nowhere now; each reset is
// one change of this device's address, so the attempts are few.
template <class Once>
base::Result<HttpResponse> RoundTripAttempts(const base::Context& ctx, const HttpRequest& req, const Once& once) {
  if (base::Error err = ValidateRequest(req)) return err;
  const std::string shown_url = RedactedUrl(req.url);
  if (ctx.Done()) return base::Errorf("%s %q: %w", req.method, shown_url, ctx.Err());
  for (;;) {
    bool abandoned = false;
    base::Result<HttpResponse> got = once(shown_url, &abandoned);
    if (!abandoned) return got;
  }
}

}  // namespace cwent::platform::http_internal
