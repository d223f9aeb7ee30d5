// path-state.json: the path engine's reader (strict and forgiving), the
// status document that lists its peers, and `cwent path` in both forms.
#include <cstdint>

#include "base/json.h"
#include "fuzz_util.h"
#include "localapi/status.h"
#include "pathengine/pathengine.h"
#include "state_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  static const fuzz::StateDir dir = [] {
    fuzz::StateDir d;
    d.Write("node.json",
            R"({"node_id":"n1","name":"desk","control_url":"https://c.example","identity_public_key":"",)"
            R"("identity_private_key":"","node_auth_token":"t","networks":{"net1":"100.64.0.2"}})");
    return d;
  }();
  dir.Write(std::string(pathengine::kStateFileName), fuzz::AsText(data, size));

  auto peers = pathengine::Load(dir.path());
  bool warned = false;
  auto forgiving = pathengine::LoadOrEmpty(dir.path(), [&](const base::Error&) { warned = true; });
  CWENT_FUZZ_CHECK(forgiving.ok());
  CWENT_FUZZ_CHECK(warned == !peers.ok());
  if (peers.ok()) {
    CWENT_FUZZ_CHECK(forgiving->size() == peers->size());
    // What was read writes out and reads back to as many peers.
    pathengine::State s;
    s.Peers = *peers;
    auto text = pathengine::EncodeState(s);
    CWENT_FUZZ_CHECK(text.ok());
    dir.Write(std::string(pathengine::kStateFileName), *text);
    auto again = pathengine::Load(dir.path());
    CWENT_FUZZ_CHECK(again.ok() && again->size() == peers->size());
    dir.Write(std::string(pathengine::kStateFileName), fuzz::AsText(data, size));
  }
  localapi::Source src;
  src.StateDir = dir.path();
  src.Now = [] { return base::Time::FromUnix(1714557600, 0); };
  auto doc = src.Status();
  CWENT_FUZZ_CHECK(doc.ok() == peers.ok());
  (void)dir.Run({"path"});
  (void)dir.Run({"path", "--json"});
  (void)dir.Run({"path", "desk"});
  return 0;
}
