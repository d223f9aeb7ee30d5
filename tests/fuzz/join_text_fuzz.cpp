// Text pasted into the tray's join dialog: a request found in it has every
// field valid, and the same request written again as a command and as a
// link (with text around it) is found again unchanged.

#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "tray/join_parse.h"

namespace {

using namespace cwent;

std::string Escape(const std::string& s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    // "." too: sentence punctuation after a link is not part of it, so a
    // value ending in "." is written escaped.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string Command(const tray::JoinArgs& a) {
  std::string out = "cwent";
  for (const std::string& w : tray::Args(a)) out += " '" + w + "'";
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto r = tray::ParseJoin(fuzz::AsText(data, size));
  if (!r.ok()) {
    CWENT_FUZZ_CHECK(!r.error().message().empty());
    return 0;
  }
  const tray::JoinArgs& a = *r;
  CWENT_FUZZ_CHECK(tray::validate(a).ok());
  CWENT_FUZZ_CHECK(tray::ValidNetworkID(a.Network));

  // Every value is free of blanks and quotes, so a quoted command reads back.
  for (const std::string& v : {a.Network, a.Control, a.Token, a.EnrollToken, a.Name}) {
    CWENT_FUZZ_CHECK(v.find_first_of(" \t\r\n\"'") == std::string::npos);
  }
  auto again = tray::ParseJoin("Run this:\n  " + Command(a) + "\nthen wait.");
  CWENT_FUZZ_CHECK(again.ok() && *again == a);

  // A link carries no enrolment token.
  if (a.EnrollToken.empty()) {
    std::string link = "corwent://join?network=" + Escape(a.Network) + "&control=" + Escape(a.Control) +
                       "&token=" + Escape(a.Token);
    if (!a.Name.empty()) link += "&name=" + Escape(a.Name);
    auto from_link = tray::ParseJoin("Open <" + link + "> to join.");
    CWENT_FUZZ_CHECK(from_link.ok() && *from_link == a);
  }
  return 0;
}
