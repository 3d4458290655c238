// The adapter's words: what went wrong, for the core's output that the service shows.
#pragma once

#include <string>
#include <string_view>

namespace tw::tunadapter::texts {

// The trailing space is part of the text, so a message can follow it directly.
inline constexpr const char* kPrefix = "адаптер туннеля: ";

// The view is copied into a string first, because a plain C string and a string_view cannot be
// joined with +. For "-x" the text ends in "аргумент -x".
inline std::string badArgument(std::string_view a) {
  return "непонятный аргумент " + std::string(a);
}
inline constexpr const char* kMissingArguments = "не заданы имя интерфейса и порт SOCKS";
// One text serves both halves of the mismatch, programs without a port and a port without
// programs.
inline constexpr const char* kOwnWithoutInbound =
    "программы вне туннеля заданы без своего порта SOCKS или порт без программ";
inline constexpr const char* kMissingCredentials = "не переданы учётные данные SOCKS";
inline constexpr const char* kOpenTun = "не удалось создать интерфейс";
inline constexpr const char* kSetMtu = "не удалось задать MTU";
inline constexpr const char* kRouting = "не удалось настроить маршруты";
inline constexpr const char* kLoop = "цикл событий";
inline constexpr const char* kCoreGone = "ядро завершилось";
inline constexpr const char* kStack = "не удалось запустить стек TCP/IP";

}  // namespace tw::tunadapter::texts
