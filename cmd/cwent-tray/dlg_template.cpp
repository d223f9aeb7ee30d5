/*
 * Describes the join dialog as plain data and serializes it into the binary form Windows reads.
 * joinTemplate fills a dlg with texts, styles and positions, bytes writes the header and then the
 * items in list order, and templateMemory copies the result into aligned storage. The Put helpers
 * append to one growing vector, so the order of the calls is the layout.
 */
#include "dlg_template.h"

#include <cstring>

#include "tray/utf16.h"

namespace cwent::traycmd {

namespace {

constexpr uint32_t kDSSetFont = 0x40;
constexpr uint32_t kChildVisible = 0x50000000;  // WS_CHILD | WS_VISIBLE
// WS_POPUP, WS_CAPTION, WS_SYSMENU, DS_CENTER, DS_MODALFRAME
constexpr uint32_t kDialogStyle = 0x80C80880;
constexpr uint32_t kExTopmost = 0x00000008;
constexpr uint32_t kExTopmostRTL = 0x00500008;  // and WS_EX_LAYOUTRTL, WS_EX_NOINHERITLAYOUT
constexpr uint32_t kSSRight = 0x2;
constexpr uint32_t kExRTLReading = 0x2000;
constexpr uint32_t kEditStyle = 0x00810080;      // WS_BORDER, WS_TABSTOP, ES_AUTOHSCROLL
constexpr uint32_t kDefaultButton = 0x00010001;  // WS_TABSTOP, BS_DEFPUSHBUTTON
constexpr uint32_t kButton = 0x00010000;         // WS_TABSTOP

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v));
  Put16(out, static_cast<uint16_t>(v >> 16));
}

void PutText(std::vector<uint8_t>& out, const std::string& s) {
  for (char16_t u : tray::ToUTF16(s)) Put16(out, u);
  // The terminator is written for an empty text too, which is then one zero word.
  Put16(out, 0);
}

void PutRect(std::vector<uint8_t>& out, int16_t x, int16_t y, int16_t cx, int16_t cy) {
  for (int16_t v : {x, y, cx, cy}) Put16(out, static_cast<uint16_t>(v));
}

}  // namespace

dlg joinTemplate(const std::string& title, const std::string& prompt, const std::string& button,
                 const std::string& cancel, bool rtl) {
  const uint32_t text_style = rtl ? kSSRight : 0;
  const uint32_t text_ex = rtl ? kExRTLReading : 0;
  dlg d;
  d.title = title;
  d.font = "Segoe UI";
  d.point_size = 9;
  d.style = kDialogStyle;
  d.ex = rtl ? kExTopmostRTL : kExTopmost;
  d.cx = 320;
  d.cy = 96;
  d.items = {
      {kClassStatic, prompt, kIDPrompt, text_style, text_ex, 7, 7, 306, 24},
      {kClassEdit, "", kIDEdit, kEditStyle, 0, 7, 34, 306, 14},
      {kClassStatic, "", kIDErrorLine, text_style, text_ex, 7, 52, 306, 18},
      {kClassButton, button, kIDOK, kDefaultButton, 0, static_cast<int16_t>(rtl ? 63 : 205), 75, 50, 14},
      {kClassButton, cancel, kIDCancel, kButton, 0, static_cast<int16_t>(rtl ? 7 : 263), 75, 50, 14},
  };
  return d;
}

std::vector<uint8_t> bytes(const dlg& d) {
  std::vector<uint8_t> out;
  // DS_SETFONT announces the point size and font name after the title; without it a reader would
  // not expect them there.
  Put32(out, d.style | kDSSetFont);
  Put32(out, d.ex);
  // Taken from the list itself, so the count matches the items written below.
  Put16(out, static_cast<uint16_t>(d.items.size()));
  PutRect(out, d.x, d.y, d.cx, d.cy);
  Put16(out, 0);  // no menu
  Put16(out, 0);  // the default dialog class
  PutText(out, d.title);
  Put16(out, d.point_size);
  PutText(out, d.font);
  for (const dlgItem& it : d.items) {
    // Rounds the size up to a multiple of 4 with zero bytes: 70 becomes 72, and 72 stays. The
    // offset counts from the start of the template, so the base address must be aligned as well.
    out.resize((out.size() + 3) & ~size_t{3}, 0);
    Put32(out, it.style | kChildVisible);
    Put32(out, it.ex);
    PutRect(out, it.x, it.y, it.cx, it.cy);
    Put16(out, it.id);
    Put16(out, 0xFFFF);  // a predefined class by atom
    Put16(out, it.cls);
    PutText(out, it.text);
    Put16(out, 0);  // no creation data
  }
  return out;
}

std::vector<uint32_t> templateMemory(const std::vector<uint8_t>& b) {
  // Ten bytes need three words, and the two bytes left over stay zero.
  std::vector<uint32_t> mem((b.size() + 3) / 4, 0);
  if (!b.empty()) std::memcpy(mem.data(), b.data(), b.size());
  return mem;
}

}  // namespace cwent::traycmd
