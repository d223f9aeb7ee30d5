#pragma once

// The tray's message tables (English and Arabic) and the language rules.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace cwent::tray {

// The language of the tray's texts. Other values have no table.
enum class Lang : int { kEnglish = 0, kArabic = 1 };

// "en" or "ar" ("" for a value without a table).
std::string_view LangCode(Lang lang);

inline constexpr size_t kTextCount = 30;

// The texts of one language. Rows 1-7 are status lines, 8-12 and 18-20 build
// the connected line and the device entries, 13-17 and 21-23 are menu
// entries, 24-25 the leave confirmation and 26-30 the join dialog.
struct Strs {
  std::string_view serviceOff;
  std::string_view notJoined;
  std::string_view connecting;
  std::string_view syncFailing;
  std::string_view serviceStopped;
  std::string_view serviceMissing;
  std::string_view serviceOld;
  std::string_view connected;
  std::string_view direct;
  std::string_view viaRelay;
  std::string_view noPath;
  std::string_view notAnswering;
  std::string_view thisDevice;
  std::string_view devices;
  std::string_view noDevices;
  std::string_view notMeasured;
  std::string_view quit;
  std::string_view countDirect;
  std::string_view countRelay;
  std::string_view listSep;
  std::string_view join;
  std::string_view joinAnother;
  std::string_view leave;
  std::string_view LeaveTitle;
  std::string_view LeaveBody;
  std::string_view JoinTitle;
  std::string_view JoinPrompt;
  std::string_view JoinButton;
  std::string_view JoinCancel;
  std::string_view JoinBad;
};

// The table of a language; a language without a table gives empty texts.
const Strs& strsFor(Lang lang);
// The texts in table order.
std::array<std::string_view, kTextCount> Rows(const Strs& s);

// The join dialog's texts.
struct JoinTexts {
  std::string Title;
  std::string Prompt;
  std::string Button;
  std::string Cancel;
  std::string Bad;  // the parse error's message follows it
};
JoinTexts Texts(Lang lang);

// The leave confirmation's title and body for a network and its address.
std::pair<std::string, std::string> LeaveTexts(Lang lang, std::string_view network, std::string_view address);

// A language code with white space around it and in any case; anything but
// "ar" and "en" gives the fallback.
Lang ParseLang(std::string_view code, Lang fallback);
// Arabic when the primary language (the low 10 bits) of a Windows language
// identifier is Arabic.
Lang LangFromLANGID(uint16_t id);

}  // namespace cwent::tray
