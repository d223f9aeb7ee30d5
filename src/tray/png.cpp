/*
 * Builds an icon from the inside out: pixels become rows with a filter byte, the rows a stored
 * zlib stream, the stream a PNG's IDAT chunk, and the finished PNGs the body of an icon file
 * behind a directory of sizes and offsets. The encoders append to byte vectors and return them by
 * value; the CRC table is the one thing kept between calls. PNG fields and the zlib checksum are
 * big-endian, while stored block lengths and the icon directory are little-endian, so the Put
 * helpers are not interchangeable.
 */
#include "tray/png.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace cwent::tray {

namespace {

constexpr size_t kMaxStoredBlock = 65535;

// Entry n is the CRC remainder of the single byte n, worked out low bit first with the
// bit-reversed CRC-32 polynomial. The static is filled on the first call, which the language makes
// thread-safe.
const std::array<uint32_t, 256>& CRCTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

void PutLE16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  PutLE16(out, v & 0xFFFF);
  PutLE16(out, v >> 16);
}

// length, type, data, CRC of type and data
void PutChunk(std::vector<uint8_t>& out, std::string_view type, std::span<const uint8_t> data) {
  PutBE32(out, static_cast<uint32_t>(data.size()));
  // The CRC leaves out the length, so its start is marked after the length is written. An index
  // stays valid when the inserts reallocate out; an iterator would not.
  const size_t crc_from = out.size();
  out.insert(out.end(), type.begin(), type.end());
  out.insert(out.end(), data.begin(), data.end());
  PutBE32(out, CRC32(std::span<const uint8_t>(out).subspan(crc_from)));
}

}  // namespace

uint32_t CRC32(std::span<const uint8_t> data) {
  const auto& table = CRCTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

uint32_t Adler32(std::span<const uint8_t> data) {
  constexpr uint32_t kMod = 65521;
  uint32_t a = 1, b = 0;
  for (uint8_t v : data) {
    // Reducing at each byte keeps both sums below 65521, so b fits the upper 16 bits of the
    // result.
    a = (a + v) % kMod;
    b = (b + a) % kMod;
  }
  return (b << 16) | a;
}

std::vector<uint8_t> ZlibStored(std::span<const uint8_t> data) {
  std::vector<uint8_t> out = {0x78, 0x01};  // deflate, 32 KiB window, no dictionary
  size_t pos = 0;
  // The body runs at least once, so empty data still gets a final block of length 0. With 65536
  // bytes, the first block takes 65535 and the last one 1.
  do {
    const size_t len = std::min(kMaxStoredBlock, data.size() - pos);
    const bool last = pos + len == data.size();
    out.push_back(last ? 0x01 : 0x00);  // BFINAL, BTYPE 00 (stored)
    PutLE16(out, static_cast<uint32_t>(len));
    // The format wants the length's one's complement here, which lets a reader detect a damaged
    // header.
    PutLE16(out, static_cast<uint32_t>(~len & 0xFFFF));
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + len);
    pos += len;
  } while (pos < data.size());
  PutBE32(out, Adler32(data));
  return out;
}

// rgba must hold at least 4 * width * height bytes, since rows are copied by offset alone.
std::vector<uint8_t> EncodePNG(int width, int height, std::span<const uint8_t> rgba) {
  static constexpr uint8_t kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> out(std::begin(kSignature), std::end(kSignature));

  std::vector<uint8_t> ihdr;
  PutBE32(ihdr, static_cast<uint32_t>(width));
  PutBE32(ihdr, static_cast<uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});  // 8 bits, RGBA, deflate, no filter choice, no interlace
  PutChunk(out, "IHDR", ihdr);

  const size_t row = 4 * static_cast<size_t>(width);
  std::vector<uint8_t> raw;
  raw.reserve((row + 1) * height);
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    raw.insert(raw.end(), rgba.begin() + y * row, rgba.begin() + (y + 1) * row);
  }
  PutChunk(out, "IDAT", ZlibStored(raw));
  PutChunk(out, "IEND", {});
  return out;
}

std::vector<uint8_t> EncodeICO(std::span<const Image> images) {
  constexpr uint32_t kDirSize = 6, kEntrySize = 16;
  std::vector<std::vector<uint8_t>> pngs;
  for (const Image& img : images) pngs.push_back(EncodePNG(img.n, img.n, img.rgba));

  std::vector<uint8_t> out;
  PutLE16(out, 0);  // reserved
  PutLE16(out, 1);  // an icon, not a cursor
  PutLE16(out, static_cast<uint32_t>(images.size()));
  // Image data starts right after the directory: six images give 6 + 16 * 6 = 102. The PNGs are
  // encoded beforehand because each entry needs its size and the sizes before it.
  uint32_t offset = kDirSize + kEntrySize * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int n = images[i].n;
    const uint8_t side = n >= 256 ? 0 : static_cast<uint8_t>(n);  // 0 stands for 256
    out.insert(out.end(), {side, side, 0, 0});                    // no palette, reserved
    PutLE16(out, 1);                                              // planes
    PutLE16(out, 32);                                             // bits a pixel
    PutLE32(out, static_cast<uint32_t>(pngs[i].size()));
    PutLE32(out, offset);
    offset += static_cast<uint32_t>(pngs[i].size());
  }
  for (const auto& png : pngs) out.insert(out.end(), png.begin(), png.end());
  return out;
}

std::vector<uint8_t> ProgramIconFile() {
  std::vector<Image> images;
  for (int size : kProgramIconSizes) images.push_back(Icon(State::kDirect, size, /*dark=*/false));
  return EncodeICO(images);
}

}  // namespace cwent::tray
