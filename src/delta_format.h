// The binary delta format shared by the reader and the writer.
//
//   header:  source size, target size   (unsigned LEB128 each)
//   insert:  0x01..0x7F, then that many literal bytes
//   copy:    0x80 | offset bits 0x01..0x08 | size bits 0x10..0x40, then the
//            selected offset bytes (low first) and size bytes (low first);
//            absent bytes are zero, and a size of 0 means 0x10000
//   0x00:    reserved, never valid
#pragma once

#include <cstdint>

namespace vornish::delta {

inline constexpr std::uint8_t kCopyFlag = 0x80;
inline constexpr std::uint8_t kCopyOffsetBits = 0x0F;  // bits 0-3: offset bytes 0-3
inline constexpr std::uint8_t kCopySizeBits = 0x70;    // bits 4-6: size bytes 0-2
inline constexpr std::uint32_t kCopyZeroSize = 0x10000;

// What the writer emits at most per instruction.
inline constexpr std::uint32_t kMaxCopyWrite = 0xFFFF;
inline constexpr std::uint32_t kMaxInsert = 0x7F;
inline constexpr std::uint64_t kCopyOffsetLimit = std::uint64_t{1} << 32;

}  // namespace vornish::delta
