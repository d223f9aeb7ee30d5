// node.json as the service and the command line read it: the record, then
// the local status document built from it and the views that print it.
#include <cstdint>

#include "base/json.h"
#include "fuzz_util.h"
#include "localapi/status.h"
#include "node/state.h"
#include "state_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  static const fuzz::StateDir dir;
  dir.Write("node.json", fuzz::AsText(data, size));

  auto st = node::Load(dir.path());
  if (!st.ok()) {
    // Any error comes with an empty record and never quotes the file.
    CWENT_FUZZ_CHECK(!st.error().message().empty());
  }
  localapi::Source src;
  src.StateDir = dir.path();
  src.Now = [] { return base::Time::FromUnix(1714557600, 0); };
  auto doc = src.Status();
  CWENT_FUZZ_CHECK(doc.ok() == st.ok());
  if (doc.ok()) {
    CWENT_FUZZ_CHECK(base::Marshal([&](base::JsonWriter& w) { localapi::WriteJson(w, *doc); }).ok());
  } else {
    // The node token lives in this file: the error never shows its content.
    CWENT_FUZZ_CHECK(doc.error().message() == "node.json: cannot be decoded");
  }
  (void)dir.Run({"path"});
  return 0;
}
