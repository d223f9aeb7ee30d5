// path-events.jsonl: the command line's reader (one JSON record per line,
// lines that do not decode counted and skipped) and `cwent path-history`.
#include <cstdint>

#include "commands.h"
#include "fuzz_util.h"
#include "pathengine/pathengine.h"
#include "state_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace cwent;
  static const fuzz::StateDir dir;
  const std::string_view text = fuzz::AsText(data, size);
  dir.Write(std::string(pathengine::kEventsFileName), text);

  auto loaded = cli::LoadEvents(dir.path());
  CWENT_FUZZ_CHECK(loaded.ok());
  // Every line with anything but blanks is either an event or skipped.
  size_t lines = 0;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.find_first_not_of(" \t\r\v\f") != std::string_view::npos) ++lines;
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  CWENT_FUZZ_CHECK(loaded->events.size() + static_cast<size_t>(loaded->skipped) == lines);
  (void)dir.Run({"path-history"});
  (void)dir.Run({"path-history", "--json"});
  (void)dir.Run({"path-history", "desk"});
  return 0;
}
