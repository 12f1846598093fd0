// UTF-8 repaired: bytes that are not well-formed become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace kivo {

// `bytes` as valid UTF-8: each byte that is not part of a well-formed
// sequence becomes U+FFFD; everything else, NUL included, is kept.
std::string repairUtf8(std::string_view bytes);

// Whether the bytes are well-formed UTF-8 with no NUL: repairUtf8() would
// give them back unchanged, so they can be used where they are.
bool isUtf8WithoutNul(std::string_view bytes);

}  // namespace kivo
