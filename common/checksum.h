// A 64-bit FNV-1a checksum that is the same on every build and machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivo {

// 64-bit FNV-1a: a checksum that stays the same from build to build and
// machine to machine (std::hash does not), for files the tools write and
// read back to tell a whole file from a damaged one. Not a defence against
// anyone who may write the file.
inline std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The value as 16 lower-case hexadecimal digits.
inline std::string hex64(std::uint64_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(16, '0');
  for (size_t i = 16; i-- > 0; value >>= 4) text[i] = kDigits[value & 15];
  return text;
}

}  // namespace kivo
