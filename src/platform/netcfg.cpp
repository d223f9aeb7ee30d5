/*
 * Holds the portable logic of adapter configuration: a stable GUID made from an adapter name, the
 * interface each address is routed through, and a bounded retry for adapters that are not visible
 * yet. RouteIfaces asks RouteSource for the local address the system would use, then looks for its
 * holder in a single interface list.
 */
#include "platform/netcfg.h"

#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "crypto/crypto.h"
#include "platform/netif.h"

namespace cwent::platform {

namespace {
// 25 tries with 200 ms after each give a fresh adapter about 5 seconds to appear.
constexpr int kNotFoundTries = 25;
constexpr base::Duration kNotFoundWait = base::Duration::Milliseconds(200);
constexpr std::string_view kGUIDLabel = "Corwent Wintun adapter";

std::string nameHolding(const std::vector<NetInterface>& ifaces, base::IPv4Addr address) {
  for (const auto& ni : ifaces) {
    for (const auto& a : ni.Addrs) {
      if (a.addr() == address) return ni.Name;
    }
  }
  return std::string();
}

}  // namespace

AdapterGUIDValue AdapterGUID(std::string_view name) {
  std::string input(kGUIDLabel);
  // The NUL separates label and name in the hashed bytes. Changing the label, the separator or the
  // folding below would give existing adapters a different GUID.
  input.push_back('\0');
  input += base::ToLowerASCII(base::TrimSpace(name));
  auto sum = crypto::Sha256(crypto::ByteView(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  // The version-5 and RFC 4122 variant bits of a name-based UUID.
  sum[6] = static_cast<uint8_t>((sum[6] & 0x0F) | 0x50);
  sum[8] = static_cast<uint8_t>((sum[8] & 0x3F) | 0x80);
  AdapterGUIDValue g;
  // Joining the bytes by shifts, high byte first, gives the same value on any host byte order: dd
  // 92 6d 56 becomes 0xdd926d56.
  g.data1 = (uint32_t{sum[0]} << 24) | (uint32_t{sum[1]} << 16) | (uint32_t{sum[2]} << 8) | uint32_t{sum[3]};
  g.data2 = static_cast<uint16_t>((sum[4] << 8) | sum[5]);
  g.data3 = static_cast<uint16_t>((sum[6] << 8) | sum[7]);
  for (int i = 0; i < 8; ++i) g.data4[i] = sum[8 + i];
  return g;
}

std::vector<base::Result<std::string>> RouteIfaces(const std::vector<std::string>& addresses) {
  std::vector<base::Result<std::string>> out;
  out.reserve(addresses.size());
  std::optional<base::Result<std::vector<NetInterface>>> ifaces;
  for (const auto& address : addresses) {
    auto src = RouteSource(address);
    if (!src.ok()) {
      out.emplace_back(src.error());
      continue;
    }
    // The list is read at the first address that has a source and then reused, even when reading
    // it failed, so later addresses report the same error.
    if (!ifaces) ifaces = Interfaces();
    if (!ifaces->ok()) {
      out.emplace_back(ifaces->error());
      continue;
    }
    out.emplace_back(nameHolding(**ifaces, *src));
  }
  return out;
}

base::Error RetryNotFound(const std::function<base::Error()>& op,
                          const std::function<bool(const base::Error&)>& not_found,
                          const std::function<void(base::Duration)>& sleep) {
  base::Error err;
  for (int i = 0; i < kNotFoundTries; ++i) {
    err = op();
    if (!err || !not_found(err)) return err;
    sleep(kNotFoundWait);
  }
  return err;
}

}  // namespace cwent::platform
