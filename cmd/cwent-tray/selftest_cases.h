#pragma once

// The pure half of the tray's self-test: the made-up status documents it
// shows, the checks of each shown state and of the join dialog, and the
// report it writes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "localapi/status.h"
#include "tray/join_parse.h"
#include "tray/model.h"

namespace cwent::traycmd {

struct SelfTestCase {
  localapi::Status doc;
  base::Error fetch_error;
  tray::State want = tray::State::kOff;
};

// The five cases, in order: direct, relay, connecting, error, off. Times
// are relative to now.
std::vector<SelfTestCase> selfTestStatuses(base::Time now);
// A document of a device that is not joined (and no fetch error).
localapi::Status selfTestNotJoined();

// left, top, right, bottom; zeros when not available.
using Rect = std::array<int32_t, 4>;

struct StateEntry {
  std::string state;
  bool shown = false;
  Rect rect{};
  int menu_items = 0;
  std::string tooltip;
};

struct JoinDialogEntry {
  bool shown = false;
  Rect rect{};
  std::string title;
  bool bad_command_kept_open = false;
  std::string error_line;
  bool parsed = false;
  bool closed = false;
  bool edit_left_to_right = false;
};

struct Report {
  base::Time started;
  std::string lang;
  bool dark_taskbar = false;
  int icon_size = 0;
  std::vector<StateEntry> states;
  std::string clipboard;
  bool removed = false;
  std::vector<std::string> errors;
  std::vector<std::string> notes;
  bool join_item_when_not_joined = false;
  std::optional<JoinDialogEntry> join_dialog;
  bool pass = false;
};

// The report file's bytes: keys in a fixed order, two-space indentation,
// errors, notes and join_dialog left out when empty, no final line feed.
base::Result<std::string> EncodeReport(const Report& r);

// What the shell saw of one case once its view was shown.
struct ShownCase {
  bool shown = false;        // the icon is in the notification area
  std::optional<Rect> rect;  // none when the rectangle query failed
  uint32_t rect_result = 0;  // the query's result code then
  int menu_items = 0;        // top-level entries of the built menu
};
// The state entry of case i and the errors and notes it adds to the report.
StateEntry checkCase(int i, const SelfTestCase& c, const tray::View& view, const ShownCase& seen, Report& report);

// Whether a view offers the join entry.
bool hasJoinItem(const tray::View& view);
inline constexpr std::string_view kNoJoinItem = "not joined: no join item";

// The clipboard round trip.
inline constexpr std::string_view kSelfTestClipboard = "10.250.0.99";
// The error of the round trip, if any: the set failed, or the text read
// back differs.
std::optional<std::string> clipboardError(const base::Error& set_error, std::string_view read_back);

// The join dialog's inputs: a command refused for its --state-dir, and a
// good one.
inline constexpr std::string_view kSelfTestJoinKey = "cwj_0a1b2c3d4e";
inline constexpr std::string_view kSelfTestNetwork = "6bbc7ea77b59909d";
inline constexpr std::string_view kSelfTestBadCommand =
    "cwent join ab --control https://control.example.com --token cwj_0a1b2c3d4e --state-dir C:\\Corwent";
inline constexpr std::string_view kSelfTestGoodCommand =
    "cwent join 6bbc7ea77b59909d --control https://control.example.com --token cwj_0a1b2c3d4e";
// Whether the dialog's result is the good command's.
bool goodCommandParsed(const std::optional<tray::JoinArgs>& result);
// "join dialog: CreateDialogIndirectParamW: <message>"
std::string joinDialogCreateError(const base::Error& err);
// The dialog check: none when the dialog was shown with the expected title,
// the bad command kept it open with an error line naming --state-dir, the
// good command parsed and closed it, and the edit reads left to right;
// otherwise one error listing the entry's fields.
std::optional<std::string> joinDialogError(const JoinDialogEntry& e, std::string_view want_title);

}  // namespace cwent::traycmd
