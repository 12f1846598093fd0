// A 64-bit FNV-1a checksum that is the same on every build and machine.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

// A checksum of the same use that takes eight bytes (read little-endian,
// so that it is the same on every machine) at a step: several times
// faster than fnv1a64 over the megabytes of an index read on every run.
// Each step is a bijection of the state for a given word, so any one
// changed word always changes the result; the length is mixed in first.
inline std::uint64_t wordChecksum64(std::string_view bytes) {
  constexpr std::uint64_t kMultiplier = 0x9e3779b97f4a7c15ULL;
  std::uint64_t hash = 0xcbf29ce484222325ULL ^ (bytes.size() * kMultiplier);
  auto mix = [&](std::uint64_t word) {
    hash = (hash ^ word) * kMultiplier;
    hash ^= hash >> 29;
  };
  size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + at, sizeof word);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    mix(word);
  }
  std::uint64_t last = 0;
  for (int i = 0; at < bytes.size(); ++at, ++i) last |= std::uint64_t{static_cast<unsigned char>(bytes[at])} << (8 * i);
  mix(last);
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
