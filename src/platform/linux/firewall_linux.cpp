// Firewall argument lines applied as nftables rules: each named rule is one
// input-hook chain of table "inet cwent" that holds the rule, so replacing
// or removing a rule never touches anything else.

#include "platform/linux/firewall_linux.h"

#include <algorithm>
#include <map>
#include <set>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/ipv4.h"
#include "base/process.h"
#include "platform/firewall.h"

namespace cwent::platform {
namespace linux_internal {
namespace {

constexpr std::string_view kTable = "inet cwent";
constexpr size_t kMaxNameBytes = 128;
const base::Duration kNftTimeout = base::Duration::Seconds(30);

// Rule names become nft chain names, which nft takes only as bare
// identifiers: a letter, then letters, digits, '_', '-' and '.'. The
// alphabet also keeps quotes, blanks and separators out of the script.
bool ValidRuleName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.';
  });
}

// Splits at blanks; a double-quoted part stays in its word without the quotes.
base::Result<std::vector<std::string>> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  bool have = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (c == ' ' && !quoted) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
    } else {
      if (static_cast<unsigned char>(c) < 0x20) return base::Error::New("firewall line holds a control character");
      cur += c;
      have = true;
    }
  }
  if (quoted) return base::Error::New("firewall line has an unclosed quote");
  if (have) words.push_back(cur);
  return words;
}

std::string Chain(std::string_view name) { return base::Sprintf("%s %s", kTable, name); }

}  // namespace

base::Result<std::string> NftScript(const std::string& line) {
  auto words = Words(line);
  if (!words.ok()) return words.error();
  const std::vector<std::string>& w = *words;
  auto refuse = [&](std::string_view why) { return base::Errorf("firewall line %q: %s", line, why); };
  if (w.size() < 4 || w[0] != "advfirewall" || w[1] != "firewall" || (w[2] != "add" && w[2] != "delete") ||
      w[3] != "rule") {
    return refuse("not a rule change");
  }
  std::map<std::string, std::string> kv;
  for (size_t i = 4; i < w.size(); ++i) {
    size_t eq = w[i].find('=');
    if (eq == std::string::npos || eq == 0) return refuse("expected key=value");
    if (!kv.emplace(w[i].substr(0, eq), w[i].substr(eq + 1)).second) return refuse("repeated key");
  }
  auto take = [&](const std::string& key) {
    auto it = kv.find(key);
    if (it == kv.end()) return std::string();
    std::string v = it->second;
    kv.erase(it);
    return v;
  };
  std::string name = take("name");
  if (!ValidRuleName(name)) return refuse("rule name is not a valid nftables chain name");
  std::string chain = Chain(name);
  std::string script = base::Sprintf("add table %s\n", kTable);
  if (w[2] == "delete") {
    if (!kv.empty()) return refuse("unexpected key");
    // Adding first makes the removal of a missing rule succeed.
    script += base::Sprintf("add chain %s\nflush chain %s\ndelete chain %s\n", chain, chain, chain);
    return script;
  }

  if (take("dir") != "in" || take("action") != "allow") return refuse("only inbound allow rules are supported");
  std::string protocol = take("protocol");
  std::string profile = take("profile");
  if (!profile.empty() && profile != "any") return refuse("unsupported profile");
  std::string match;
  if (protocol == "UDP") {
    take("program");  // nftables cannot match the receiving program
    std::string port = take("localport");
    int64_t p = 0;
    if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) {
          return c >= '0' && c <= '9';
        })) {
      return refuse("invalid local port");
    }
    p = std::stoll(port);
    if (p < 1 || p > 65535) return refuse("invalid local port");
    match = base::Sprintf("udp dport %d", p);
  } else if (protocol == "icmpv4:8,any") {
    std::string addrs = take("localip");
    std::set<base::IPv4Addr> set;
    for (size_t start = 0; start <= addrs.size();) {
      size_t comma = addrs.find(',', start);
      if (comma == std::string::npos) comma = addrs.size();
      auto a = base::IPv4Addr::Parse(std::string_view(addrs).substr(start, comma - start));
      if (!a.ok()) return refuse("invalid local address");
      set.insert(*a);
      start = comma + 1;
    }
    std::string list;
    for (const auto& a : set) list += (list.empty() ? "" : ", ") + a.String();
    match = base::Sprintf("ip daddr { %s } icmp type echo-request", list);
  } else {
    return refuse("unsupported protocol");
  }
  if (!kv.empty()) return refuse("unexpected key");
  script += base::Sprintf("add chain %s { type filter hook input priority filter; policy accept; }\n", chain);
  script += base::Sprintf("flush chain %s\nadd rule %s %s accept\n", chain, chain, match);
  return script;
}

}  // namespace linux_internal

FirewallRunner NftFirewallRunner(std::vector<std::string> argv_prefix) {
  return [prefix = std::move(argv_prefix)](const std::string& line) -> base::Error {
    base::Result<std::string> script = linux_internal::NftScript(line);
    if (!script.ok()) return script.error();
    base::ProcessOptions opts;
    opts.argv = prefix;
    opts.argv.insert(opts.argv.end(), {"nft", "-f", "-"});
    opts.stdin_data = *script;
    opts.timeout = linux_internal::kNftTimeout;
    opts.combine_output = true;
    base::Result<base::ProcessResult> r = base::Run(opts);
    if (!r.ok()) return base::Wrap("nft", r.error());
    if (!r->Success()) {
      std::string out = r->stdout_text;
      while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
      base::Error exit = r->ExitError();
      if (out.empty()) return base::Wrap("nft", exit);
      return base::Errorf("nft: %v: %s", exit, base::SanitizeForLog(out, 300));
    }
    return {};
  };
}

FirewallRunner DefaultFirewallRunner() { return NftFirewallRunner(); }

}  // namespace cwent::platform
