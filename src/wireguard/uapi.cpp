/*
 * Parses key=value lines of device configuration into a SetRequest, and converts keys to and from
 * lower-case hex. Lines before the first public_key set device fields; each public_key opens a new
 * peer entry, which the following lines fill until the next one. Parsing only collects changes,
 * and the first bad line returns an error in place of the partial request.
 */
#include "wireguard/uapi.h"

#include "base/format.h"
#include "base/strings.h"

namespace cwent::wireguard {

namespace {

base::Error Invalid(std::string message) { return NewIpcError(kErrnoInvalid, std::move(message)); }

// Takes decimal digits only, so a sign, a space or an empty string gives nullopt. max must fit in
// T, or the final cast would cut the value.
template <class T>
std::optional<T> ParseUnsigned(std::string_view s, uint64_t max) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t next = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so v stays within max and v * 10 cannot wrap for the 16-bit and
    // 32-bit limits used here. With max 65535, the text 65536 fails at its last digit, when 6553
    // becomes 65536.
    if (next < v || next > max) return std::nullopt;
    v = next;
  }
  return static_cast<T>(v);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

base::Error NewIpcError(int code, std::string message) {
  return base::Error::WithPayload(IpcError{code}, std::move(message));
}

base::Result<Key> ParseHexKey(std::string_view text) {
  if (text.size() != 64) return Invalid("invalid key: wrong length");
  Key k;
  for (size_t i = 0; i < 32; ++i) {
    int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Invalid("invalid key: not lower-case hex");
    // The first digit is the high half: a7 gives 10 << 4 | 7, which is 167.
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

std::string HexKey(const Key& key) { return base::HexLower(key); }

base::Result<SetRequest> ParseSetRequest(std::string_view text, const EndpointParser& parse_endpoint) {
  SetRequest req;
  PeerChange* peer = nullptr;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line may lack a newline. Without the npos case, nl + 1 would wrap to 0 and the same
    // text would be parsed again without end.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) continue;
    // Splits at the first '=', so any later one stays in the value.
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return Invalid(base::Sprintf("line without '=': %q", line));
    std::string_view key = line.substr(0, eq);
    std::string_view value = line.substr(eq + 1);

    if (key == "public_key") {
      auto k = ParseHexKey(value);
      if (!k.ok()) return k.error();
      // A repeated public_key gets another entry; duplicates are not merged here.
      req.peers.emplace_back();
      peer = &req.peers.back();
      peer->public_key = *k;
      continue;
    }
    // Device keys are known only until the first public_key. After that, a listen_port line falls
    // through to the peer keys and is refused.
    if (peer == nullptr) {
      if (key == "private_key") {
        auto k = ParseHexKey(value);
        if (!k.ok()) return k.error();
        req.private_key = *k;
      } else if (key == "listen_port") {
        auto p = ParseUnsigned<uint16_t>(value, 65535);
        if (!p) return Invalid(base::Sprintf("invalid listen_port %q", value));
        req.listen_port = *p;
      } else if (key == "fwmark") {
        // An empty fwmark means 0, whereas an empty listen_port is an error.
        auto m = value.empty() ? std::optional<uint32_t>(0) : ParseUnsigned<uint32_t>(value, 0xffffffffu);
        if (!m) return Invalid(base::Sprintf("invalid fwmark %q", value));
        req.fwmark = *m;
      } else if (key == "replace_peers") {
        if (value != "true") return Invalid(base::Sprintf("invalid replace_peers %q", value));
        req.replace_peers = true;
      } else {
        return Invalid(base::Sprintf("invalid device key %q", key));
      }
      continue;
    }
    if (key == "remove") {
      if (value != "true") return Invalid(base::Sprintf("invalid remove %q", value));
      peer->remove = true;
    } else if (key == "update_only") {
      if (value != "true") return Invalid(base::Sprintf("invalid update_only %q", value));
      peer->update_only = true;
    } else if (key == "preshared_key") {
      auto k = ParseHexKey(value);
      if (!k.ok()) return k.error();
      peer->preshared_key = *k;
    } else if (key == "endpoint") {
      auto ep = parse_endpoint(value);
      if (!ep.ok()) return Invalid(base::Sprintf("invalid endpoint %q: %s", value, ep.error().message()));
      peer->endpoint = *ep;
    } else if (key == "persistent_keepalive_interval") {
      auto v = ParseUnsigned<uint16_t>(value, 65535);
      if (!v) return Invalid(base::Sprintf("invalid persistent_keepalive_interval %q", value));
      peer->persistent_keepalive = *v;
    } else if (key == "replace_allowed_ips") {
      if (value != "true") return Invalid(base::Sprintf("invalid replace_allowed_ips %q", value));
      peer->replace_allowed_ips = true;
    } else if (key == "allowed_ip") {
      AllowedIPChange change;
      if (!value.empty() && value[0] == '-') {
        change.remove = true;
        value.remove_prefix(1);
      }
      // Tested before the IPv4 parse so that an IPv6 prefix gets its own message.
      if (value.find(':') != std::string_view::npos) {
        return Invalid(base::Sprintf("invalid allowed_ip %q: IPv6 allowed IPs are not supported", value));
      }
      auto p = base::IPv4Prefix::Parse(value);
      if (!p.ok()) return Invalid(base::Sprintf("invalid allowed_ip %q", value));
      change.prefix = p->Masked();
      peer->allowed_ips.push_back(change);
    } else if (key == "protocol_version") {
      // Only checked, not stored: 1 is the sole version accepted, and leaving the line out is
      // fine.
      if (value != "1") return Invalid(base::Sprintf("invalid protocol_version %q", value));
    } else {
      return Invalid(base::Sprintf("invalid peer key %q", key));
    }
  }
  return req;
}

}  // namespace cwent::wireguard
