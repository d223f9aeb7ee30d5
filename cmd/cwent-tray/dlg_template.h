#pragma once

// The join dialog as an in-memory dialog template (the classic DLGTEMPLATE
// form), built without any system call so that its bytes can be checked.

#include <cstdint>
#include <string>
#include <vector>

namespace cwent::traycmd {

// Predefined window classes of dialog items.
inline constexpr uint16_t kClassButton = 0x0080;
inline constexpr uint16_t kClassEdit = 0x0081;
inline constexpr uint16_t kClassStatic = 0x0082;

// The join dialog's item IDs.
inline constexpr uint16_t kIDPrompt = 100;
inline constexpr uint16_t kIDEdit = 101;
inline constexpr uint16_t kIDErrorLine = 102;
inline constexpr uint16_t kIDOK = 1;
inline constexpr uint16_t kIDCancel = 2;

struct dlgItem {
  uint16_t cls = 0;
  std::string text;
  uint16_t id = 0;
  uint32_t style = 0;  // WS_CHILD and WS_VISIBLE are added when written
  uint32_t ex = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;  // dialog units
};

struct dlg {
  std::string title;
  std::string font;
  uint16_t point_size = 0;
  uint32_t style = 0;  // DS_SETFONT is added when written
  uint32_t ex = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::vector<dlgItem> items;
};

// The join dialog: a prompt, the edit for the pasted text (always left to
// right), the error line, and the OK and Cancel buttons; mirrored with
// right-aligned, right-to-left texts when rtl.
dlg joinTemplate(const std::string& title, const std::string& prompt, const std::string& button,
                 const std::string& cancel, bool rtl);

// The template's bytes, little-endian, texts in UTF-16; each item starts at
// a multiple of 4 bytes.
std::vector<uint8_t> bytes(const dlg& d);
// The bytes in memory aligned to 4 bytes, the length rounded up to a
// multiple of 4, as the dialog functions take them.
std::vector<uint32_t> templateMemory(const std::vector<uint8_t>& b);

}  // namespace cwent::traycmd
