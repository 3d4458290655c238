// The texts of the system proxy and of its restore.
#pragma once

#include <string>
#include <string_view>

namespace tw::sysproxy::texts {

// --- the desktop's proxy settings -----------------------------------------------------------

inline constexpr const char* kSchema = "org.gnome.system.proxy";
inline std::string schemaMissing(std::string_view schema) {
  return "схема настроек прокси " + std::string(schema) +
         " не установлена (пакет gsettings-desktop-schemas), системный прокси не настроить";
}
// GLib keeps settings only in memory when no store (dconf or the key file) is available.
inline constexpr const char* kNoStore =
    "настройки рабочего стола хранятся только в памяти (нет dconf), системный прокси не настроить";
inline constexpr const char* kWriting = "запись настроек прокси";
inline std::string cannotSet(std::string_view key) {
  return "не удалось записать ключ " + std::string(key);
}
inline constexpr const char* kNotKept = "хранилище настроек не приняло изменения";
inline constexpr const char* kUnknownMode = "неизвестный режим прокси";

// --- the restore record ---------------------------------------------------------------------

inline constexpr const char* kRecord = "запись прежних настроек прокси";
inline constexpr const char* kNotARecord = "не запись прежних настроек прокси";
// Why the proxy was not pointed: nothing on disk could have put the user's settings back.
inline constexpr const char* kRecordNotKept =
    "прежние настройки прокси не сохранились на диске, без них их не вернуть после сбоя";
// Logged when the proxy of a normal stop could not be put back.
inline constexpr const char* kNotRestored = "Не удалось вернуть системный прокси: ";
inline std::string recordSetAside(std::string_view path, std::string_view asideAs,
                                  std::string_view why) {
  return "Запись прежних настроек прокси «" + std::string(path) + "» не прочитана (" +
         std::string(why) + ") и отложена как «" + std::string(asideAs) +
         "»; прежними считаются текущие настройки";
}
inline std::string recordStuck(std::string_view path, std::string_view why,
                               std::string_view moveFault) {
  return "Запись прежних настроек прокси «" + std::string(path) + "» не прочитана (" +
         std::string(why) + ") и не отложена (" + std::string(moveFault) +
         "): после отключения прокси не вернётся сам";
}
inline constexpr const char* kOrphanNotRestored =
    "Системный прокси после аварийного завершения не вернулся, попробуем при следующем запуске: ";
inline constexpr const char* kRecovered = "Системный прокси возвращён после аварийного завершения";

}  // namespace tw::sysproxy::texts
