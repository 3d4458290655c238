// The texts of the settings file: reading it, setting a broken one aside, saving.
#pragma once

#include <string>
#include <string_view>

namespace tw::store::texts {

// The context of a member of the file that did not read.
inline std::string field(std::string_view name) {
  return "поле " + std::string(name);
}

// --- reading and setting aside --------------------------------------------------------------

inline constexpr const char* kNotRead = "файл не прочитан";
// path is the file's, asideAs the name it was moved to, why the reason it did not read.
inline std::string setAside(std::string_view path, std::string_view asideAs, std::string_view why) {
  return "файл настроек «" + std::string(path) + "» не прочитан и отложен как «" +
         std::string(asideAs) + "»: " + std::string(why);
}
// Neither read nor moved away: the file is left untouched for the rest of the run.
inline std::string withheld(std::string_view path, std::string_view why,
                            std::string_view moveFault) {
  return "файл «" + std::string(path) + "» не прочитан (" + std::string(why) +
         ") и не отложен в сторону (" + std::string(moveFault) +
         "), поэтому до перезапуска программы изменения в него не записываются";
}
inline std::string cannotRead(std::string_view path) {
  return "не удалось прочитать " + std::string(path);
}
inline std::string cannotRename(std::string_view path) {
  return "не удалось переименовать " + std::string(path);
}

// --- saving ---------------------------------------------------------------------------------

inline constexpr const char* kSettingsNotSaved = "настройки не сохранены";
inline constexpr const char* kSubscriptionNotSaved = "подписка не сохранена";

}  // namespace tw::store::texts
