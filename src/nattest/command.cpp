/*
 * Turns the command's arguments into RunOptions, runs the test and maps the outcome to output and
 * an exit code. Flag values land in locals first and are range-checked together, so a usage error
 * returns before a socket is opened. Diagnostics go to err and the report to out, which keeps the
 * --json text free of other lines. serverList gathers the --server values while the flags are
 * being parsed.
 */
#include "nattest/command.h"

#include <algorithm>
#include <limits>

#include "base/flags.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"

namespace cwent::nattest {
namespace {

constexpr std::string_view kUsage =
    "usage: cwent nat-test [--port N] [--json] [--server host:port ...] [--timeout 1.5s] [--retries 2]\n";

}  // namespace

// Entries add up over calls: "a,b" and then "c" give a, b, c. A value of commas and blanks adds
// nothing and still succeeds.
base::Error serverList::Set(std::string_view value) {
  size_t start = 0;
  for (;;) {
    size_t comma = value.find(',', start);
    // With no comma left the count is npos, which takes the rest of the string.
    std::string_view part = base::TrimSpace(value.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (!part.empty()) entries_.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return {};
}

std::string serverList::String() const {
  std::string out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (i > 0) out += ",";
    out += entries_[i];
  }
  return out;
}

int RunNatTest(const std::vector<std::string>& args, const Writer& out, const Writer& err) {
  base::FlagSet fs("nat-test");
  fs.SetOutput(err);
  int64_t port = 0;
  bool json = false;
  serverList servers;
  base::Duration timeout;
  int64_t retries = 0;
  fs.IntVar(&port, "port", 0,
            "local UDP port, 0 = random (51831 measures the node's WireGuard port while cwent-node is stopped)");
  fs.BoolVar(&json, "json", false, "machine-readable output");
  fs.Func("server", "STUN server host:port; repeatable, replaces the default list",
          [&](std::string_view v) { return servers.Set(v); });
  fs.DurationVar(&timeout, "timeout", base::Duration::Milliseconds(1500), "wait per attempt");
  // retries + 1 attempts are counted in an int.
  fs.IntVar(&retries, "retries", 2, "extra attempts per server", std::numeric_limits<int64_t>::min(),
            std::numeric_limits<int>::max() - 1);
  // The parser has already written its own message and usage to err, so kUsage is not added here.
  if (base::Error e = fs.Parse(args)) return e.Is(base::kErrHelp) ? 0 : 2;
  // port is an int64_t up to this check, so 70000 is refused rather than wrapped to 4464 by the
  // cast to uint16_t below.
  if (fs.NArg() > 0 || port < 0 || port > 65535 || timeout <= base::Duration() || retries < 0) {
    err(kUsage);
    return 2;
  }

  RunOptions opts;
  // Without --server this list is empty, and RunOn then takes DefaultServers().
  opts.Servers = servers.entries();
  opts.Port = static_cast<uint16_t>(port);
  opts.Timeout = timeout;
  opts.Retries = static_cast<int>(retries);
  opts.Version = base::kVersion;
  auto report = Run(std::move(opts));
  if (!report.ok()) {
    err("error: " + report.error().message() + "\n");
    // With port 0 the system picks a free port, so the hint would not apply.
    if (port != 0) {
      err(base::Sprintf(
          "if udp/%d is in use (cwent-node holds it while it runs), stop the node for the test or pick another --port\n",
          port));
    }
    return 1;
  }
  if (json) {
    auto text = MarshalReport(*report);
    if (!text.ok()) {
      err("error: " + text.error().message() + "\n");
      return 1;
    }
    out(*text + "\n");
  } else {
    WriteText(out, *report);
  }
  // The report has been written in full by now, even when the exit code is 1.
  return report->Verdict.Answered > 0 ? 0 : 1;
}

}  // namespace cwent::nattest
