// The texts of the checks through the tunnel: the internet check, the speed check, the exit
// address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::probe::texts {

inline std::string checkStatus(int status) {
  return "проверка интернета вернула HTTP " + std::to_string(status);
}
// The connection stayed open but fed fewer bytes than asked for; seconds is the wait as shown.
inline std::string throttled(int64_t got, std::string_view seconds) {
  return "дросселирование: " + std::to_string(got) + " Б за " + std::string(seconds);
}
// The download ended early; why is the reason it ended.
inline std::string partialDownload(int64_t got, int64_t minimum, std::string_view why) {
  return "докачано лишь " + std::to_string(got) + " Б из " + std::to_string(minimum) + ": " +
         std::string(why);
}
inline constexpr const char* kSpeedCheckFailed = "проверка скорости не прошла";
inline constexpr const char* kNoSpeedSource = "источники для замера недоступны через этот сервер";
inline constexpr const char* kNoSpeedData = "замер не получил данных";
inline std::string noExitAddress(std::string_view host) {
  return std::string(host) + " не определил адрес";
}

}  // namespace tw::probe::texts
