// The texts of the core, tunnel and Guard control: log lines and errors.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::engine::texts {

// Goes to the log alone; the caller of the start receives errGuardDown instead.
inline constexpr const char* kGuardMissingLog =
    "TUN: помощник Windows не установлен или не отвечает";
inline constexpr const char* kGuardWaitingLog = "Помощник Windows ещё не запустился — ждём его";
inline std::string tunStartTook(int64_t ms) {
  return "Запуск адаптера занял " + std::to_string(ms) + " мс";
}
// Ends in a colon and a space because the error's text is appended directly. kKillSwitchFailed and
// kKillSwitchLog follow the same rule.
inline constexpr const char* kTunFailedLog = "TUN не запустился: ";
inline constexpr const char* kKillSwitchUnavailable =
    "помощник блокировки недоступен. Установите его заново в настройках или выключите блокировку";
inline constexpr const char* kKillSwitchFailed =
    "не удалось включить блокировку трафика мимо VPN: ";
inline constexpr const char* kKillSwitchLog = "Kill switch: ";
// Shown with the stopped state when the service refuses to lift the block, so besides the reason
// it tells the user how to get the network back.
inline std::string killSwitchStuck(std::string_view reason) {
  return "Не удалось снять блокировку трафика мимо VPN: " + std::string(reason) +
         ". Интернет не работает, пока она стоит: подключитесь и отключитесь ещё раз или "
         "перезагрузите компьютер";
}
inline constexpr const char* kConfig = "конфигурация";
inline constexpr const char* kNoCoreFiles = "папка ядра не задана";
inline constexpr const char* kProxyFailed = "не удалось включить системный прокси";
inline std::string coreFailed(std::string_view reason) {
  return "не удалось запустить VPN " + std::string(reason);
}
inline std::string coreRefused(std::string_view why) {
  return "не удалось запустить VPN: " + std::string(why);
}

// The pieces of the service's texts a tunnel start failure is sorted by.
inline constexpr const char* kOtherVpnPiece = "другая VPN-программа";
// Matched as exact substrings, case included, so a change in the service's wording must be
// repeated here, or the failure falls through to errTunOther.
inline constexpr const char* kAdapterPiece = "виртуальный адаптер";
// The trailing space is part of the match: "ядро не запустилось" is found, "ядром" is not.
inline constexpr const char* kCorePiece = "ядро ";

}  // namespace tw::engine::texts
