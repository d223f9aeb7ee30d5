#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/flags.h"
#include "base/time.h"

namespace cwent::nodecmd {

// The node's command-line options.
struct Options {
  std::string stateDir;
  std::string iface;
  int64_t listenPort = 0;
  std::string advertiseEndpoint;
  base::Duration syncEvery;
  std::string pathMode;
  base::Duration probeEvery;
  std::string dataplane;
  bool router = false;
  std::vector<std::string> advertiseRoutes;
  bool advertiseNAT = false;
  std::string acceptRoutes;
  std::string localAPI;
  bool waitForJoin = false;
  bool manageFirewall = false;
  bool dns = false;
  std::string logFile;
  bool version = false;
};

// The environment as start-up reads it; tests hand in their own.
using EnvFunc = std::function<std::string(const std::string& name)>;

// The boolean rule of the environment: "1", "yes" or "true", trimmed and
// in any case.
bool envBool(const EnvFunc& env, const std::string& name);

// Defines every flag of the node on fs, bound to opts, with the
// environment's defaults; default_state_dir is computed before parsing.
void DefineFlags(base::FlagSet& fs, Options& opts, const EnvFunc& env, const std::string& default_state_dir);

// The local status API's default address on this platform.
std::string DefaultLocalAPI();

}  // namespace cwent::nodecmd
