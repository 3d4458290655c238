// The texts of the kill switch. The system's own name for the firewall is said in every step's
// text, so the user and support see what failed on this machine.
#pragma once

#include <string>
#include <string_view>

namespace tw::killswitch::texts {

// A step of building the rules: "nftables <step>".
inline std::string step(std::string_view name) {
  return "nftables " + std::string(name);
}
inline constexpr const char* kNftables = "nftables";
inline constexpr const char* kTable = "nftables table";
inline constexpr const char* kChain = "nftables chain";
inline constexpr const char* kSet = "nftables set";
inline constexpr const char* kTunnel = "nftables tunnel adapter";
inline constexpr const char* kTooManyRules = "слишком много правил";
inline constexpr const char* kNoAnswer = "ядро не ответило на изменение правил";

// An allowed program that cannot be let through: "программа <path>".
inline std::string program(std::string_view path) {
  return "программа " + std::string(path);
}
inline constexpr const char* kNotAbsolute = "путь не абсолютный";
inline constexpr const char* kNotRegular = "это не обычный файл";
inline constexpr const char* kNotExecutable = "файл не исполняемый";
inline constexpr const char* kProcessGroup = "группа процессов";
inline constexpr const char* kNoCgroup2 = "не найдена файловая система cgroup2";
inline constexpr const char* kNoGroupFolder = "не задана папка групп процессов в cgroup2";

}  // namespace tw::killswitch::texts
