#pragma once

// The sub-commands of cwent and the helpers their tests look at. Each takes
// the arguments after the sub-command word.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "deps.h"
#include "model/model.h"
#include "node/state.h"
#include "pathengine/pathengine.h"
#include "shell.h"

namespace cwent::cli {

// ---- join, leave, reauth and the pause ----

// Ends the process: 0 joined, 1 failed, 2 usage, 3 still waiting.
[[noreturn]] void cmdJoin(const std::vector<std::string>& args);
// The exit code.
int cmdLeave(const std::vector<std::string>& args);
// Returns only on success.
void cmdReauth(const std::vector<std::string>& args);

// args without every pause argument; *pause tells whether one turned it on.
std::vector<std::string> takePause(const std::vector<std::string>& args, bool* pause);
// An exit hook that reports how the command ended, waits for Enter and then
// ends the process.
ExitFunc pausingExitWith(std::string command, std::string done_text);
// pausingExitWith with the done text of "join" or "leave".
ExitFunc pausingExit(const std::string& command);

// "the host name", or the default device name.
std::string hostname();
// A permission error gets the hint to run from an elevated terminal.
base::Error stateDirHint(const base::Error& err);

// ---- control views ----

void cmdStatus(const std::vector<std::string>& args);
void cmdPeers(const std::vector<std::string>& args);
// The exit code.
int cmdRoutes(const std::vector<std::string>& args);

// The device's routes, sorted by network, then prefix.
base::Result<std::vector<model::Route>> listRoutes(routesClient& c, const node::LocalState& state);
std::string printRoutes(const std::vector<model::Route>& routes);

// ---- node file views ----

void cmdEndpoints(const std::vector<std::string>& args);
void cmdPath(const std::vector<std::string>& args);
void cmdPathHistory(const std::vector<std::string>& args);

std::string natLabel(std::string_view nat);
// The role path shows: "authority", "follower" or "unknown".
std::string pathRole(const pathengine::PeerState& p);

struct PathArgs {
  bool json = false;
  std::string filter;
  bool has_filter = false;
};
// false for a usage error.
bool parsePathArgs(const std::vector<std::string>& args, PathArgs* out);

// path-events.jsonl of dir: the events in file order and the number of
// lines that did not decode.
struct LoadedEvents {
  std::vector<pathengine::PathEvent> events;
  int64_t skipped = 0;
};
base::Result<LoadedEvents> LoadEvents(const std::string& dir);

}  // namespace cwent::cli
