// The texts of reading a subscription: its encodings, its links and its servers' names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tw::subscription::texts {

// --- encodings ------------------------------------------------------------------------------

inline std::string badEscape(std::string_view escape) {
  return "неверная escape-последовательность " + quote(escape);
}
inline constexpr const char* kBadBase64 = "неверные данные Base64";

// --- links and servers ----------------------------------------------------------------------

inline constexpr const char* kUnsupportedLink = "неподдерживаемая ссылка";
// The name of a server the subscription left unnamed; position counts from 1.
inline std::string serverNo(size_t position) {
  return "Сервер " + std::to_string(position);
}

}  // namespace tw::subscription::texts
