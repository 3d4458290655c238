// The texts of the compatibility core: why a configuration is refused, and the launcher's words.
#pragma once

#include <string>
#include <string_view>

namespace tw::compatcore::texts {

// Opens every refusal, so the user sees it was the compatibility core that refused.
inline constexpr const char* kRefusalPrefix = "совместимое ядро (v2ray 4.34): ";

// An owner is what a setting belongs to: the whole configuration, or an inbound or outbound
// named by its kind and tag.
inline constexpr const char* kOwnerConfig = "конфигурация";
inline constexpr const char* kOwnerInbound = "входящий";
inline constexpr const char* kOwnerOutbound = "исходящий";

// "owner: reason".
inline std::string owned(std::string_view owner, std::string_view reason) {
  return std::string(owner) + ": " + std::string(reason);
}
// "owner: транспорт "ws" не поддерживается": what (the setting) and its value.
inline std::string unsupported(std::string_view owner, std::string_view what,
                               std::string_view value) {
  return owned(owner, what) + " \"" + std::string(value) + "\" не поддерживается";
}
// The settings named in unsupported().
inline constexpr const char* kTransport = "транспорт";
inline constexpr const char* kFlow = "flow";
inline constexpr const char* kVLESSEncryption = "шифрование VLESS";
inline constexpr const char* kShadowsocksMethod = "метод Shadowsocks";
inline constexpr const char* kProtocol = "протокол";
inline constexpr const char* kDomainStrategy = "стратегия выбора адреса";
inline constexpr const char* kDnsServer = "DNS-сервер";

inline std::string unsupportedSecurity(std::string_view owner, std::string_view security) {
  return owned(owner, "защита") + " \"" + std::string(security) +
         "\" не поддерживается, соединение пошло бы без неё";
}
inline constexpr const char* kBothRawAndTCP = "заданы и rawSettings, и tcpSettings";
inline constexpr const char* kQuicSniffingUntagged =
    "распознавание QUIC без тега входящего: v2ray его не умеет, а QUIC-трафик прошёл бы мимо "
    "правил "
    "маршрутизации по домену или протоколу";
inline constexpr const char* kNoFinalmask = "finalmask не поддерживается";
// A server given both straight in "settings" and in its list.
inline std::string flatBesideList(std::string_view list) {
  return "сервер задан и прямо в settings, и в списке \"" + std::string(list) +
         "\": v2ray прочитал бы только список";
}
inline std::string unknownField(std::string_view owner, std::string_view field) {
  return owned(owner, "поле") + " \"" + std::string(field) +
         "\" не поддерживается: v2ray 4.34 пропустил бы его и работал без него";
}
// Two members of one object under the same name, or under names that differ only in letter
// case; path is where they stand ("" for the top of the configuration).
inline std::string repeated(std::string_view path, std::string_view first,
                            std::string_view second) {
  std::string where =
      path.empty() ? std::string("в конфигурации") : "в \"" + std::string(path) + "\"";
  if (first == second)
    return where + " поле \"" + std::string(first) +
           "\" задано дважды, а v2ray сливает повторы в одно";
  return where + " поля \"" + std::string(first) + "\" и \"" + std::string(second) +
         "\" различаются только регистром букв, а v2ray читает их как одно";
}
inline std::string legacyKey(std::string_view key) {
  return "устаревший ключ \"" + std::string(key) +
         "\" не принимается: v2ray прочитал бы его в обход проверки";
}
// The TUN inbound, which the launcher hands to its tunnel adapter.
inline std::string tunSetting(std::string_view name) {
  return "поле \"" + std::string(name) + "\" TUN задано не так";
}
inline std::string tunValue(std::string_view name, std::string_view value) {
  return "значение \"" + std::string(value) + "\" поля \"" + std::string(name) +
         "\" TUN не поддерживается";
}
inline constexpr const char* kSecondTun = "второй вход TUN не поддерживается";
inline constexpr const char* kProcessRule =
    "правило по программам (process) не поддерживается: v2ray не знает, какая программа "
    "открыла соединение";
inline constexpr const char* kProcessRulesDiffer =
    "правила по программам (process) с разными списками программ не поддерживаются";
inline constexpr const char* kStartingAdapter = "запуск адаптера туннеля: ";
inline constexpr const char* kFreePort = "не найден свободный порт для входа адаптера: ";

inline constexpr const char* kConfigUnreadable = "конфигурация не читается";

inline constexpr const char* kVersion =
    "Xray 4.34.0 (совместимое ядро: v2ray 4.34 под запускающей программой)";

// --- the launcher ---------------------------------------------------------------------------

inline constexpr const char* kLauncherUsage =
    "использование: xray run [-test] -c FILE | xray version | xray notice\n";
inline std::string cannotOpenConfig(std::string_view path, std::string_view why) {
  return "не удалось открыть конфигурацию " + std::string(path) + ": " + std::string(why);
}
// Prefixes the system's reason.
inline constexpr const char* kWritingConfig = "запись конфигурации: ";
inline constexpr const char* kStartingV2ray = "запуск v2ray: ";

}  // namespace tw::compatcore::texts
