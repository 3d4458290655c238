// The texts of reading stored subscriptions and their servers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tw::model::texts {

inline std::string unknownProtocol(std::string_view protocol) {
  return "неизвестный протокол сервера: " + quote(protocol);
}
// The context of the i-th server of a subscription, counted from 0.
inline std::string serverAt(size_t i) {
  return "сервер " + std::to_string(i + 1);
}

}  // namespace tw::model::texts
