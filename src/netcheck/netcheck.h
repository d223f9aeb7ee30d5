#pragma once

// The net check: the addresses at which peers may reach this device's
// WireGuard socket, and how the NAT maps it. One run asks a few reflectors,
// through the socket itself, what they saw, adds the usable interface
// addresses and classifies the mapping. Nothing is kept between runs.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ipv4.h"
#include "base/time.h"
#include "netcheck/binder.h"
#include "netcheck/report.h"
#include "stun/addr.h"

namespace cwent::netcheck {

// One run, on the caller's thread: at most about one time-out per reflector
// plus the name lookups (each bounded by kLookupTimeout).
base::Result<Report> Run(Binder& binder, const Options& opts);

// Whether the interface belongs to an overlay network (this one's or
// another's): the trimmed, lower-cased name begins with one of the overlay
// prefixes or with one of the further names (lower-cased; empty ones ignored).
bool OverlayIface(std::string_view name, const std::vector<std::string>& further = {});

// ---- The pieces of a run, open to the tests ----

// A name lookup never holds the caller's thread longer than this.
inline constexpr base::Duration kLookupTimeout = base::Duration::Seconds(2);

// Interface-name prefixes never used for local candidates, in order.
const std::vector<std::string_view>& skipPrefixes();
// Interface-name prefixes of overlay networks, in order.
const std::vector<std::string_view>& overlayPrefixes();

// host -> its IPv4 addresses, within the time-out.
using LookupFunc = std::function<base::Result<std::vector<base::IPv4Addr>>(const std::string& host, base::Duration)>;

// What a run takes from its surroundings; each empty member means the host's.
struct Env {
  LookupFunc Lookup;
  std::function<base::Time()> Now;             // the report's time
  std::function<base::Monotonic()> Stopwatch;  // round trips
};

base::Result<Report> runWith(Binder& binder, const Options& opts, const Env& env);

// "addr:port" or "[addr]:port" as that address (IPv4-mapped made IPv4);
// else "host:port" looked up for IPv4 only.
base::Result<stun::AddrPort> resolve(std::string_view text, const LookupFunc& lookup);

// Valid, and neither loopback, unspecified, link-local unicast nor multicast.
bool usable(base::IPv4Addr a);

// The trimmed, lower-cased name begins with a non-empty prefix of the list.
bool ifaceExcluded(std::string_view name, const std::vector<std::string_view>& prefixes);

// The usable IPv4 addresses of the interfaces that are up, not loopback and
// not skipped by name, outside opts.Exclude, in ascending order.
base::Result<std::vector<base::IPv4Addr>> localAddrs(const Options& opts);

// "none", "eim", "edm" or "unknown" for the reflectors' answers in order.
std::string classify(const std::vector<stun::AddrPort>& mappings, const std::vector<base::IPv4Addr>& local,
                     uint16_t port);

// Every host interface with its flags and the addresses that carry a prefix
// length.
base::Result<std::vector<Iface>> hostInterfaces();

}  // namespace cwent::netcheck
