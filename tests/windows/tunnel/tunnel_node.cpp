// cwent_tunnel_node <state dir> <listen port> <address> <peer public key> <peer address> <peer endpoint>
//
// The userspace data path as cwent-node.exe puts it together (the engine,
// its WireGuard device, the overlay socket over the Winsock transport, the
// adapter's ring session from the wintun.dll beside this program), with one
// peer. wine 8's IP Helper has no interface-row or route-entry functions
// (the hooks' calls answer "procedure not found"), so the address and route
// hooks are recorded instead of handed to it.
//
// Writes <state dir>/ready (its public key) once the peer is set, runs until
// <state dir>/stop appears, then closes the engine and writes
// <state dir>/hooks: one line per hook call, in order.

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/logger.h"
#include "engine/engine.h"
#include "overlaysock/overlaysock.h"

namespace {

using namespace cwent;

struct Hooks {
  std::mutex mu;
  std::vector<std::string> calls;
  base::Error note(std::string line) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(line));
    return {};
  }
};

int fail(const std::string& what, const base::Error& err) {
  std::fprintf(stderr, "tunnel_node: %s: %s\n", what.c_str(), err.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <state dir> <listen port> <address> <peer key> <peer address> <endpoint>\n",
                 argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto log = std::make_shared<base::Logger>("", base::StderrSink());
  auto hooks = std::make_shared<Hooks>();
  auto conn = overlaysock::New([log](const std::string& line) { log->Print(line); });

  engine::Options eo;
  eo.Interface = "cwent0";
  eo.ListenPort = std::atoi(argv[2]);
  eo.StateDir = dir;
  eo.Logger = log;
  eo.NewBind = [conn]() -> std::shared_ptr<platform::Bind> { return conn; };
  eo.ConfigureIP = [hooks](const std::string& name, const std::string& address, int mtu) {
    return hooks->note(base::Sprintf("configure %s %s %d", name, address, mtu));
  };
  eo.Route = [hooks](const std::string& name, const std::string& prefix) {
    return hooks->note(base::Sprintf("route %s %s", name, prefix));
  };
  eo.Unroute = [hooks](const std::string& name, const std::string& prefix) {
    return hooks->note(base::Sprintf("unroute %s %s", name, prefix));
  };
  auto eng = engine::New(std::move(eo));

  auto pub = eng->Configure(argv[3]);
  if (!pub.ok()) return fail("configure", pub.error());
  dataplane::PeerConfig peer;
  peer.PublicKey = argv[4];
  peer.Address = argv[5];
  peer.Endpoint = argv[6];
  peer.PeerID = "linux-peer";
  if (auto err = eng->ReconcilePeers({peer})) return fail("reconcile peers", err);
  if (auto err = base::WriteFileAtomic(dir + "/ready", *pub + "\n", 0600)) return fail("write ready", err);

  // Bounded, should the stop never come.
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!base::Exists(dir + "/stop")) {
    if (std::chrono::steady_clock::now() > until) {
      std::fprintf(stderr, "tunnel_node: no stop within 10 minutes\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto endpoint = eng->PeerEndpoint(peer.PublicKey);
  if (auto err = eng->Close()) return fail("close", err);
  std::string text;
  for (const auto& line : hooks->calls) text += line + "\n";
  text += "endpoint " + (endpoint.ok() ? *endpoint : endpoint.error().message()) + "\n";
  if (auto err = base::WriteFileAtomic(dir + "/hooks", text, 0600)) return fail("write hooks", err);
  return 0;
}
