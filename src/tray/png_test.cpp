/*
 * Tests the writer from the bottom up: checksums against known values, then zlib streams and a
 * small PNG read back and compared with their input, then the whole program icon. The icon is
 * compared with the checked-in file and also parsed entry by entry, so a fault in the format shows
 * even when both copies agree.
 */
#include "tray/png.h"

#include <gtest/gtest.h>

#include <string>

#include "tray/png_for_test.h"
#include "tray/test_files_for_test.h"

namespace cwent::tray {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

TEST(Checksums, KnownValues) {
  EXPECT_EQ(CRC32(Bytes("123456789")), 0xCBF43926u);
  EXPECT_EQ(CRC32(Bytes("")), 0u);
  EXPECT_EQ(CRC32(Bytes("IEND")), 0xAE426082u);  // the CRC every PNG ends with
  EXPECT_EQ(Adler32(Bytes("Wikipedia")), 0x11E60398u);
  EXPECT_EQ(Adler32(Bytes("")), 1u);
  // The sums wrap at 65521: a long run of 0xFF bytes.
  const std::vector<uint8_t> ff(100000, 0xFF);
  // The expected value is computed here with 64-bit sums, independently of the function under
  // test.
  uint64_t a = 1, b = 0;
  for (uint8_t v : ff) a = (a + v) % 65521, b = (b + a) % 65521;
  EXPECT_EQ(Adler32(ff), static_cast<uint32_t>(b << 16 | a));
}

TEST(Zlib, StoredBlocksRoundTrip) {
  // The sizes cover no data, one byte, a block exactly full, one byte over, and several blocks.
  for (size_t n : {size_t{0}, size_t{1}, size_t{65535}, size_t{65536}, size_t{200000}}) {
    std::vector<uint8_t> data(n);
    // The i / 251 term shifts the pattern as it goes on, so it does not simply repeat every 256
    // bytes and misplaced data is easier to catch.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    const std::vector<uint8_t> z = ZlibStored(data);
    const size_t blocks = n == 0 ? 1 : (n + 65534) / 65535;
    // Two header bytes, five per block header, the data and four checksum bytes: 65536 bytes need
    // 2 blocks and give 2 + 10 + 65536 + 4 = 65552.
    EXPECT_EQ(z.size(), 2 + 5 * blocks + n + 4) << n;
    auto back = testing::InflateStored(z);
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(*back, data) << n;
  }
}

TEST(PNG, DecodesToThePixels) {
  std::vector<uint8_t> rgba;
  // Pixel 0 has alpha 0 but blue 255, so the test fails if colour is dropped or scaled by alpha.
  for (int i = 0; i < 3 * 2; ++i)
    rgba.insert(rgba.end(), {uint8_t(i), uint8_t(10 * i), uint8_t(255 - i), uint8_t(i * 40)});
  const std::vector<uint8_t> png = EncodePNG(3, 2, rgba);
  const testing::DecodedPNG d = testing::DecodePNG(png.data(), png.size());
  ASSERT_EQ(d.error, "");
  EXPECT_EQ(d.width, 3u);
  EXPECT_EQ(d.height, 2u);
  EXPECT_EQ(d.rgba, rgba);
}

// The program file's icon is checked in, so that the Windows build needs no
// host tool; it must be exactly what the drawing gives today.
TEST(ProgramIcon, CheckedInFileIsTheDrawing) {
  const std::vector<uint8_t> fresh = ProgramIconFile();
  const std::string path = testing::SourcePath("cmd/cwent-tray/cwent-tray.ico");
  const std::string checked_in = testing::ReadAll(path);
  if (checked_in != std::string(fresh.begin(), fresh.end())) {
    const std::string out = testing::BinaryPath("cwent-tray.ico");
    testing::WriteAll(out, std::string(fresh.begin(), fresh.end()));
    // This failure is not fatal, so the structure checks below still run on the fresh bytes.
    ADD_FAILURE() << path << " differs from the drawing; the fresh file is " << out;
  }

  // The directory and every image, read back with the test's own reader.
  const std::vector<uint8_t>& f = fresh;
  ASSERT_GE(f.size(), 6u);
  EXPECT_EQ(testing::LE16(&f[0]), 0u);
  EXPECT_EQ(testing::LE16(&f[2]), 1u);
  const size_t count = testing::LE16(&f[4]);
  ASSERT_EQ(count, std::size(kProgramIconSizes));
  // Carries the end of one image to the next entry, so gaps and overlaps fail; the last check
  // rules out trailing bytes.
  size_t expect_offset = 6 + 16 * count;
  for (size_t i = 0; i < count; ++i) {
    const int size = kProgramIconSizes[i];
    SCOPED_TRACE(size);
    const uint8_t* e = &f[6 + 16 * i];
    // A side is stored in one byte, where 256 does not fit and is written as 0.
    EXPECT_EQ(e[0], size == 256 ? 0 : size);
    EXPECT_EQ(e[1], size == 256 ? 0 : size);
    EXPECT_EQ(testing::LE16(e + 4), 1u);
    EXPECT_EQ(testing::LE16(e + 6), 32u);
    const uint32_t len = testing::LE32(e + 8), off = testing::LE32(e + 12);
    EXPECT_EQ(off, expect_offset);
    // Must stop the test before the decoder reads past the end; the size_t cast keeps the sum from
    // wrapping at 32 bits where size_t is wider.
    ASSERT_LE(size_t(off) + len, f.size());
    expect_offset = off + len;
    const testing::DecodedPNG d = testing::DecodePNG(&f[off], len);
    ASSERT_EQ(d.error, "");
    EXPECT_EQ(d.width, uint32_t(size));
    EXPECT_EQ(d.height, uint32_t(size));
    EXPECT_EQ(d.rgba, Icon(State::kDirect, size, false).rgba);
  }
  EXPECT_EQ(expect_offset, f.size());
}

}  // namespace
}  // namespace cwent::tray
