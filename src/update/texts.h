// The texts of the update channel: signatures, the manifest, release discovery, downloads, the
// executable swap and the updater.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw::update::texts {

// --- signatures and the manifest ------------------------------------------------------------

inline constexpr const char* kNoKey = "в сборке нет ключа проверки обновлений";
// Reason texts such as this one begin in lower case and have no full stop, so that they read on
// after a prefix: kLogCheck followed by kManifestIncomplete gives "Проверка обновлений: манифест
// неполон". A new reason should keep that form.
inline constexpr const char* kSignatureDamaged = "подпись повреждена";
inline constexpr const char* kSignatureMismatch = "подпись обновления не сошлась — файл отброшен";
inline constexpr const char* kManifestUnreadable = "манифест не разобран";
inline constexpr const char* kManifestDamaged = "манифест повреждён";
inline constexpr const char* kManifestSignature = "подпись манифеста не сошлась";
inline constexpr const char* kManifestIncomplete = "манифест неполон";
inline constexpr const char* kNotBase64 = "текст не в Base64";

// --- release discovery ----------------------------------------------------------------------

inline constexpr const char* kNoMirrors = "зеркала обновлений не заданы";
inline constexpr const char* kNoChannel = "канал обновлений не настроен";
inline constexpr const char* kNoChannelInBuild = "канал обновлений в этой сборке не настроен";
inline std::string httpStatus(int status) {
  return "HTTP " + std::to_string(status);
}
// One wording covers a missing program and a missing signature, so it does not tell which of the
// two the release lacks; releaseLacksSignature is the narrower text.
inline std::string releaseLacksAssets(std::string_view tag, std::string_view exe) {
  return "в релизе " + std::string(tag) + " нет " + std::string(exe) + " или подписи";
}
inline std::string releaseLacksSignature(std::string_view tag) {
  return "в релизе " + std::string(tag) + " нет подписи";
}

// --- downloads and staging ------------------------------------------------------------------

inline constexpr const char* kSignatureRequest = "подпись";
inline constexpr const char* kTooSlow = "источник отдаёт слишком медленно";
// Both counts are int64_t, so swapped arguments still compile: the received bytes come first, and
// incomplete(100, 250) ends in "100 из 250 байт".
inline std::string incomplete(int64_t got, int64_t want) {
  return "файл скачан не целиком: " + std::to_string(got) + " из " + std::to_string(want) + " байт";
}
inline std::string tooLarge(int64_t limit) {
  return "файл больше " + std::to_string(limit) + " байт — загрузка прервана";
}
// The needed bytes come before the free ones, and the compiler cannot notice a swap: need 500 and
// free 200 read "нужно 500 байт, свободно 200".
inline std::string noSpace(std::string_view folder, int64_t need, int64_t free) {
  return "недостаточно места на диске в " + std::string(folder) + ": нужно " +
         std::to_string(need) + " байт, свободно " + std::to_string(free);
}
// Without an announced size there is no requirement to name, so this text gives the bytes reached
// so far where noSpace gives the need.
inline std::string noSpaceGrowing(std::string_view folder, int64_t grown, int64_t free) {
  return "недостаточно места на диске в " + std::string(folder) +
         ": файл без указанного размера дошёл до " + std::to_string(grown) + " байт, свободно " +
         std::to_string(free);
}
inline std::string noSignatureOn(std::string_view file, std::string_view host) {
  return "нет подписи " + std::string(file) + " на " + std::string(host);
}
inline std::string noVerification(std::string_view file) {
  return "для " + std::string(file) + " не задана проверка подписи";
}
// writeAll and copyFrom use this one text for a failed open, write, fsync, close or chmod; the
// errno handed to sysError beside it tells them apart.
inline std::string cannotWrite(std::string_view path) {
  return "не удалось записать " + std::string(path);
}
inline std::string cannotRename(std::string_view path) {
  return "не удалось переименовать " + std::string(path);
}

// --- the executable swap --------------------------------------------------------------------

inline std::string cannotWriteAppFolder(std::string_view folder) {
  return "нет прав на запись в каталог приложения (" + std::string(folder) + ")";
}
inline constexpr const char* kCannotMoveAside = "не удалось отодвинуть текущую версию";
inline constexpr const char* kCannotPlaceNew = "не удалось поставить новую версию";
inline constexpr const char* kCannotStartSupervisor = "не удалось запустить установку обновления";
// openOwnImage reports this both when /proc/self/exe does not open and when the shared lock on it
// cannot be taken.
inline constexpr const char* kNoOwnPath = "не удалось узнать путь к программе";
inline constexpr const char* kNewDidNotStart = "новая версия не запустилась: ";
// A supervisor run that its own swap did not start: it changes nothing.
inline constexpr const char* kSupervisorValuesMissing =
    "установка обновления не начата: после --supervise-update нужны номер процесса, путь "
    "программы и версия";
// Pass exe without the suffix, since ".old" is added here: "/opt/app" is shown as "/opt/app.old".
inline std::string notOwnSwap(std::string_view exe, std::string_view running) {
  return "установка обновления не начата: её запускает только прежняя версия из " +
         std::string(exe) + ".old, а запущена " + std::string(running);
}
inline constexpr const char* kNewDidNotAnswer = "новая версия не ответила за отведённое время";
// The status is put in the parentheses as it stands, so it must already be in words, as reapStatus
// returns it: exitSignal(9) gives "(сигнал 9)".
inline std::string newEndedAtOnce(std::string_view status) {
  return "новая версия завершилась сразу после запуска (" + std::string(status) + ")";
}
// Takes the decoded code, as reapStatus does with WEXITSTATUS, not the raw status word of waitpid.
inline std::string exitCode(int code) {
  return "код выхода " + std::to_string(code);
}
inline std::string exitSignal(int signal) {
  return "сигнал " + std::to_string(signal);
}
// reapStatus falls back to this when waitpid does not deliver the child, or when its status is
// neither an exit nor a signal.
inline constexpr const char* kExitUnknown = "код выхода неизвестен";

// --- the updater ----------------------------------------------------------------------------

inline constexpr const char* kCheckFailed =
    "Не удалось проверить обновления. Проверьте интернет и попробуйте позже";
// downloadError picks this only in the state "connected"; any other state, "connecting" and
// "reconnecting" included, gets the text that advises switching the VPN on.
inline constexpr const char* kDownloadFailedConnected =
    "Не получилось скачать обновление. Проверьте интернет и попробуйте ещё раз";
inline constexpr const char* kDownloadFailedDisconnected =
    "Не получилось скачать обновление. Включите VPN — через него загрузка пройдёт";
// applyPath appends the swap's own error, so here the user sees the cause, while a failed check or
// download shows a general text and leaves the cause to the log.
inline constexpr const char* kInstallFailed = "Не удалось установить обновление: ";

inline constexpr const char* kLogCheck = "Проверка обновлений: ";
inline constexpr const char* kLogFound = "Найдено обновление ";
inline constexpr const char* kLogBackground = "Обновление в фоне: ";
inline std::string logStaged(std::string_view version) {
  return "Обновление " + std::string(version) + " скачано, встанет при следующем запуске";
}
inline constexpr const char* kLogDownload = "Обновление: скачать не удалось: ";
inline constexpr const char* kLogInstall = "Обновление: не удалось установить: ";
// Logged once the swap returns without error. By ApplyFn's contract the supervisor runs then, but
// whether the new build comes up is not yet known.
inline std::string logInstalled(std::string_view version) {
  return "Обновление " + std::string(version) + " установлено, перезапуск";
}
// Logged when a connection is up and no token was obtained; the swap goes on without the block.
inline constexpr const char* kLogNoBlock =
    "Обновление: помощник Windows не поддерживает временную блокировку";
inline constexpr const char* kLogBlockEnd =
    "Обновление: не удалось досрочно снять временную блокировку: ";
// The version being replaced comes first: logNewer("1.4.0", "1.5.0") says that 1.5.0 is installed
// instead of 1.4.0.
inline std::string logNewer(std::string_view former, std::string_view newer) {
  return "Обновление: вместо " + std::string(former) + " ставим более новую " + std::string(newer);
}

}  // namespace tw::update::texts
