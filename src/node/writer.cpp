/*
 * Checks and normalises control addresses and writes the device's record to node.json. An address
 * goes through ParseURL into a URL, from which CheckControlURL decides whether it may be used and
 * NormalizeControlURL builds the form that SameControl compares. LoadOrCreate loads the record, or
 * creates an identity and saves it, and uses SameControl to see whether a saved registration still
 * applies to the requested control. It does not call CheckControlURL, so a caller that needs the
 * check makes it separately. Save locks the state directory before it writes.
 */
#include "node/writer.h"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ipv4.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/crypto.h"
#include "node/url_escape.h"
#include "platform/system.h"

namespace cwent::node {

const base::Error kErrPlainHTTP = base::Error::New(
    "the control address uses plain http to a public or named host; use https (plain http is only for loopback, "
    "private, CGNAT and link-local IP addresses)");

namespace {

constexpr std::string_view kStateFileName = "node.json";
// Owner only: the file holds the private key and the node token.
constexpr uint32_t kStateFileMode = 0600;

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// ---- URLs, read the way Go's net/url reads them, so that an address the
// control and the tray accept or refuse is the same everywhere.

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsHex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
unsigned char Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool InSet(unsigned char c, std::string_view set) { return c != 0 && set.find(static_cast<char>(c)) != set.npos; }

std::optional<std::string> Unescape(std::string_view s, EscapeMode mode) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Two digits must follow: in "a%4" i is 1 and i + 2 equals the size 3, so the text is
      // refused before s[i + 2] is read.
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
      unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
      bool is25 = s.substr(i, 3) == "%25";
      // In a host an escape may stand only for a non-ASCII byte, whose first digit is 8 or more,
      // or for the percent sign: %C3 passes, %41 is refused.
      if (mode == EscapeMode::kHost && Unhex(s[i + 1]) < 8 && !is25) return std::nullopt;
      // A zone may escape more, but the decoded byte must be a blank, a percent sign or one that a
      // host could hold unescaped.
      if (mode == EscapeMode::kZone && !is25 && v != ' ' && ShouldEscape(v, EscapeMode::kHost)) return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
      continue;
    }
    bool host_part = mode == EscapeMode::kHost || mode == EscapeMode::kZone;
    if (host_part && c < 0x80 && ShouldEscape(c, mode)) return std::nullopt;
    out += static_cast<char>(c);
    ++i;
  }
  return out;
}

bool ValidEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    // A percent sign passes without a look at its digits, because ParseURL fills raw_path only
    // after Unescape accepted the same text.
    if (!InSet(c, "!$&'()*+,;=:@[]%") && ShouldEscape(c, EscapeMode::kPath)) return false;
  }
  return true;
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!IsAlnum(c) && !InSet(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// What ParseURL found. The host can be empty, for "host:port" or a bare path for example, so
// callers test it before they use the rest.
struct URL {
  std::string scheme;  // lower case
  bool has_authority = false;
  bool has_user = false;
  std::string host;      // host[:port], unescaped, brackets kept
  std::string path;      // unescaped
  std::string raw_path;  // as written
  bool has_query = false;
  bool has_fragment = false;

  // The host without port and brackets.
  std::string Hostname() const {
    std::string h = host;
    size_t colon = h.rfind(':');
    // Only a tail that reads as a port is cut. "[::1]:8080" loses ":8080" and then its brackets;
    // in "[::1]" the last colon starts ":1]", which is no port, so the address stays whole.
    if (colon != std::string::npos && ValidOptionalPort(std::string_view(h).substr(colon))) h.resize(colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  }
  std::string Port() const {
    size_t colon = host.rfind(':');
    if (colon != std::string::npos && ValidOptionalPort(std::string_view(host).substr(colon))) {
      return host.substr(colon + 1);
    }
    return "";
  }
  // The written form is kept where it is valid because decoding loses a distinction: "/a%2Fb"
  // decodes to "/a/b", and escaping that again would not bring %2F back.
  std::string EscapedPath() const { return ValidEncodedPath(raw_path) ? raw_path : Escape(path, EscapeMode::kPath); }
};

std::optional<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view colon_port = host.substr(close + 1);
    if (!ValidOptionalPort(colon_port)) return std::nullopt;
    // The zone has its own escape rules, so the text is decoded in three pieces.
    // "[fe80::1%25eth0]:80" splits into "[fe80::1", "%25eth0" and "]:80" and comes back as
    // "[fe80::1%eth0]:80".
    size_t zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), EscapeMode::kHost);
      auto h2 = Unescape(host.substr(zone, close - zone), EscapeMode::kZone);
      auto h3 = Unescape(host.substr(close), EscapeMode::kHost);
      if (!h1 || !h2 || !h3) return std::nullopt;
      return *h1 + *h2 + *h3;
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!ValidOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return Unescape(host, EscapeMode::kHost);
}

std::optional<URL> ParseURL(std::string_view raw) {
  for (unsigned char c : raw) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URL u;
  // The fragment goes first, so that a "?", ":" or "/" behind the "#" is not taken for part of the
  // query, scheme or path.
  if (size_t hash = raw.find('#'); hash != std::string_view::npos) {
    if (!Unescape(raw.substr(hash + 1), EscapeMode::kFragment)) return std::nullopt;
    u.has_fragment = true;
    raw = raw.substr(0, hash);
  }
  if (raw.empty()) return u;

  // The scheme: letters, then letters, digits, "+", "-" or "." up to ":".
  std::string_view rest = raw;
  for (size_t i = 0; i < raw.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = base::ToLowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
    }
    break;
  }

  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    // "host:port" reads as a scheme with an opaque part: no host at all.
    if (!u.scheme.empty()) return u;
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) return std::nullopt;
  }
  if ((!u.scheme.empty() || rest.substr(0, 3) != "///") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.has_authority = true;
    std::string_view host = authority;
    // The last "@" splits, so an earlier one belongs to the user information, where ValidUserinfo
    // allows it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (!ValidUserinfo(userinfo) || !Unescape(userinfo, EscapeMode::kUserPassword)) return std::nullopt;
      u.has_user = true;
      host = authority.substr(at + 1);
    }
    std::optional<std::string> parsed = ParseHost(host);
    if (!parsed) return std::nullopt;
    u.host = std::move(*parsed);
  }
  std::optional<std::string> path = Unescape(rest, EscapeMode::kPath);
  if (!path) return std::nullopt;
  u.path = std::move(*path);
  u.raw_path = std::string(rest);
  return u;
}

// ---- IP literals, for the plain-http rule.

// An IPv6 literal (a zone after "%" is allowed and ignored).
std::optional<std::array<uint8_t, 16>> ParseIPv6(std::string_view s) {
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return std::nullopt;
    s = s.substr(0, pct);
  }
  std::array<uint8_t, 16> ip{};
  // Byte index at which "::" stood, or -1 while none was seen. The groups behind it are first
  // stored right after those before it and moved to the end below.
  int ellipsis = -1;
  int i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return ip;
  }
  while (i < 16) {
    size_t n = 0;
    uint32_t v = 0;
    while (n < s.size() && IsHex(s[n])) {
      v = (v << 4) | Unhex(s[n]);
      if (++n > 4) return std::nullopt;
    }
    if (n == 0) return std::nullopt;
    if (n < s.size() && s[n] == '.') {
      // An IPv4 address in the last 32 bits.
      if ((ellipsis < 0 && i != 12) || i + 4 > 16) return std::nullopt;
      // Parse reads the whole rest again, including the digits just taken as hex, so nothing may
      // follow the IPv4 part.
      base::Result<base::IPv4Addr> v4 = base::IPv4Addr::Parse(s);
      if (!v4.ok()) return std::nullopt;
      for (int k = 0; k < 4; ++k) ip[i + k] = v4->octet(k);
      i += 4;
      s = {};
      break;
    }
    ip[i] = static_cast<uint8_t>(v >> 8);
    ip[i + 1] = static_cast<uint8_t>(v);
    i += 2;
    s.remove_prefix(n);
    if (s.empty()) break;
    if (s[0] != ':' || s.size() == 1) return std::nullopt;
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  if (!s.empty()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return ip;
}

bool LocalIPv4(base::IPv4Addr a) {
  return a.IsLoopback() || a.IsUnspecified() || a.IsPrivate() || a.IsLinkLocalUnicast() || a.IsSharedAddressSpace();
}

}  // namespace

std::string OtherControlError::Message() const {
  return base::Sprintf("this device belongs to %s; leave its networks first, or use another --state-dir", Saved);
}

// Expects the host without port or brackets, as Hostname gives it. Names are not resolved: apart
// from localhost, a name fails both parsers and counts as not local.
bool localHTTPHost(std::string_view host_text) {
  std::string host = base::ToLowerASCII(host_text);
  if (host == "localhost") return true;
  if (base::Result<base::IPv4Addr> v4 = base::IPv4Addr::Parse(host); v4.ok()) return LocalIPv4(*v4);
  std::optional<std::array<uint8_t, 16>> ip = ParseIPv6(host);
  if (!ip) return false;
  const std::array<uint8_t, 16>& b = *ip;
  bool zero80 = true;
  for (int k = 0; k < 10; ++k) zero80 = zero80 && b[k] == 0;
  if (zero80 && b[10] == 0xff && b[11] == 0xff) {
    return LocalIPv4(base::IPv4Addr::FromOctets(b[12], b[13], b[14], b[15]));
  }
  bool zero120 = zero80 && b[10] == 0 && b[11] == 0 && b[12] == 0 && b[13] == 0 && b[14] == 0;
  if (zero120 && (b[15] == 0 || b[15] == 1)) return true;  // :: and ::1
  // The mask drops the lowest bit to take in both halves: 0xfd & 0xfe is 0xfc, so fd00::1 is
  // local.
  if ((b[0] & 0xfe) == 0xfc) return true;                  // fc00::/7
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;  // fe80::/10
  return false;
}

std::string NormalizeControlURL(std::string_view text) {
  std::string_view trimmed = base::TrimUnicodeSpace(text);
  std::optional<URL> u = ParseURL(trimmed);
  // Text without a readable host is only trimmed, so it still compares equal to itself.
  if (!u || u->host.empty()) return std::string(TrimTrailingSlashes(trimmed));
  std::string host = base::ToLowerASCII(u->Hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = u->Port();
  bool default_port = (port == "443" && u->scheme == "https") || (port == "80" && u->scheme == "http");
  std::string out = u->scheme + "://" + host;
  if (!port.empty() && !default_port) out += ":" + port;
  out += TrimTrailingSlashes(u->EscapedPath());
  return out;
}

bool SameControl(std::string_view a, std::string_view b) { return NormalizeControlURL(a) == NormalizeControlURL(b); }

base::Error CheckControlURL(std::string_view text, bool allow_plain_http) {
  std::optional<URL> u = ParseURL(base::TrimUnicodeSpace(text));
  if (!u || u->host.empty()) return base::Errorf("the control address %q is not an http(s) URL", text);
  // User information could hold a password: the text is not repeated.
  // A query or a fragment would be glued in front of every request path.
  if (u->has_user || u->has_query || u->has_fragment) {
    return base::Error::New("the control address must not hold user information, a query or a fragment");
  }
  if (u->scheme == "https") return base::Error();
  if (u->scheme == "http") {
    if (allow_plain_http || localHTTPHost(u->Hostname())) return base::Error();
    return kErrPlainHTTP;
  }
  return base::Errorf("the control address %q is not an http(s) URL", text);
}

base::Result<std::string> EncodeLocalState(const LocalState& s) {
  return base::MarshalIndent([&s](base::JsonWriter& w) {
    w.BeginObject();
    // These keys must match the ones DecodeLocalState reads; a field added to one side alone would
    // be lost between Save and Load.
    w.String("node_id", s.NodeID);
    w.String("name", s.Name);
    w.String("control_url", s.ControlURL);
    w.String("identity_public_key", s.IdentityPublicKey);
    w.String("identity_private_key", s.IdentityPrivateKey);
    w.OptString("node_auth_token", s.NodeAuthToken);
    w.StringMap("networks", s.Networks, base::EmptyAs::kEmpty);
    w.EndObject();
  });
}

base::Error Save(const std::string& dir, const LocalState& state) {
  // Locking comes first: it creates the directory if needed and refuses one that another account
  // owns, before the private key is written into it.
  if (base::Error err = LockStateDir(dir)) return err;
  base::Result<std::string> bytes = EncodeLocalState(state);
  if (!bytes.ok()) return bytes.error();
  return base::WriteFileAtomic(platform::JoinPath(dir, kStateFileName), *bytes, kStateFileMode);
}

base::Result<LocalState> LoadOrCreate(const std::string& dir, const std::string& name, const std::string& control_url) {
  std::string control(base::TrimUnicodeSpace(control_url));
  base::Result<LocalState> loaded = Load(dir);
  if (!loaded.ok()) {
    // Only a missing file may lead to a new identity. After another error the old keys may still
    // be there, and a fresh record would overwrite them.
    if (!base::IsNotExist(loaded.error())) return loaded.error();
    crypto::Ed25519KeyPair pair = crypto::Ed25519Generate();
    LocalState fresh;
    fresh.Name = name;
    fresh.IdentityPublicKey = base::EncodeRawStd(pair.public_key);
    fresh.IdentityPrivateKey = base::EncodeRawStd(pair.private_key);
    crypto::Wipe(pair.private_key);
    // The identity reaches the disk before any request that uses it.
    if (base::Error err = Save(dir, fresh)) return err;
    // Set after Save, so the file holds an empty control_url until the caller saves the returned
    // record. If that does not happen, the next call finds "" different from a real address, has
    // no networks to protect and takes the new address.
    fresh.ControlURL = std::move(control);
    return fresh;
  }
  LocalState state = std::move(loaded).value();
  if (!SameControl(state.ControlURL, control)) {
    // A record that still lists networks is not moved to another control; the caller gets the
    // saved address as the error's payload.
    if (!state.Networks.empty()) {
      OtherControlError oce{state.ControlURL};
      std::string message = oce.Message();
      return base::Error::WithPayload(std::move(oce), std::move(message));
    }
    // A registration at one control means nothing at another.
    state.NodeID.clear();
    // The identity keys and the name stay, so the device keeps its identity and loses just the
    // registration.
    state.NodeAuthToken.clear();
  }
  // An empty name keeps the saved one. Nothing is written on this path, so the changes last only
  // if the caller saves the returned record.
  if (!name.empty()) state.Name = name;
  state.ControlURL = std::move(control);
  return state;
}

}  // namespace cwent::node
