// The texts the desktop layer shows: the single instance, its autostart and links, child programs.
#pragma once

#include <string>
#include <string_view>

namespace tw::desktop::texts {

// "context: reason", the shape of an error raised with its context already known.
inline std::string under(std::string_view context, std::string_view reason) {
  return std::string(context) + ": " + std::string(reason);
}

// --- the single instance --------------------------------------------------------------------

inline constexpr const char* kBadInstanceID = "неверный идентификатор экземпляра программы";
inline constexpr const char* kInstanceLock = "блокировка экземпляра";
inline constexpr const char* kInstanceSocket = "сокет экземпляра";
inline std::string instanceLockAt(std::string_view path) {
  return std::string(kInstanceLock) + " " + std::string(path);
}
inline std::string instanceSocketAt(std::string_view path) {
  return std::string(kInstanceSocket) + " " + std::string(path);
}
// Passing this start's arguments to the copy already running.
inline constexpr const char* kHandOff = "передача запущенной программе";
inline constexpr const char* kForeignSocket = "сокет принадлежит другому пользователю";
inline constexpr const char* kNoAnswer = "программа не ответила";
inline constexpr const char* kReading = "чтение";
inline constexpr const char* kArgsTooLong = "слишком длинные аргументы";
inline std::string socketPathTooLong(std::string_view path) {
  return "слишком длинный путь сокета " + std::string(path);
}
inline std::string cannotMakeFolder(std::string_view dir) {
  return "не удалось создать папку " + std::string(dir);
}
inline std::string folder(std::string_view dir) {
  return "папка " + std::string(dir);
}
inline std::string foreignFolder(std::string_view dir) {
  return folder(dir) + " принадлежит другому пользователю или открыта другим";
}
// The folder of the lock and the socket of the running instance.
inline std::string instanceFolder(std::string_view dir) {
  return "папка блокировки программы " + std::string(dir);
}

// --- autostart and links --------------------------------------------------------------------

inline constexpr const char* kAutostart = "автозапуск";
inline constexpr const char* kSchemeLinks = "ссылки программы";
inline constexpr const char* kNoExePath = "не удалось узнать путь к программе";
inline std::string cannotRemove(std::string_view path, std::string_view why) {
  return "не удалось удалить " + std::string(path) + ": " + std::string(why);
}
inline std::string fileUnreadable(std::string_view path, std::string_view why) {
  return "файл " + std::string(path) + " не разобран: " + std::string(why);
}

// --- child programs -------------------------------------------------------------------------

inline constexpr const char* kProcessList = "список процессов";
inline std::string cannotStart(std::string_view program) {
  return "не удалось запустить " + std::string(program);
}
inline constexpr const char* kNoProgram = "не указана программа";
inline constexpr const char* kNoProcess = "не удалось создать процесс";

}  // namespace tw::desktop::texts
