// Base64 in the standard and URL alphabets, with or without "=" padding. Decoding here is
// strict: the alphabet and the padding must match exactly.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw::base64 {

enum class Alphabet { Standard, Url };

std::string encode(std::string_view data, Alphabet a = Alphabet::Standard, bool pad = true);
// Strict decode. With pad, the length must be a multiple of four with "=" where due; without,
// no "=" may appear. Non-zero trailing bits are refused unless lenientBits is set.
std::optional<std::string> decode(std::string_view text, Alphabet a = Alphabet::Standard,
                                  bool pad = true, bool lenientBits = false);

}  // namespace tw::base64
