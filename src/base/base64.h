#pragma once

// Base64 in the three forms the system uses, with Go's encoding/base64
// decoding rules: characters outside the alphabet and wrong padding are
// refused ("illegal base64 data at input byte N", N counted in the input as
// given), CR and LF anywhere are skipped, and non-zero bits left over in the
// last character are accepted.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cwent::base {

// Standard alphabet with "=" padding (WireGuard keys on the wire).
std::string EncodeStd(std::span<const uint8_t> data);
std::string EncodeStd(std::string_view data);
Result<std::vector<uint8_t>> DecodeStd(std::string_view text);

// Standard alphabet without padding (identity keys in node.json).
std::string EncodeRawStd(std::span<const uint8_t> data);
std::string EncodeRawStd(std::string_view data);
Result<std::vector<uint8_t>> DecodeRawStd(std::string_view text);

// URL-safe alphabet ("-" and "_") without padding (relay session keys,
// registration proofs).
std::string EncodeRawURL(std::span<const uint8_t> data);
std::string EncodeRawURL(std::string_view data);
Result<std::vector<uint8_t>> DecodeRawURL(std::string_view text);

// The decoded bytes as a string, for callers that keep bytes in text.
std::string BytesToString(std::span<const uint8_t> data);

}  // namespace cwent::base
