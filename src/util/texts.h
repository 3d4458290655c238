// The texts of the utility layer: system error words, cancellation, files, gzip and requests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tw::util::texts {

// --- system errors, by errno ----------------------------------------------------------------

inline constexpr const char* kNoAccess = "нет доступа";
inline constexpr const char* kNoSuchFile = "нет такого файла или папки";
inline constexpr const char* kFileExists = "файл уже существует";
// ENOTDIR is about a component of the path, which need not be the last one, hence the wording
// about a part of the path.
inline constexpr const char* kNotAFolder = "часть пути не является папкой";
// For EISDIR: a folder stands where the operation needed something else.
inline constexpr const char* kIsAFolder = "на этом месте папка";
inline constexpr const char* kNoSpace = "нет места на диске";
inline constexpr const char* kQuota = "превышена квота диска";
inline constexpr const char* kReadOnlyFS = "файловая система только для чтения";
inline constexpr const char* kIOError = "ошибка ввода-вывода";
inline constexpr const char* kNameTooLong = "слишком длинное имя";
// Covers both EMFILE, the limit of the process, and ENFILE, the limit of the whole system. The
// code made by sysError still tells them apart.
inline constexpr const char* kTooManyFiles = "слишком много открытых файлов";
inline constexpr const char* kBusy = "ресурс занят";
inline constexpr const char* kAddressInUse = "адрес уже используется";
// The last resort of sysErrorText, for when the system lookup gives no text at all.
inline constexpr const char* kUnknownError = "неизвестная ошибка";

// --- contexts -------------------------------------------------------------------------------

inline constexpr const char* kCancelled = "операция отменена";
// Kept apart from kCancelled so that a reader can tell time running out from a cancellation.
inline constexpr const char* kDeadline = "истекло время ожидания";

// --- files and data -------------------------------------------------------------------------

inline std::string cannotOpen(std::string_view path) {
  // The path is made a std::string first because a literal and a string_view cannot be joined with
  // +. It appears in the message exactly as passed, without quoting or shortening.
  return "не удалось открыть " + std::string(path);
}
inline std::string cannotRead(std::string_view path) {
  return "не удалось прочитать " + std::string(path);
}
// The gzip texts name their subject themselves, so they make sense even without a context before
// them.
inline constexpr const char* kGzipCannotStart = "gzip: не удалось начать распаковку";
inline constexpr const char* kGzipTooLarge = "gzip: распакованные данные слишком велики";
inline constexpr const char* kGzipTruncated = "gzip: данные обрываются";
inline constexpr const char* kGzipDamaged = "gzip: повреждённые данные";
// Printed just before the program stops.
inline constexpr const char* kNoRandom = "Генератор случайных чисел недоступен\n";

// --- requests -------------------------------------------------------------------------------

// The context of every request error; where is the origin, never the full address.
inline std::string requestTo(std::string_view where) {
  return "запрос к " + std::string(where);
}
// Has the same "context: reason" shape as Error::wrap, so a message built here reads like a
// wrapped error. The words are added as they come.
inline std::string requestFailed(std::string_view where, std::string_view words) {
  return requestTo(where) + ": " + std::string(words);
}
inline constexpr const char* kBadRequestURL = "неверный адрес запроса";
inline constexpr const char* kCannotPrepareRequest = "не удалось подготовить запрос";
// The limit is printed as a plain count of bytes, without scaling: 1048576 gives "тело ответа
// больше 1048576 Б".
inline std::string bodyOver(size_t limit) {
  return "тело ответа больше " + std::to_string(limit) + " Б";
}

}  // namespace tw::util::texts
