// The texts of pings: what a failed ping shows beside a server.
#pragma once

#include <string>
#include <string_view>

namespace tw::engine::pingtexts {

inline constexpr const char* kNoAnswer = "сервер не ответил";
// The probe core did not accept connections in time; reason is the core's failure reason.
inline std::string notStarted(std::string_view reason) {
  return "не удалось запустить проверку " + std::string(reason);
}
inline constexpr const char* kEntryNotObject = "запись пинга не является объектом";

}  // namespace tw::engine::pingtexts
