/*
 * Builds PowerShell scripts that add and remove name resolution rules, and runs them together with
 * the route to the resolver. NRPT's methods share one pattern: adjust the route where an adapter
 * is given, build the script text, then hand it to ps_, which defaults to powershell and through
 * it to runPowerShell. Text that comes from arguments passes through psQuote before it enters a
 * script, and a refusal there returns an error before anything is run. The rule comment ties the
 * scripts together, because revert and reset find rules by it.
 */
#include "dns/nrpt.h"

#include <algorithm>
#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace cwent::dns {

bool safeName(std::string_view text, bool allow_blank) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '~' || c == '-' || (allow_blank && c == ' ');
    if (!ok) return false;
  }
  return true;
}

base::Result<std::string> psQuote(std::string_view text) {
  if (!safeName(text, true)) return base::Errorf("refusing %q in a PowerShell command", text);
  return "'" + std::string(text) + "'";
}

namespace {

// Apply and revert must build the same comment, since revert matches it exactly; reset relies on
// the blank after the product word.
std::string ruleComment(const std::string& adapter) { return std::string(kRuleProduct) + " " + adapter; }

}  // namespace

base::Result<std::string> nrptApplyScript(const std::string& adapter, base::IPv4Addr resolver,
                                          const std::vector<std::string>& domains,
                                          const std::vector<std::string>& route_only) {
  auto alias = psQuote(adapter);
  if (!alias.ok()) return alias.error();
  auto comment = psQuote(ruleComment(adapter));
  if (!comment.ok()) return comment.error();
  std::vector<std::string> namespaces;
  for (const auto* list : {&domains, &route_only}) {
    for (const auto& d : *list) {
      // The leading dot makes the rule cover the names under the domain. It is added before
      // quoting, so a refusal message shows it too.
      auto q = psQuote("." + d);
      if (!q.ok()) return q.error();
      namespaces.push_back(*q);
    }
  }
  // Stops before a script exists that would remove the old rule and have nothing to put in its
  // place.
  if (namespaces.empty()) return base::Errorf("no namespaces for %s", adapter);
  auto server = psQuote(resolver.String());
  if (!server.ok()) return server.error();

  // Makes cmdlet errors that PowerShell would otherwise report and pass over into terminating
  // ones.
  std::string script = "$ErrorActionPreference = 'Stop'\n";
  // Add-DnsClientNrptRule adds a rule beside those present, so without this removal a second Apply
  // would leave two for the adapter.
  script += base::Sprintf(
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq %s } | Remove-DnsClientNrptRule -Force\n", *comment);
  script += base::Sprintf("Add-DnsClientNrptRule -Namespace %s -NameServers %s -Comment %s | Out-Null\n",
                          base::Join(namespaces, ","), *server, *comment);
  if (!domains.empty()) {
    // An adapter has one suffix, so the smallest domain in byte order is taken; the choice then
    // does not depend on the order of the list. Route-only names are never used for it.
    auto suffix = psQuote(*std::min_element(domains.begin(), domains.end()));
    if (!suffix.ok()) return suffix.error();
    script += base::Sprintf(
        "Set-DnsClient -InterfaceAlias %s -ConnectionSpecificSuffix %s -RegisterThisConnectionsAddress $false\n",
        *alias, *suffix);
  }
  // Drops answers cached before the rules changed, so that names are looked up again under the new
  // ones.
  script += "Clear-DnsClientCache\n";
  return script;
}

base::Result<std::string> nrptRevertScript(const std::string& adapter) {
  auto comment = psQuote(ruleComment(adapter));
  if (!comment.ok()) return comment.error();
  return base::Sprintf(
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -eq %s } | Remove-DnsClientNrptRule -Force\n"
      "Clear-DnsClientCache\n",
      *comment);
}

// Takes no input that could be refused, hence the plain string. The blank before the star keeps
// the pattern from matching a longer word that merely starts with the product word.
std::string nrptResetScript() {
  return base::Sprintf(
      "Get-DnsClientNrptRule | Where-Object { $_.Comment -like '%s *' } | Remove-DnsClientNrptRule -Force\n",
      kRuleProduct);
}

base::Error runPowerShell(const std::string& system_dir, const std::string& script, const ProcessRunner& run) {
  base::ProcessOptions po;
  // The final "-" makes PowerShell read its commands from standard input, so the script needs no
  // command-line quoting.
  po.argv = {system_dir + "\\WindowsPowerShell\\v1.0\\powershell.exe",
             "-NoProfile",
             "-NonInteractive",
             "-ExecutionPolicy",
             "Bypass",
             "-Command",
             "-"};
  po.stdin_data = script;
  // Only stdout_text is read below, so what PowerShell writes to standard error has to be merged
  // in to reach the message.
  po.combine_output = true;
  po.timeout = kPowerShellLimit;
  auto r = run(po);
  base::Error err;
  std::string out;
  if (!r.ok()) {
    err = r.error();
    // A failed run may carry the output gathered so far inside its error; without it the message
    // ends after the colon.
    if (const auto* partial = err.As<base::ProcessResult>()) out = partial->stdout_text;
  } else {
    err = r->ExitError();
    out = r->stdout_text;
  }
  if (!err) return {};
  return base::Errorf("powershell: %v: %s", err, base::SanitizeForLog(base::TrimSpace(out), 300));
}

base::Error powershell(const std::string& script) {
#ifdef _WIN32
  // The system's own copy, never one found through the search path; the
  // runner starts it without a window.
  auto dir = base::SystemDirectory();
  if (!dir.ok()) return base::Wrap("powershell", dir.error());
  return runPowerShell(*dir, script, base::Run);
#else
  (void)script;
  return base::Error::New("powershell is Windows-only");
#endif
}

NRPT::NRPT(RouteFunc route, RouteFunc unroute, PowerShellFunc ps)
    : routes_(std::move(route), std::move(unroute)), ps_(std::move(ps)) {}

// The route goes in first, and if that fails no rule is set that would send queries to an
// unreachable resolver. A script that fails afterwards leaves the route in place until Revert.
base::Error NRPT::Apply(const std::string& adapter, base::IPv4Addr resolver, const std::vector<std::string>& domains,
                        const std::vector<std::string>& route_only) {
  if (base::Error err = routes_.Add(adapter, resolver)) return err;
  auto script = nrptApplyScript(adapter, resolver, domains, route_only);
  if (!script.ok()) return script.error();
  return ps_(*script);
}

base::Error NRPT::Revert(const std::string& adapter) {
  // Nothing is checked here, so trouble with the route does not keep the rule from being removed.
  routes_.Remove(adapter);
  auto script = nrptRevertScript(adapter);
  if (!script.ok()) return script.error();
  return ps_(*script);
}

// Works by product word and not by adapter, so it leaves routes_ alone.
base::Error NRPT::Reset() { return ps_(nrptResetScript()); }

std::shared_ptr<NRPT> NewNRPT(RouteFunc route, RouteFunc unroute, PowerShellFunc ps) {
  return std::make_shared<NRPT>(std::move(route), std::move(unroute), std::move(ps));
}

#ifdef _WIN32
std::shared_ptr<OSConfig> NewOSConfig(RouteFunc route, RouteFunc unroute) {
  return NewNRPT(std::move(route), std::move(unroute));
}
#endif

}  // namespace cwent::dns
