/*
 * Keeps both languages' texts as compile-time tables and hands them out by language. The join and
 * leave helpers pick their table through strsFor and copy or format the rows they need, so the
 * choice of table is made in one place. The tables are constants made of views into string
 * literals, so there is no shared state to guard, calls may come in any order, and a returned view
 * or reference stays valid for the whole run. Two further functions turn a language code or a
 * Windows language identifier into the value that selects a table.
 */
#include "tray/texts.h"

#include "base/format.h"
#include "base/strings.h"

namespace cwent::tray {

namespace {

// Designated initialisers must follow the declaration order of the struct, and a field left out
// compiles as an empty text. A new text therefore needs a row here, one in the Arabic table and
// one in Rows.
constexpr Strs kEnglishTexts = {
    .serviceOff = "The Corwent service is not running",
    .notJoined = "Not joined to a network yet",
    .connecting = "Connecting…",
    .syncFailing = "Can't reach the control",
    .serviceStopped = "The Corwent service is stopped",
    .serviceMissing = "Corwent is not installed",
    .serviceOld = "The Corwent service is running an older version without status; update it",
    .connected = "Connected",
    .direct = "Direct",
    .viaRelay = "via relay",
    .noPath = "no path yet",
    .notAnswering = "not answering",
    .thisDevice = "This device",
    .devices = "Devices",
    .noDevices = "No other devices",
    .notMeasured = "Devices (paths measured in auto mode only)",
    .quit = "Quit (the connection stays on)",
    .countDirect = "%d direct",
    .countRelay = "%d via relay",
    .listSep = ", ",
    .join = "Join a network…",
    .joinAnother = "Join another network…",
    .leave = "Leave a network",
    .LeaveTitle = "Leave this network?",
    .LeaveBody =
        "This device leaves network %s and loses its address %s there. To come back, join again with a join "
        "key.\n\nWindows will ask for administrator rights.",
    .JoinTitle = "Join a Corwent network",
    .JoinPrompt =
        "Paste the join command from the Corwent console (cwent join …). Windows will ask for administrator rights.",
    .JoinButton = "Join",
    .JoinCancel = "Cancel",
    .JoinBad = "That is not a join command: ",
};

constexpr Strs kArabicTexts = {
    .serviceOff = "خدمة Corwent لا تعمل",
    .notJoined = "الجهاز غير منضم إلى شبكة بعد",
    .connecting = "جارٍ الاتصال…",
    .syncFailing = "تعذّر الوصول إلى خادم التحكم",
    .serviceStopped = "خدمة Corwent متوقفة",
    .serviceMissing = "Corwent غير مثبّت",
    .serviceOld = "خدمة Corwent تعمل بإصدار قديم لا يعرض الحالة؛ حدّثها",
    .connected = "متصل",
    .direct = "مباشر",
    .viaRelay = "عبر الوسيط",
    .noPath = "لا يوجد مسار بعد",
    .notAnswering = "لا يستجيب",
    .thisDevice = "هذا الجهاز",
    .devices = "الأجهزة",
    .noDevices = "لا توجد أجهزة أخرى",
    .notMeasured = "الأجهزة (تُقاس المسارات في الوضع التلقائي فقط)",
    .quit = "إغلاق (يبقى الاتصال قائماً)",
    .countDirect = "%d مباشر",
    .countRelay = "%d عبر الوسيط",
    .listSep = "، ",
    .join = "الانضمام إلى شبكة…",
    .joinAnother = "الانضمام إلى شبكة أخرى…",
    .leave = "مغادرة شبكة",
    .LeaveTitle = "مغادرة هذه الشبكة؟",
    .LeaveBody =
        "سيغادر هذا الجهاز الشبكة %s ويفقد عنوانه %s فيها. للعودة، انضم مرة أخرى بمفتاح انضمام.\n\nسيطلب Windows "
        "صلاحيات المسؤول.",
    .JoinTitle = "الانضمام إلى شبكة Corwent",
    .JoinPrompt = "الصق أمر الانضمام من لوحة Corwent \u200f(cwent join …). سيطلب Windows صلاحيات المسؤول.",
    .JoinButton = "انضمام",
    .JoinCancel = "إلغاء",
    .JoinBad = "هذا ليس أمر انضمام: ",
};

// A static object, so strsFor can return a reference to it that never dangles.
constexpr Strs kNoTexts = {};

}  // namespace

std::string_view LangCode(Lang lang) {
  switch (lang) {
    case Lang::kEnglish:
      return "en";
    case Lang::kArabic:
      return "ar";
  }
  // Reached by a value such as static_cast<Lang>(7), which the enum's int base makes legal.
  return "";
}

const Strs& strsFor(Lang lang) {
  switch (lang) {
    case Lang::kEnglish:
      return kEnglishTexts;
    case Lang::kArabic:
      return kArabicTexts;
  }
  return kNoTexts;
}

std::array<std::string_view, kTextCount> Rows(const Strs& s) {
  // Must list the fields in declaration order. More than kTextCount entries fail to compile, but
  // fewer would leave empty views at the end.
  return {s.serviceOff, s.notJoined, s.connecting, s.syncFailing, s.serviceStopped, s.serviceMissing,
          s.serviceOld, s.connected, s.direct,     s.viaRelay,    s.noPath,         s.notAnswering,
          s.thisDevice, s.devices,   s.noDevices,  s.notMeasured, s.quit,           s.countDirect,
          s.countRelay, s.listSep,   s.join,       s.joinAnother, s.leave,          s.LeaveTitle,
          s.LeaveBody,  s.JoinTitle, s.JoinPrompt, s.JoinButton,  s.JoinCancel,     s.JoinBad};
}

JoinTexts Texts(Lang lang) {
  const Strs& s = strsFor(lang);
  return JoinTexts{std::string(s.JoinTitle), std::string(s.JoinPrompt), std::string(s.JoinButton),
                   std::string(s.JoinCancel), std::string(s.JoinBad)};
}

std::pair<std::string, std::string> LeaveTexts(Lang lang, std::string_view network, std::string_view address) {
  const Strs& s = strsFor(lang);
  return {std::string(s.LeaveTitle), base::Sprintf(s.LeaveBody, network, address)};
}

Lang ParseLang(std::string_view code, Lang fallback) {
  // " AR " becomes "ar" and matches; "ar-EG" matches neither code, because the whole text is
  // compared, and gives the fallback.
  const std::string c = base::ToLowerASCII(base::TrimSpace(code));
  if (c == "ar") return Lang::kArabic;
  if (c == "en") return Lang::kEnglish;
  return fallback;
}

// 0x0C01 & 0x3FF is 0x001, so Arabic; 0x0409 & 0x3FF is 0x009, so English, as is any other primary
// language.
Lang LangFromLANGID(uint16_t id) { return (id & 0x3FF) == 0x01 ? Lang::kArabic : Lang::kEnglish; }

}  // namespace cwent::tray
