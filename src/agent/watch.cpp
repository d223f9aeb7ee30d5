#include <map>
#include <thread>

#include "agent/agent_impl.h"
#include "base/format.h"
#include "node/client.h"

namespace cwent::agent {
namespace {

// The control lacks the watch request: only a 404 answer says so.
bool noWatchAPI(const base::Error& err) {
  const auto* se = err.As<node::StatusError>();
  return se != nullptr && se->Code == 404;
}

}  // namespace

void AgentImpl::watchLoop(const base::Context& ctx) {
  struct Watch {
    base::CancelFunc cancel;
    std::thread thread;
  };
  std::map<std::string, Watch> watches;
  auto [stop_ctx, stop_all] = base::WithCancel(ctx);
  auto cancelAll = [&] {
    for (auto& [id, w] : watches) w.cancel();
    for (auto& [id, w] : watches) w.thread.join();
    watches.clear();
  };
  for (;;) {
    auto loaded = deps_.LoadNode(cfg_.StateDir);
    if (loaded.ok() && loaded->Registered()) {
      for (auto it = watches.begin(); it != watches.end();) {
        if (loaded->Networks.count(it->first)) {
          ++it;
          continue;
        }
        it->second.cancel();
        it->second.thread.join();
        it = watches.erase(it);
      }
      for (const auto& [id, addr] : loaded->Networks) {
        if (watches.count(id)) continue;
        auto [wctx, wcancel] = base::WithCancel(stop_ctx);
        Watch w;
        w.cancel = wcancel;
        // A thread that cannot start now is tried again at the next round;
        // the passes go on meanwhile.
        auto started = startThread([this, wctx = wctx, id = id, stop = stop_all] { watchNetwork(wctx, id, stop); });
        if (!started.ok()) {
          multi_logged_.LogOnce(*log_, "watch-thread", "watch " + base::SanitizeForLog(id, 64) + ": " +
                                                           started.error().message());
          wcancel();
          continue;
        }
        w.thread = std::move(*started);
        watches.emplace(id, std::move(w));
      }
    }
    if (stop_ctx.WaitFor(timing_.supervisor_every)) break;
  }
  cancelAll();
  stop_all();
}

void AgentImpl::watchNetwork(const base::Context& ctx, const std::string& network_id,
                             const std::function<void()>& stop_all) {
  uint64_t since = 0;
  base::Duration backoff = base::Duration::Seconds(1);
  bool first = true;
  auto sleep = [&](base::Duration d) { return timing_.watch_sleep ? timing_.watch_sleep(ctx, d) : ctx.WaitFor(d); };
  while (!ctx.Done()) {
    auto loaded = deps_.LoadNode(cfg_.StateDir);
    if (!loaded.ok()) {
      if (sleep(timing_.watch_retry)) return;
      continue;
    }
    if (!loaded->Networks.count(network_id)) return;
    if (!loaded->Registered()) {
      if (sleep(timing_.watch_retry)) return;
      continue;
    }
    std::shared_ptr<Control> control = deps_.NewControl(loaded->ControlURL);
    auto* cw = dynamic_cast<ContextWatcher*>(control.get());
    auto* w = dynamic_cast<Watcher*>(control.get());
    if (!w) {
      stop_all();
      return;
    }
    base::Result<uint64_t> got =
        cw ? cw->WatchContext(ctx, network_id, loaded->NodeID, loaded->NodeAuthToken, since, timing_.watch_wait)
           : w->Watch(network_id, loaded->NodeID, loaded->NodeAuthToken, since, timing_.watch_wait);
    if (ctx.Done()) return;
    if (got.ok()) {
      if (first || *got != since) Wake(false);
      since = *got;
      backoff = base::Duration::Seconds(1);
      first = false;
      continue;
    }
    if (noWatchAPI(got.error())) {
      multi_logged_.LogOnce(*log_, "no-watch", "control has no watch API (v0.6 control); syncing every interval only");
      stop_all();
      return;
    }
    if (sleep(backoff)) return;
    backoff = std::min(backoff * 2, timing_.watch_backoff_max);
    // A control that comes back (often restarted, its versions kept) would
    // hold a poll on the version last seen for the whole wait, so the return
    // would show and wake the loop only that much later: the next poll starts
    // over as a first one, answered at once.
    since = 0;
    first = true;
  }
}

void AgentImpl::livenessLoop(const base::Context& ctx, dataplane::LivenessProber* prober) {
  std::map<std::string, int> misses;
  while (!ctx.WaitFor(timing_.liveness_every)) {
    std::vector<liveTarget> targets = liveTargets();
    // Every probe of the tick from this thread (all sent, one wait, where
    // the dataplane can).
    std::vector<dataplane::AliveTarget> all;
    for (const auto& t : targets) all.push_back({t.pub, t.endpoint});
    std::vector<dataplane::AliveResult> results = prober->ProbeAliveAll(all, timing_.liveness_timeout);
    results.resize(targets.size());
    bool alarm = false;
    std::map<std::string, int> next;
    for (size_t i = 0; i < targets.size(); ++i) {
      std::string key = targets[i].peerID + "|" + targets[i].endpoint;
      int count = 0;
      if (results[i].probed && !results[i].alive) {
        count = misses[key] + 1;
        bool power_of_two = (count & (count - 1)) == 0;
        if (count == 2 || (count >= 4 && power_of_two)) {
          log_->Printf("liveness: peer=%s endpoint=%s missed %d disco pings; checking the path now",
                       base::SanitizeForLog(targets[i].name), targets[i].endpoint, static_cast<int64_t>(count));
          alarm = true;
        }
      }
      next[key] = count;
    }
    misses = std::move(next);
    // A direct path that stops answering is often this device's move to
    // another network: the pass it wakes checks the network first, so that
    // a new address is published (and the control connections from the old
    // one dropped) without waiting for the next scheduled check.
    if (alarm) Wake(true);
  }
}

}  // namespace cwent::agent
