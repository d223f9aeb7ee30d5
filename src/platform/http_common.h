#pragma once

// Shared by the platforms' HTTP transports (see http_common.cpp).

#include <string>
#include <string_view>

#include "base/error.h"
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

}  // namespace cwent::platform::http_internal
