/*
 * Compares the serialized join dialog byte by byte with golden files for English and Arabic, then
 * checks the aligned copy and the encoding of characters outside the basic plane. JoinBytes gives
 * the first two tests their input from the program's own texts, so a changed text also needs a new
 * golden file.
 */
#include "dlg_template.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>

#include "tray/test_files_for_test.h"
#include "tray/texts.h"

namespace cwent::traycmd {
namespace {

// The bytes of a golden file: hex pairs, "#" starts a comment.
std::vector<uint8_t> ReadHex(const std::string& path) {
  std::istringstream in(tray::testing::ReadAll(path));
  std::vector<uint8_t> out;
  for (std::string line; std::getline(in, line);) {
    // Without a "#", find returns npos and substr keeps the whole line.
    std::istringstream words(line.substr(0, line.find('#')));
    for (std::string w; words >> w;) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> JoinBytes(tray::Lang lang) {
  const tray::JoinTexts t = tray::Texts(lang);
  return bytes(joinTemplate(t.Title, t.Prompt, t.Button, t.Cancel, lang == tray::Lang::kArabic));
}

TEST(DialogTemplate, MatchesTheGoldenBytes) {
  const std::pair<tray::Lang, const char*> cases[] = {{tray::Lang::kEnglish, "dialog_en.hex"},
                                                      {tray::Lang::kArabic, "dialog_ar.hex"}};
  for (const auto& [lang, file] : cases) {
    SCOPED_TRACE(file);
    const std::vector<uint8_t> want =
        ReadHex(tray::testing::SourcePath(std::string("cmd/cwent-tray/testdata/") + file));
    // Catches a golden file that is empty or cut short before any comparison.
    ASSERT_GT(want.size(), 100u);
    const std::vector<uint8_t> got = JoinBytes(lang);
    // Sizes must agree first, since the loop indexes both vectors by got's length.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "byte " << i;
  }
}

TEST(DialogTemplate, MemoryIsWordAlignedAndPadded) {
  for (const tray::Lang lang : {tray::Lang::kEnglish, tray::Lang::kArabic}) {
    const std::vector<uint8_t> b = JoinBytes(lang);
    const std::vector<uint32_t> mem = templateMemory(b);
    EXPECT_EQ(mem.size(), (b.size() + 3) / 4);
    EXPECT_EQ(std::memcmp(mem.data(), b.data(), b.size()), 0);
    const auto* tail = reinterpret_cast<const uint8_t*>(mem.data()) + b.size();
    // Covers the zero to three padding bytes after the copied template.
    for (size_t i = b.size(); i < 4 * mem.size(); ++i) EXPECT_EQ(*tail++, 0);
  }
}

TEST(DialogTemplate, TextsBeyondTheBasicPlaneUseSurrogatePairs) {
  const std::vector<uint8_t> b = bytes(joinTemplate("\U0001F600", "", "", "", false));
  // The title follows the 22-byte fixed header.
  const std::vector<uint8_t> title(b.begin() + 22, b.begin() + 28);
  // U+1F600 is the pair D83D DE00, each unit low byte first, then the terminator.
  EXPECT_EQ(title, (std::vector<uint8_t>{0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}));
}

}  // namespace
}  // namespace cwent::traycmd
