#pragma once

// Percent-encoding of URL parts the way Go's net/url decides it, for the
// control client's request paths and queries and the control address check.

#include <string>
#include <string_view>

namespace cwent::node {

// The part of a URL a text goes into (Go's encodePath, encodePathSegment, ...).
enum class EscapeMode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

// Whether byte c must be percent-encoded in that part.
bool ShouldEscape(unsigned char c, EscapeMode mode);

// s with every byte ShouldEscape names as %XX (upper-case hex). A blank is %20
// in every part: a "+" in a query reads as a blank only to form decoders.
std::string Escape(std::string_view s, EscapeMode mode);

}  // namespace cwent::node
