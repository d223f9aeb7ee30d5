/*
 * Points systemd-resolved at a resolver address on one adapter by running resolvectl as a child
 * process. Apply checks the names and builds the domain list first, then adds the resolver route
 * and runs its commands in a fixed order up to the first error. Revert takes the route out,
 * reverts the link and flushes the cache. Both send their commands through resolvectl(), which
 * turns a failed run or a failed exit into one error.
 */
#include "dns/resolved.h"

#include <utility>

#include "base/format.h"
#include "base/strings.h"

namespace cwent::dns {

namespace {

// A leading "-" would be read as an option, so such a name never reaches
// the command line either.
base::Error checkName(const std::string& name) {
  if (!safeName(name, false) || name.front() == '-') return base::Errorf("refusing %q in a resolvectl command", name);
  return {};
}

}  // namespace

Resolved::Resolved(RouteFunc route, RouteFunc unroute, ProcessRunner run, std::string program)
    : routes_(std::move(route), std::move(unroute)), run_(std::move(run)), program_(std::move(program)) {}

base::Error Resolved::resolvectl(std::vector<std::string> args) {
  base::ProcessOptions po;
  po.argv.push_back(program_);
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.combine_output = true;
  po.timeout = kResolvectlLimit;
  auto r = run_(po);
  // Two failures meet here: the runner returns an error of its own, or the tool ran and exited
  // with a failure. Only the second has output to quote.
  base::Error err = r.ok() ? r->ExitError() : r.error();
  if (!err) return {};
  std::string out = r.ok() ? r->stdout_text : std::string();
  std::string_view trimmed = base::TrimSpace(out);
  if (trimmed.empty()) return base::Errorf("resolvectl %s: %v", args.front(), err);
  return base::Errorf("resolvectl %s: %v: %s", args.front(), err, base::SanitizeForLog(trimmed, 300));
}

base::Error Resolved::Apply(const std::string& adapter, base::IPv4Addr resolver,
                            const std::vector<std::string>& domains, const std::vector<std::string>& route_only) {
  if (base::Error err = checkName(adapter)) return err;
  std::vector<std::string> domain_args = {"domain", adapter};
  // Size 2 means that only the verb and the adapter are in the list so far. Domains {a, b} with
  // route_only {c} give "a ~b ~c"; with no domains, c becomes "~c" and the link has no search
  // suffix.
  for (const auto* list : {&domains, &route_only}) {
    for (const auto& d : *list) {
      if (base::Error err = checkName(d)) return err;
      // The first domain is the search suffix; every other one only routes.
      domain_args.push_back(domain_args.size() == 2 && list == &domains ? d : "~" + d);
    }
  }
  if (domain_args.size() == 2) return base::Errorf("no domains for %s", adapter);

  if (base::Error err = routes_.Add(adapter, resolver)) return err;
  const std::vector<std::vector<std::string>> steps = {
      {"dns", adapter, resolver.String()},
      domain_args,
      {"default-route", adapter, "false"},
      {"llmnr", adapter, "no"},
      {"mdns", adapter, "no"},
      {"flush-caches"},
  };
  for (const auto& s : steps) {
    if (base::Error err = resolvectl(s)) return err;
  }
  return {};
}

base::Error Resolved::Revert(const std::string& adapter) {
  // The route goes first, so its removal does not depend on the name check or on resolvectl.
  routes_.Remove(adapter);
  if (base::Error err = checkName(adapter)) return err;
  if (base::Error err = resolvectl({"revert", adapter})) return err;
  return resolvectl({"flush-caches"});
}

std::shared_ptr<Resolved> NewResolved(RouteFunc route, RouteFunc unroute, ProcessRunner run) {
  return std::make_shared<Resolved>(std::move(route), std::move(unroute), std::move(run));
}

#ifndef _WIN32
std::shared_ptr<OSConfig> NewOSConfig(RouteFunc route, RouteFunc unroute) {
  return NewResolved(std::move(route), std::move(unroute));
}
#endif

}  // namespace cwent::dns
