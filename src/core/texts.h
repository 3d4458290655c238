// The texts of the core's files and process: unpacking, the folder's files, start and exit.
#pragma once

#include <string>
#include <string_view>

namespace tw::core::texts {

// "context: reason".
inline std::string under(std::string_view context, std::string_view reason) {
  return std::string(context) + ": " + std::string(reason);
}

// --- the carried files and their unpacking --------------------------------------------------

inline constexpr const char* kNoBundledCore = "сборка без ядра Xray: запустите ci/fetch-core.sh";
inline std::string notCarried(std::string_view carried) {
  return "во вшитых файлах нет " + std::string(carried);
}
inline constexpr const char* kUnpackingCore = "распаковка ядра";
inline std::string unpacking(std::string_view file) {
  return "распаковка " + std::string(file);
}

// The lines of the integrity report, one per file; the digests show their first 12 digits.
inline std::string integrityNotCarried(std::string_view name, std::string_view why) {
  return std::string(name) + ": во вшитых файлах нет (" + std::string(why) + ")";
}
inline std::string integrityNotOnDisk(std::string_view name, std::string_view why) {
  return std::string(name) + ": на диске нет (" + std::string(why) + ")";
}
inline std::string integrityMatches(std::string_view name, std::string_view size,
                                    std::string_view got) {
  return std::string(name) + ": " + std::string(size) + " байт, sha256 совпадает (" +
         std::string(got.substr(0, 12)) + "…)";
}
inline std::string integrityDiffers(std::string_view name, std::string_view size,
                                    std::string_view got, std::string_view want) {
  return std::string(name) + ": " + std::string(size) + " байт, sha256 НЕ совпадает со вшитым (" +
         std::string(got.substr(0, 12)) + "… вместо " + std::string(want.substr(0, 12)) + "…)";
}

// Reported while the geo bases refresh in the background.
inline std::string geoNotRefreshed(std::string_view geo) {
  return "Geo-база " + std::string(geo) + " не обновилась — остаётся прежняя";
}
inline constexpr const char* kGeoRefreshed = "Geo-базы обновлены";

// --- the folder's files ---------------------------------------------------------------------

inline constexpr const char* kAlreadyClosed = "файл уже закрыт";
// The verbs of fileError: "не удалось записать NAME: reason".
inline constexpr const char* kCannotWrite = "не удалось записать";
inline constexpr const char* kCannotCreate = "не удалось создать";
inline constexpr const char* kCannotOpen = "не удалось открыть";
inline constexpr const char* kCannotRead = "не удалось прочитать";
inline constexpr const char* kCannotReplace = "не удалось заменить";

// --- the process ----------------------------------------------------------------------------

inline constexpr const char* kStartingCore = "запуск ядра";
inline constexpr const char* kWaitingCore = "ожидание ядра";
inline constexpr const char* kAlreadyRunning = "ядро уже запущено";
// The failure reason when the core ended without saying why.
inline constexpr const char* kCoreEnded = "(ядро завершилось)";
// A core that runs, has not opened its port and has said nothing.
inline constexpr const char* kCoreSilent = "(ядро запущено, но не открыло порт)";

}  // namespace tw::core::texts
