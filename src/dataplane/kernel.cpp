/*
 * Sets up and maintains a WireGuard interface by running the wg program and a tunnel installer
 * through the replaceable calls in KernelOps, and builds the PowerShell text for host routes.
 * Configure makes or reads the private key, then either leaves an answering tunnel alone or writes
 * a config and installs one. ReconcilePeers and SetPeerEndpoint check a peer's fields before they
 * reach an argument list, run wg set, then ask for the host route. Both drop the cached endpoint
 * listing, which PeerEndpoint otherwise reuses for up to a second.
 */
#include "dataplane/kernel.h"

#include <cstdio>
#include <string_view>
#include <unordered_set>

#include "base/base64.h"
#include "base/files.h"
#include "base/format.h"
#include "base/ipv4.h"
#include "base/strings.h"
#include "crypto/crypto.h"

namespace cwent::dataplane {
namespace {

using base::Fields;
using base::TrimSpace;

bool blank(const std::string& s) { return TrimSpace(s).empty(); }

// An empty dir gives the bare name, and a dir that already ends in either slash gets no second
// one: "state/" and "a" give "state/a".
std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  char last = dir.back();
  if (last == '/' || last == '\\') return dir + name;
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

// Both outputs of a finished program, trimmed, for a message.
std::string outputOf(const base::ProcessResult& r) {
  std::string all = r.stdout_text + r.stderr_text;
  return std::string(TrimSpace(all));
}

// Callers test err first. output feeds their messages, while stdout_text stays untrimmed and free
// of stderr text, for keys and peer lists that are parsed.
struct Ran {
  base::Error err;     // a start failure or a non-zero exit
  std::string output;  // both outputs, trimmed
  std::string stdout_text;
};

Ran runProgram(const KernelOps& ops, std::vector<std::string> argv, std::optional<std::string> stdin_data = {}) {
  base::ProcessOptions po;
  po.argv = std::move(argv);
  po.stdin_data = std::move(stdin_data);
  auto r = ops.run(po);
  // A program that never started has no output to report, so only err is filled.
  if (!r.ok()) return {r.error(), "", ""};
  Ran ran{r->ExitError(), outputOf(*r), r->stdout_text};
  return ran;
}

}  // namespace

// Hashes the key's text as given, not its decoded bytes, and keeps the first 6 digest bytes as 12
// lowercase hex digits.
std::string PublicKeyFingerprint(const std::string& public_key) {
  auto d = crypto::Sha256(crypto::AsBytes(public_key));
  std::string out;
  for (int i = 0; i < 6; ++i) out += base::Sprintf("%02x", static_cast<unsigned>(d[i]));
  return out;
}

std::string TunnelConfigText(const std::string& private_key, const std::string& address, int listen_port) {
  return base::Sprintf("[Interface]\r\nPrivateKey = %s\r\nAddress = %s/32\r\nListenPort = %d\r\n", private_key,
                       address, listen_port);
}

namespace {

// A single-quoted PowerShell string's body.
std::string psQuoted(const std::string& text) {
  std::string quoted;
  for (char c : text) {
    quoted += c;
    // Inside single quotes PowerShell reads two quotes as one, so O'Neil becomes O''Neil. Left
    // single, the quote would end the string and the rest of the name would be read as script.
    if (c == '\'') quoted += '\'';
  }
  return quoted;
}

}  // namespace

// The script adds a route only when the lookup finds none, so running it again changes nothing,
// and ActiveStore keeps the route from outliving a restart. PruneRoutesScript selects routes by
// kHostRouteMetric, so a change to the metric written here has to be matched there.
base::Result<std::string> RouteScript(const std::string& iface, const std::string& prefix) {
  auto p = base::IPv4Prefix::Parse(prefix);
  if (!p.ok()) return base::Errorf("install route %q: not an IPv4 prefix", prefix);
  std::string masked = p->Masked().String();
  std::string quoted = psQuoted(iface);
  return base::Sprintf(
      "$ErrorActionPreference='Stop'; $i=Get-NetIPInterface -InterfaceAlias '%s' -AddressFamily IPv4 | "
      "Select-Object -First 1; if(-not $i){throw 'Corwent interface not found'}; $r=Get-NetRoute "
      "-DestinationPrefix '%s' -InterfaceIndex $i.InterfaceIndex -ErrorAction SilentlyContinue; if(-not $r)"
      "{New-NetRoute -DestinationPrefix '%s' -InterfaceIndex $i.InterfaceIndex -NextHop '0.0.0.0' -RouteMetric 5 "
      "-PolicyStore ActiveStore | Out-Null}",
      quoted, masked, masked);
}

// Removes only active /32 routes on this interface that carry kHostRouteMetric and are not in
// keep; routes with another metric or length stay. A missing interface ends the script quietly, as
// there is nothing to prune, whereas RouteScript fails on it.
std::string PruneRoutesScript(const std::string& iface, const std::set<std::string>& keep) {
  std::string list;
  for (const auto& k : keep) {
    auto p = base::IPv4Prefix::Parse(k);
    // An entry that does not parse is dropped from the list and so protects no route.
    if (!p.ok()) continue;
    list += (list.empty() ? "'" : ",'") + p->Masked().String() + "'";
  }
  return base::Sprintf(
      "$ErrorActionPreference='Stop'; $i=Get-NetIPInterface -InterfaceAlias '%s' -AddressFamily IPv4 "
      "-ErrorAction SilentlyContinue | Select-Object -First 1; if(-not $i){return}; $keep=@(%s); "
      "Get-NetRoute -InterfaceIndex $i.InterfaceIndex -AddressFamily IPv4 -PolicyStore ActiveStore "
      "-ErrorAction SilentlyContinue | Where-Object { $_.DestinationPrefix -like '*/32' -and $_.RouteMetric -eq %d "
      "-and $keep -notcontains $_.DestinationPrefix } | Remove-NetRoute -Confirm:$false",
      psQuoted(iface), list, kHostRouteMetric);
}

// Blank text and "roaming" in any letter case mean no endpoint and give an empty string, which is
// not an error. Anything else is rebuilt from its parsed address and port, so callers pass on the
// normalized text rather than the input.
base::Result<std::string> ParsePeerEndpoint(const std::string& endpoint) {
  std::string_view t = TrimSpace(endpoint);
  if (t.empty() || base::ToLowerASCII(t) == "roaming") return std::string();
  auto refuse = [&] { return base::Errorf("endpoint %.80q is not an IPv4 address and port", endpoint); };
  size_t colon = t.rfind(':');
  if (colon == std::string_view::npos) return refuse();
  auto addr = base::IPv4Addr::Parse(t.substr(0, colon));
  if (!addr.ok()) return refuse();
  std::string_view port_text = t.substr(colon + 1);
  // At most five digits keeps the value below at 99999 or less, so it cannot overflow before the
  // range check. A leading zero is refused, but a lone "0" passes here and fails that check
  // instead.
  if (port_text.empty() || port_text.size() > 5 || (port_text.size() > 1 && port_text[0] == '0')) return refuse();
  uint32_t port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return refuse();
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return refuse();
  return base::Sprintf("%s:%d", addr->String(), port);
}

bool ValidPeerKey(const std::string& text) {
  auto raw = base::DecodeStd(text);
  // The length is checked after decoding: a WireGuard key is 32 bytes, whatever its text looks
  // like.
  return raw.ok() && raw->size() == 32;
}

bool ValidInterfaceName(const std::string& name) {
  // Linux allows 15 characters in an interface name. A leading dash could be read as an option by
  // a program, and "." and ".." are directory names; slashes and spaces fall to the character
  // check below.
  if (name.empty() || name.size() > 15 || name == "." || name == ".." || name.front() == '-') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
              c == '-';
    if (!ok) return false;
  }
  return true;
}

WireGuard::WireGuard(std::string interface, int listen_port, std::string state_dir, KernelOps ops,
                     std::shared_ptr<base::Logger> log)
    : interface_(std::move(interface)),
      listen_port_(listen_port),
      state_dir_(std::move(state_dir)),
      log_(std::move(log)) {
  // Each call left empty is filled on its own, so a caller can replace just run or the clock and
  // keep the platform's other calls.
  KernelOps d = DefaultKernelOps();
  if (!ops.find_program) ops.find_program = d.find_program;
  if (!ops.run) ops.run = d.run;
  if (!ops.install_tunnel) ops.install_tunnel = d.install_tunnel;
  if (!ops.ensure_route) ops.ensure_route = d.ensure_route;
  if (!ops.prune_routes) ops.prune_routes = d.prune_routes;
  if (!ops.sleep) ops.sleep = d.sleep;
  if (!ops.now) ops.now = d.now;
  ops_ = std::move(ops);
}

std::string WireGuard::keyPath() const { return joinPath(state_dir_, "wireguard.key"); }
std::string WireGuard::configPath() const { return joinPath(state_dir_, interface_ + ".conf"); }

base::Result<std::string> WireGuard::wgExe() const { return ops_.find_program(kWgProgram); }

// Gives the key file's path and the public key, making the private key on first use. The public
// key is worked out anew by wg pubkey on each call, so it follows from what the file holds.
base::Result<WireGuard::KeyInfo> WireGuard::EnsureKey() {
  if (auto err = base::MkdirAll(state_dir_, 0700)) return err;
  auto wg = wgExe();
  if (!wg.ok()) return wg.error();
  std::string path = keyPath();
  auto data = base::ReadFileNoFollow(path, 4096);
  std::string key;
  if (!data.ok()) {
    // Only a missing file leads to a new key. After any other read failure, writing one could
    // replace an identity that peers already know.
    if (!base::IsNotExist(data.error())) return data.error();
    Ran gen = runProgram(ops_, {*wg, "genkey"});
    if (gen.err) return base::Wrap("wg genkey", gen.err);
    key = std::string(TrimSpace(gen.stdout_text));
    if (key.empty()) return base::Error::New("wg genkey returned an empty key");
    // Written once and never rewritten: both dataplanes present this key.
    if (auto err = base::WriteFileAtomic(path, key + "\n", 0600)) return err;
  } else {
    key = std::string(TrimSpace(*data));
  }
  // The private key goes in through standard input because a program's arguments can be visible to
  // other processes.
  Ran pub = runProgram(ops_, {*wg, "pubkey"}, key + "\n");
  // Comes before the error check so that a failed wg pubkey run also clears this buffer.
  crypto::Wipe({reinterpret_cast<uint8_t*>(key.data()), key.size()});
  if (pub.err) return base::Wrap("wg pubkey", pub.err);
  return KeyInfo{path, std::string(TrimSpace(pub.stdout_text))};
}

// Returns the public key once the interface answers wg show. An answering tunnel returns before
// the config is written, so a different address or port given here does not reach it.
base::Result<std::string> WireGuard::Configure(const std::string& address) {
  if (interface_.empty()) return base::Error::New("interface name is required");
  if (listen_port_ < 1 || listen_port_ > 65535) return base::Errorf("invalid listen port %d", listen_port_);
  auto key = EnsureKey();
  if (!key.ok()) return key.error();
  // EnsureKey hands back only the path and the public key, so the config text needs the private
  // key read again.
  auto data = base::ReadFileNoFollow(key->path, 4096);
  if (!data.ok()) return data.error();
  auto wg = wgExe();
  if (!wg.ok()) return wg.error();
  auto tunnel = ops_.find_program(kTunnelProgram);
  if (!tunnel.ok()) return tunnel.error();

  // A tunnel that answers is left exactly as it is.
  if (!runProgram(ops_, {*wg, "show", interface_}).err) return key->public_key;

  // priv and conf both hold the private key in clear. Each is wiped right after its last use, and
  // conf before werr is tested, so a failed write does not skip the wipe.
  std::string priv(TrimSpace(*data));
  std::string conf = TunnelConfigText(priv, address, listen_port_);
  crypto::Wipe({reinterpret_cast<uint8_t*>(priv.data()), priv.size()});
  base::Error werr = base::WriteFileAtomic(configPath(), conf, 0600);
  crypto::Wipe({reinterpret_cast<uint8_t*>(conf.data()), conf.size()});
  if (werr) return werr;

  // The installer gets the whole ops table, so it can run programs through the same replaced calls
  // as this class.
  auto inst = ops_.install_tunnel(ops_, *tunnel, interface_, configPath());
  if (inst.err) return base::Errorf("install WireGuard tunnel service: %v: %s", inst.err, inst.output);

  auto start = ops_.now();
  // An installed service may take a while to bring its interface up. The interface is tried before
  // the clock is read, so there is at least one try and a last one after the final sleep; with 250
  // ms sleeps and instant runs that makes 41 tries in 10 seconds.
  for (;;) {
    if (!runProgram(ops_, {*wg, "show", interface_}).err) return key->public_key;
    if (ops_.now().Since(start) >= base::Duration::Seconds(10)) break;
    ops_.sleep(base::Duration::Milliseconds(250));
  }
  return base::Errorf("WireGuard tunnel %s did not become ready", interface_);
}

namespace {

// The arguments that set one peer: its key, its host address, and its
// endpoint with a keep-alive when it has one.
std::vector<std::string> peerClause(const std::string& public_key, const std::string& address,
                                    const std::string& endpoint) {
  std::vector<std::string> clause = {"peer", public_key, "allowed-ips", address + "/32"};
  // Without an endpoint neither option is passed, so wg keeps the endpoint it already has for the
  // peer. The keep-alive of 25 seconds holds a NAT mapping open on idle links.
  if (!blank(endpoint)) {
    clause.insert(clause.end(), {"endpoint", endpoint, "persistent-keepalive", "25"});
  }
  return clause;
}

}  // namespace

// Sets a single peer in a command of its own. The fields go to wg as they are, so they must have
// passed checkPeer first.
base::Error WireGuard::runPeerCommand(const std::string& wg, const std::string& public_key,
                                      const std::string& address, const std::string& endpoint,
                                      const std::string& what) {
  std::vector<std::string> argv = {wg, "set", interface_};
  auto clause = peerClause(public_key, address, endpoint);
  argv.insert(argv.end(), clause.begin(), clause.end());
  Ran r = runProgram(ops_, std::move(argv));
  if (r.err) return base::Errorf("%s %s: %v: %s", what, address, r.err, r.output);
  return {};
}

void WireGuard::logSkipped(const base::Error& err) {
  if (!log_) return;
  constexpr size_t kRemembered = 256;
  // A bad record comes back on every pass, so each message is logged once. Emptying the set at 256
  // entries bounds its memory, at the price of logging some messages again.
  if (skipped_.size() >= kRemembered) skipped_.clear();
  if (skipped_.insert(err.message()).second) log_->Printf("skipped a peer: %v", err);
}

namespace {

// The peer fields that reach the tools: a key that is not a key, an address
// that is not one, or an endpoint the tools would try to resolve is refused
// before any program starts.
base::Result<std::string> checkPeer(const std::string& public_key, const std::string& address,
                                    const std::string& endpoint, const char* what) {
  // The address is tested first, quoted and cut to 40 characters, because the later messages print
  // it in full and unquoted.
  if (!base::IPv4Addr::Parse(address).ok()) return base::Errorf("%s %.40q: not an IPv4 address", what, address);
  if (!ValidPeerKey(public_key)) {
    return base::Errorf("%s %s: public key %.60q is not a WireGuard key", what, address, public_key);
  }
  auto ep = ParsePeerEndpoint(endpoint);
  if (!ep.ok()) return base::Errorf("%s %s: %v", what, address, ep.error());
  return ep;
}

// One wg command carries many peers, so a pass starts a few programs
// whatever the number of peers. Its arguments stay well inside the shortest
// command line of the platforms (32767 characters on Windows).
constexpr size_t kBatchBytes = 16 * 1024;

// "peer <key> ..." clauses cut into commands of at most kBatchBytes.
std::vector<std::vector<size_t>> batches(const std::vector<std::vector<std::string>>& clauses) {
  // Holds indexes into clauses, in their order. Three clauses of 6000 bytes give {0, 1} and {2},
  // as the third would bring the sum to 18000, over 16384. A clause larger than the limit still
  // gets a batch of its own, and no clauses give no batches, so no program runs.
  std::vector<std::vector<size_t>> out;
  size_t bytes = 0;
  for (size_t i = 0; i < clauses.size(); ++i) {
    size_t n = 0;
    // The extra byte stands for the space between arguments: "peer" counts as 5.
    for (const auto& a : clauses[i]) n += a.size() + 1;
    if (out.empty() || (bytes + n > kBatchBytes && !out.back().empty())) {
      out.emplace_back();
      bytes = 0;
    }
    out.back().push_back(i);
    bytes += n;
  }
  return out;
}

// Runs "wg set <iface> <clauses...>" in batches; failed makes the error of
// one clause that failed alone.
std::vector<base::Error> runPeerBatches(const KernelOps& ops, const std::string& wg, const std::string& iface,
                                        const std::vector<std::vector<std::string>>& clauses,
                                        const std::function<base::Error(size_t, const Ran&)>& failed) {
  // Runs parallel to clauses: an empty error at index i means that clause i was applied.
  std::vector<base::Error> errs(clauses.size());
  auto command = [&](const std::vector<size_t>& idx) {
    std::vector<std::string> argv = {wg, "set", iface};
    for (size_t i : idx) argv.insert(argv.end(), clauses[i].begin(), clauses[i].end());
    return runProgram(ops, std::move(argv));
  };
  for (const auto& batch : batches(clauses)) {
    Ran r = command(batch);
    if (!r.err) continue;
    // This clause has already been tried alone, so its result is final and a second run would add
    // nothing.
    if (batch.size() == 1) {
      errs[batch[0]] = failed(batch[0], r);
      continue;
    }
    // The tools stop at the first clause they cannot apply: peer by peer
    // again, so only the failing peers fail.
    for (size_t i : batch) {
      // Clauses ahead of the failing one may already be in effect; setting or removing the same
      // peer again leaves the same state. A failed batch of n therefore costs n + 1 runs.
      Ran one = command({i});
      if (one.err) errs[i] = failed(i, one);
    }
  }
  return errs;
}

}  // namespace

base::Error WireGuard::ReconcilePeers(const std::vector<PeerConfig>& peers) {
  auto wg = wgExe();
  if (!wg.ok()) return wg.error();
  forgetSnapshot();
  // One peer's bad record or failed command never holds up the others: every
  // peer is tried, stale peers are removed, and the first error is the
  // pass's.
  // A failure of this device outranks a skipped peer.
  base::Error first;
  auto note = [&first](base::Error err) {
    // An empty error is ignored. After a skipped peer, a route failure and a command failure,
    // first holds the route failure: it replaces the skip, and nothing replaces it.
    if (err && (!first || (first.Is(kErrPeerSkipped) && !err.Is(kErrPeerSkipped)))) first = std::move(err);
  };
  std::unordered_set<std::string> wanted;
  // The host routes of every wanted peer; any other this dataplane made goes.
  std::set<std::string> routed;
  std::vector<std::vector<std::string>> clauses;
  std::vector<const PeerConfig*> set;
  for (const auto& p : peers) {
    // A record with no key or address is passed over without a log line or an error, and does not
    // count as wanted.
    if (blank(p.PublicKey) || blank(p.Address)) continue;
    auto ep = checkPeer(p.PublicKey, p.Address, p.Endpoint, "configure peer");
    if (!ep.ok()) {
      logSkipped(ep.error());
      // Keeps the check's own message and puts kErrPeerSkipped in the cause chain, where note and
      // the callers find it with Is.
      note(base::Error::WithCause(ep.error().message(), kErrPeerSkipped));
      // The refused record adds nothing to wanted or routed, so a peer the device still has under
      // that key is treated as stale below.
      continue;
    }
    // Wanted from here on: a peer whose command fails keeps what it had.
    wanted.insert(p.PublicKey);
    // checkPeer has already parsed this address, so the result can be used without testing it
    // again.
    routed.insert(base::IPv4Addr::Parse(p.Address)->String() + "/32");
    clauses.push_back(peerClause(p.PublicKey, p.Address, *ep));
    // Stays in step with clauses, so index i of a failed clause leads back to its peer. The
    // pointers are valid because peers is not changed during the call.
    set.push_back(&p);
  }
  auto errs = runPeerBatches(ops_, *wg, interface_, clauses, [&](size_t i, const Ran& r) {
    return base::Errorf("configure peer %s: %v: %s", set[i]->Address, r.err, r.output);
  });
  for (size_t i = 0; i < set.size(); ++i) {
    if (errs[i]) {
      note(std::move(errs[i]));
      // No route is requested for a peer that wg refused, but its address is in routed, so pruning
      // spares a route it had before.
      continue;
    }
    note(ops_.ensure_route(ops_, interface_, set[i]->Address + "/32"));
  }
  // A peer that left, was removed or took another address takes its route
  // with it in this pass, as do the routes an earlier run left.
  note(ops_.prune_routes(ops_, interface_, routed));
  Ran list = runProgram(ops_, {*wg, "show", interface_, "peers"});
  if (list.err) {
    note(base::Wrap("list wireguard peers", list.err));
    // Without the device's list nothing can be called stale, so the pass ends here with no peer
    // removed.
    return first;
  }
  std::vector<std::vector<std::string>> stale;
  for (const auto& key : Fields(list.stdout_text)) {
    // Keys are compared as text, in the base64 form that wg prints.
    if (!wanted.count(key)) stale.push_back({"peer", key, "remove"});
  }
  for (auto& err : runPeerBatches(ops_, *wg, interface_, stale, [](size_t, const Ran& r) {
         return base::Errorf("remove stale peer: %v: %s", r.err, r.output);
       })) {
    note(std::move(err));
  }
  return first;
}

base::Error WireGuard::SetPeerEndpoint(const std::string& public_key, const std::string& address,
                                       const std::string& endpoint) {
  // A direct request for one peer must name it, so blank fields are an error here, while
  // ReconcilePeers passes over them.
  if (blank(public_key) || blank(address)) return base::Error::New("peer public key and address are required");
  auto ep = checkPeer(public_key, address, endpoint, "set peer endpoint");
  if (!ep.ok()) return ep.error();
  auto wg = wgExe();
  if (!wg.ok()) return wg.error();
  forgetSnapshot();
  if (auto err = runPeerCommand(*wg, public_key, address, *ep, "set peer endpoint")) return err;
  return ops_.ensure_route(ops_, interface_, address + "/32");
}

// Takes the lock itself, so it must not be called with the lock held.
void WireGuard::forgetSnapshot() {
  std::lock_guard lk(snapshot_->mu);
  snapshot_->valid = false;
}

// One wg run lists every peer, so asking for a thousand peers within a second starts one program.
// The lock is held during the run, which makes simultaneous callers wait and share its result.
base::Result<std::string> WireGuard::PeerEndpoint(const std::string& public_key) {
  std::lock_guard lk(snapshot_->mu);
  base::Monotonic at = ops_.now();
  // A clock reading earlier than the snapshot's also counts as stale, since no age can be worked
  // out from it.
  if (!snapshot_->valid || at < snapshot_->at || at.Since(snapshot_->at) >= base::Duration::Seconds(1)) {
    auto wg = wgExe();
    if (!wg.ok()) return wg.error();
    base::ProcessOptions po;
    po.argv = {*wg, "show", interface_, "endpoints"};
    auto r = ops_.run(po);
    if (!r.ok()) return r.error();
    if (auto err = r->ExitError()) return err;
    snapshot_->output = std::move(r->stdout_text);
    // Uses the time read before wg started, so the listing's age includes the run itself. The
    // failure returns above leave the snapshot unusable, and the next call tries again.
    snapshot_->at = at;
    snapshot_->valid = true;
  }
  std::string_view out = TrimSpace(snapshot_->output);
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t nl = out.find('\n', pos);
    std::string_view line = out.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    auto f = Fields(line);
    // A line holds a key and its endpoint, and wg prints "(none)" where there is none. That case
    // and a key that is not listed both give an empty string.
    if (f.size() >= 2 && f[0] == public_key) return f[1] == "(none)" ? std::string() : f[1];
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::string();
}

}  // namespace cwent::dataplane
