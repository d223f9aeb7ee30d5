#pragma once

// A small PNG and ICO writer for the program's icon file: 8-bit RGBA PNG
// images in an uncompressed zlib stream (stored deflate blocks), gathered
// into an icon file with one PNG entry per size.

#include <cstdint>
#include <span>
#include <vector>

#include "tray/icon.h"

namespace cwent::tray {

uint32_t CRC32(std::span<const uint8_t> data);
uint32_t Adler32(std::span<const uint8_t> data);

// The zlib stream of data in stored blocks.
std::vector<uint8_t> ZlibStored(std::span<const uint8_t> data);
// A PNG of width x height RGBA pixels (rows top to bottom, straight alpha).
std::vector<uint8_t> EncodePNG(int width, int height, std::span<const uint8_t> rgba);
// An icon file holding each image as a PNG entry, in the order given.
std::vector<uint8_t> EncodeICO(std::span<const Image> images);

// The sizes of the program file's icon.
inline constexpr int kProgramIconSizes[] = {16, 24, 32, 48, 64, 256};
// The program file's icon: the direct state with the light-taskbar colours
// at each of kProgramIconSizes.
std::vector<uint8_t> ProgramIconFile();

}  // namespace cwent::tray
