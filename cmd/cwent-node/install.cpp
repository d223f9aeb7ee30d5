/*
 * Prepares and undoes what the node needs from the host system: a locked state directory, firewall
 * rules, service restarts and a way to end the tray programs. The sub-commands parse flags, check
 * what goes into a command line, then act through the function values in InstallOps, so tests can
 * replace the system. Results pass through a writer that may also feed a log file. The
 * long-running node uses the rest: it holds the quit event that windowsStopTray later sets, and
 * its firewall loop rewrites the echo rule whenever the addresses in node.json change. Both sides
 * build rule names with the same helpers, which lets teardown find what the others added.
 */
#include "install.h"

#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "node/state.h"
#include "platform/service.h"
#include "platform/system.h"
#include "platform/wgdev.h"

namespace cwent::nodecmd {
namespace {

constexpr int64_t kDefaultListenPort = 51821;
// Upper bound on one sleep while stopTrays waits, so a tray that quits early is noticed within
// about this time rather than at the end of the wait.
constexpr base::Duration kStopPoll = base::Duration::Milliseconds(100);

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The writer keeps a reference to the stream, so the stream must outlive it and every copy of it.
// Each write is flushed, so a result is visible before the next step runs.
Writer StreamWriter(std::ostream& out) {
  return [&out](std::string_view s) {
    out << s;
    out.flush();
  };
}

// Lets a base::Logger write to an append-only file. The logger and the closing function from
// actionOutput share one sink, and Close ends the file for both.
class FileSink : public base::LogSink {
 public:
  explicit FileSink(std::unique_ptr<base::AppendOnlyFile> f) : f_(std::move(f)) {}
  base::Error Write(std::string_view bytes) override {
    size_t written = 0;
    // The byte count is dropped; the logger learns of a failed write through the error alone.
    return f_->Write(bytes, &written);
  }
  void Close() { f_->Close(); }

 private:
  std::unique_ptr<base::AppendOnlyFile> f_;
};

// Accepts both separators, so "C:\x\node.exe" gives "C:\x" and a bare "node.exe" gives ".".
std::string DirOf(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? std::string(".") : std::string(path.substr(0, sep));
}

// Folds ASCII letters only and ignores the locale; other bytes must match exactly. The size test
// comes first because std::equal reads b for the whole length of a.
bool EqualFold(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return lower(x) == lower(y); });
}

// The interface name and port go into rule names and from there into a
// command line: both are checked before any rule is built.
std::string CheckRuleParts(const SetupOpts& o) {
  if (!platform::IsValidInterfaceName(o.iface)) return base::Sprintf("invalid --interface %q", o.iface);
  // Both ends are allowed, so 1 and 65535 pass while 0 and 65536 are refused. An empty string from
  // this function means both parts are valid.
  if (o.listenPort < 1 || o.listenPort > 65535) return base::Sprintf("invalid --listen-port %d", o.listenPort);
  return "";
}

}  // namespace

// ---- Operations ----

InstallOps InstallOps::Default() {
  InstallOps ops;
  ops.netsh = platform::DefaultFirewallRunner();
  ops.serviceRecovery = [](const std::string& service) {
    return platform::SetServiceRecovery(service, NodeRecoveryActions());
  };
  ops.selfPath = [] { return platform::ExecutablePath(); };
  // The lambda drops the optional run_dir parameter, which the function type does not have. The
  // namespace qualifier is needed because inside this member function the plain name finds the
  // field of InstallOps.
  ops.signalTrays = [](const std::string& event) { return nodecmd::signalTrays(event); };
  ops.listTrays = [] { return nodecmd::listTrays(); };
  ops.killPID = [](int64_t pid) { return platform::KillProcess(pid); };
  return ops;
}

platform::RecoveryActions NodeRecoveryActions() {
  platform::RecoveryActions r;
  r.restarts = {base::Duration::Seconds(5), base::Duration::Seconds(5), base::Duration::Seconds(30)};
  r.reset = base::Duration::Seconds(86400);
  r.on_error_exit = true;
  return r;
}

// ---- Rule names and lines ----

std::string udpRuleName(std::string_view iface, int64_t port) {
  // The port is part of the name: cwent0 and 51821 give "Corwent-cwent0-UDP-51821-in". Teardown
  // must therefore get the same interface and port as setup, or it will look for a different rule.
  return base::Sprintf("Corwent-%s-UDP-%d-in", iface, port);
}

std::string echoRuleName(std::string_view iface) { return base::Sprintf("Corwent-%s-ICMPv4-echo-in", iface); }

std::string deleteRuleLine(std::string_view rule) {
  return base::Sprintf("advfirewall firewall delete rule name=%s", rule);
}

// Opens the port for one program rather than for every listener. The program path stands inside
// double quotes, so the caller must first refuse paths that contain a quote or a line break, as
// windowsSetup does.
std::string udpRuleLine(std::string_view rule, std::string_view program, int64_t port) {
  return base::Sprintf("advfirewall firewall add rule name=%s dir=in action=allow program=\"%s\" protocol=UDP "
                       "localport=%d profile=any",
                       rule, program, port);
}

// Type 8 is the ICMPv4 echo request, with any code. The addresses become one comma-separated
// localip value, so addrs must not be empty; syncEchoRule deletes the rule without adding one in
// that case.
std::string echoRuleLine(std::string_view rule, const std::vector<std::string>& addrs) {
  return base::Sprintf("advfirewall firewall add rule name=%s dir=in action=allow protocol=icmpv4:8,any localip=%s "
                       "profile=any",
                       rule, Join(addrs));
}

// ---- Output ----

std::unique_ptr<SetupFlagSet> setupFlags(const std::string& name, const Writer& out) {
  // Allocated on the heap because the flag set stores pointers into opts. Moving or copying the
  // struct after this point would leave those pointers aimed at the old object.
  auto f = std::make_unique<SetupFlagSet>(name);
  f->fs.SetOutput(out);
  f->fs.StringVar(&f->opts.iface, "interface", "cwent0", "the node's interface (part of the rule names)");
  f->fs.StringVar(&f->opts.stateDir, "state-dir", node::DefaultStateDir(), "node state directory");
  f->fs.IntVar(&f->opts.listenPort, "listen-port", kDefaultListenPort, "WireGuard UDP listen port");
  f->fs.StringVar(&f->opts.service, "service", "CorwentNode", "the node's Windows service");
  f->fs.StringVar(&f->opts.logFile, "log-file", "", "also append the result to this file (the node's log)");
  return f;
}

Writer logLines(std::shared_ptr<base::Logger> log) {
  return [log = std::move(log)](std::string_view s) {
    while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
    log->Print(s);
  };
}

std::pair<Writer, std::function<void()>> actionOutput(const Writer& out, const std::string& log_file) {
  // The closing function does nothing here but is still callable, so callers need not test whether
  // a log file is in use.
  if (log_file.empty()) return {out, [] {}};
  auto f = base::AppendOnlyFile::Open(log_file, 0600);
  // A log file that cannot be opened is reported but does not stop the command, which goes on with
  // the plain output alone.
  if (!f.ok()) {
    out(base::Sprintf("log file: %v\n", f.error()));
    return {out, [] {}};
  }
  // Shared between the logger inside the writer and the closing function, so the sink lives as
  // long as either is held.
  auto sink = std::make_shared<FileSink>(std::move(f).value());
  Writer to_log = logLines(std::make_shared<base::Logger>("cwent-node ", sink));
  Writer both = [out, to_log](std::string_view s) {
    out(s);
    to_log(s);
  };
  return {both, [sink] { sink->Close(); }};
}

// ---- Sub-commands ----

int windowsSetup(const std::vector<std::string>& args, std::ostream& stdout_stream, const InstallOps& ops) {
  // Exit codes: 2 for bad arguments or a system without a firewall runner, 1 for a step that
  // failed, 0 when all steps are done. Steps completed before a failure are not rolled back;
  // running the command again repeats them.
  Writer out = StreamWriter(stdout_stream);
  auto flags = setupFlags("windows-setup", out);
  if (flags->fs.Parse(args)) return 2;
  const SetupOpts& o = flags->opts;
  if (!ops.netsh) {
    out("windows-setup: Windows only\n");
    return 2;
  }
  if (std::string bad = CheckRuleParts(o); !bad.empty()) {
    out(base::Sprintf("windows-setup: %s\n", bad));
    return 2;
  }
  // Locking comes before the log file is opened and before any rule is touched. A refused
  // directory, such as a symbolic link, therefore leaves neither a log file nor a rule behind, and
  // its error goes to the output only.
  if (base::Error err = node::LockStateDir(o.stateDir)) {
    out(base::Sprintf("windows-setup: lock %s: %v\n", o.stateDir, err));
    return 1;
  }
  auto [w, close] = actionOutput(out, o.logFile);
  // Closes the log file on each return below, after the last write through w. It refers to the
  // close variable above, so it must be declared after it.
  struct Closer {
    std::function<void()>& f;
    ~Closer() { f(); }
  } closer{close};

  base::Result<std::string> self =
      ops.selfPath ? ops.selfPath() : base::Result<std::string>(base::Error::New("no program path lookup"));
  if (!self.ok()) {
    w(base::Sprintf("windows-setup: %v\n", self.error()));
    return 1;
  }
  // The path goes between double quotes on a command line.
  if (self->find_first_of("\"\r\n") != std::string::npos) {
    w(base::Sprintf("windows-setup: program path %q cannot be quoted\n", *self));
    return 1;
  }
  std::string rule = udpRuleName(o.iface, o.listenPort);
  // Deleting first makes a repeated setup replace the rule; adding alone would leave two rules of
  // the same name. It also picks up a changed program path.
  ops.netsh(deleteRuleLine(rule));  // a missing rule is no error
  if (base::Error err = ops.netsh(udpRuleLine(rule, *self, o.listenPort))) {
    w(base::Sprintf("windows-setup: firewall rule %s: %v\n", rule, err));
    return 1;
  }
  base::Error rec = ops.serviceRecovery ? ops.serviceRecovery(o.service)
                                        : base::Error::New("service recovery is Windows-only");
  if (rec) {
    w(base::Sprintf("windows-setup: recovery actions for %s: %v\n", o.service, rec));
    return 1;
  }
  w(base::Sprintf("windows-setup: %s locked, rule %s, %s restarts on failure\n", o.stateDir, rule, o.service));
  return 0;
}

int windowsTeardown(const std::vector<std::string>& args, std::ostream& stdout_stream, const InstallOps& ops) {
  Writer out = StreamWriter(stdout_stream);
  auto flags = setupFlags("windows-teardown", out);
  // Each path through teardown gives 0, even for bad arguments or rules that are already gone, so
  // the exit code says nothing about what was removed.
  if (flags->fs.Parse(args) || !ops.netsh) return 0;
  const SetupOpts& o = flags->opts;
  if (std::string bad = CheckRuleParts(o); !bad.empty()) {
    out(base::Sprintf("windows-teardown: %s\n", bad));
    return 0;
  }
  auto [w, close] = actionOutput(out, o.logFile);
  ops.netsh(deleteRuleLine(udpRuleName(o.iface, o.listenPort)));
  // This rule is added by the node's firewall loop, not by setup, but is removed here because that
  // loop leaves it in place when it ends.
  ops.netsh(deleteRuleLine(echoRuleName(o.iface)));
  w("windows-teardown: firewall rules removed\n");
  close();
  return 0;
}

int windowsStopTray(const std::vector<std::string>& args, std::ostream& stdout_stream, const InstallOps& ops) {
  Writer out = StreamWriter(stdout_stream);
  base::FlagSet fs("windows-stop-tray");
  fs.SetOutput(out);
  base::Duration wait;
  std::string event;
  std::string log_file;
  fs.DurationVar(&wait, "wait", base::Duration::Seconds(5), "how long the trays get to quit before they are ended");
  fs.StringVar(&event, "event", kTrayQuitEvent, "the trays' quit event");
  fs.StringVar(&log_file, "log-file", "", "also append the result to this file (the node's log)");
  if (fs.Parse(args)) return 0;
  if (!ops.listTrays || !ops.signalTrays || !ops.killPID) {
    out("windows-stop-tray: Windows only\n");
    return 0;
  }
  auto [w, close] = actionOutput(out, log_file);
  StopTraysResult r = stopTrays(ops.listTrays, ops.signalTrays, ops.killPID, event, wait, kStopPoll);
  // A failed event is only reported; by then stopTrays has gone on to end the trays directly. The
  // exit code stays 0.
  if (r.eventErr) w(base::Sprintf("windows-stop-tray: event: %v\n", r.eventErr));
  w(base::Sprintf("windows-stop-tray: %d quit, %d ended\n", r.quit, r.ended));
  close();
  return 0;
}

// ---- Trays ----

StopTraysResult stopTrays(const ListTraysFunc& listTrays, const SignalTraysFunc& signalTrays,
                          const KillPIDFunc& killPID, const std::string& event, base::Duration wait,
                          base::Duration poll) {
  // Works in three stages: signal, wait, then end whatever is still listed. With no tray at the
  // start it returns zero counts without touching the event.
  StopTraysResult r;
  std::vector<int64_t> first = listTrays();
  if (first.empty()) return r;
  base::Result<std::function<void()>> reset = signalTrays(event);
  if (reset.ok()) {
    base::Monotonic deadline = base::Monotonic::Now().Add(wait);
    std::vector<int64_t> left = first;
    while (!left.empty()) {
      base::Duration until = deadline.Since(base::Monotonic::Now());
      if (until <= base::Duration()) break;
      // Sleeps for the shorter of the poll interval and the time left, so the wait does not run
      // past its deadline by a whole interval. With 30 ms left and a 100 ms poll it sleeps 30 ms.
      std::this_thread::sleep_for(std::chrono::nanoseconds(std::min(poll, until).nanoseconds()));
      left = listTrays();
    }
  } else {
    // Without a signal no tray knows it should quit, so there is no wait and the trays are ended
    // at once.
    r.eventErr = reset.error();
  }
  // Listed afresh so that a tray that quit since the last poll is not ended by an old process ID.
  std::vector<int64_t> remaining = listTrays();
  for (int64_t pid : remaining) {
    // An empty error means success, so a tray that could not be ended is counted in neither
    // result.
    if (!killPID(pid)) ++r.ended;
  }
  // Reset only after the last tray has been dealt with, so the signal stays up for the whole wait
  // but a tray started later does not meet it.
  if (reset.ok() && *reset) (*reset)();
  // Counted by difference: 3 trays at first and 1 remaining give 2 quit. Trays started in the
  // meantime could make this negative, hence the floor of 0.
  r.quit = std::max<int>(0, static_cast<int>(first.size()) - static_cast<int>(remaining.size()));
  return r;
}

base::Result<std::unique_ptr<platform::QuitEvent>> createTrayQuitEvent(const std::string& name,
                                                                       const std::string& run_dir) {
  auto ev = platform::CreateQuitEvent(name, run_dir);
  if (!ev.ok()) return ev.error();
  // The owner matters only for an event that was already there; one created by this call passes
  // without the test.
  if ((*ev)->Existed() && !(*ev)->OwnerIsSystem()) {
    return base::Errorf("quit event %s exists and is not owned by the system", name);
  }
  return std::move(ev).value();
}

void holdTrayQuitEvent(base::Logger& log) {
  // A plain pointer that is never deleted, so no destructor closes the event during process exit.
  static std::unique_ptr<platform::QuitEvent>* held = nullptr;
  auto ev = createTrayQuitEvent(std::string(kTrayQuitEvent));
  if (!ev.ok()) {
    log.Printf("tray quit event: %v (an uninstall will end the trays instead)", ev.error());
    return;
  }
  // Never closed while the node runs, so the trays can always open it.
  if (held == nullptr) held = new std::unique_ptr<platform::QuitEvent>(std::move(ev).value());
}

base::Result<std::function<void()>> signalTrays(const std::string& event, const std::string& run_dir) {
  auto ev = createTrayQuitEvent(event, run_dir);
  if (!ev.ok()) return ev.error();
  if (base::Error err = (*ev)->Set()) return err;
  // std::function needs a copyable target, which a lambda holding a unique_ptr is not, so
  // ownership moves to a shared_ptr.
  std::shared_ptr<platform::QuitEvent> held = std::move(ev).value();
  return std::function<void()>([held]() mutable {
    // Resets before letting go of the event. Call the function once only: afterwards held is null.
    held->Reset();
    held.reset();
  });
}

std::vector<int64_t> listImages(const std::vector<platform::ProcessEntry>& procs, std::string_view image,
                                std::string_view path) {
  std::vector<int64_t> out;
  if (path.empty()) return out;
  for (const auto& p : procs) {
    // A process whose path could not be read has an empty image_path and is left out, since a
    // matching name alone is not enough to end it.
    if (EqualFold(p.image_name, image) && !p.image_path.empty() && platform::PathsEqualFold(p.image_path, path)) {
      out.push_back(p.pid);
    }
  }
  return out;
}

std::vector<int64_t> listTrays() {
  base::Result<std::string> self = platform::ExecutablePath();
  // Without its own path the program cannot tell which trays belong to it, so it reports none and
  // stopTrays ends nothing.
  if (!self.ok()) return {};
  std::string tray = platform::JoinPath(DirOf(*self), platform::TrayImageName());
  return listImages(platform::ListProcesses(), platform::TrayImageName(), tray);
}

// ---- Firewall task ----

base::Result<std::vector<std::string>> overlayAddrs(const std::string& stateDir) {
  base::Result<node::LocalState> st = node::Load(stateDir);
  if (!st.ok()) {
    if (base::IsNotExist(st.error())) return std::vector<std::string>{};
    // Never the loader's text: a decode error may quote the token.
    return base::Error::New("node.json cannot be read or decoded");
  }
  std::vector<std::string> out;
  for (const auto& [id, addr] : st->Networks) {
    base::Result<base::IPv4Addr> a = node::OverlayAddress(addr);
    // An entry without a valid overlay address is skipped, and the others still get their rule.
    if (a.ok()) out.push_back(a->String());
  }
  // A stable order keeps syncEchoRule from seeing a change when only the iteration order differs.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> syncEchoRule(const platform::FirewallRunner& netsh, const std::string& iface,
                                      const std::vector<std::string>& last, const std::vector<std::string>& current,
                                      base::Logger& log) {
  std::string joined = Join(current);
  // Nothing runs when the list is unchanged, so a steady state costs no firewall call.
  if (Join(last) == joined) return last;
  std::string rule = echoRuleName(iface);
  netsh(deleteRuleLine(rule));
  if (current.empty()) {
    log.Printf("firewall: %s removed (no overlay address)", rule);
    return {};
  }
  if (base::Error err = netsh(echoRuleLine(rule, current))) {
    log.Printf("firewall: add %s for %s: %v", rule, joined, err);
    // The old rule is already deleted, so the applied list is now empty. Returning that makes the
    // next round differ from current and try the add again.
    return {};
  }
  log.Printf("firewall: %s allows ICMPv4 echo to %s", rule, joined);
  return current;
}

void manageFirewall(const base::Context& ctx, const std::string& stateDir, const std::string& iface,
                    base::Logger& log, const platform::FirewallRunner& netsh, base::Duration every) {
  if (!netsh) {
    log.Print("firewall: --manage-firewall is for Windows only; ignored");
    return;
  }
  std::vector<std::string> last;
  for (;;) {
    base::Result<std::vector<std::string>> current = overlayAddrs(stateDir);
    // An unreadable node.json keeps the rule as it was.
    if (current.ok()) last = syncEchoRule(netsh, iface, last, *current, log);
    // A true result ends the loop without removing the rule.
    if (ctx.WaitFor(every)) return;
  }
}

}  // namespace cwent::nodecmd
