// The texts of JSON reading: syntax errors and a record's mistyped fields.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tw::ojson::texts {

// --- syntax ---------------------------------------------------------------------------------

inline constexpr const char* kEmptyText = "JSON: пустой текст";
inline constexpr const char* kUnexpectedEnd = "JSON: неожиданный конец текста";
inline constexpr const char* kTokenOutOfPlace = "JSON: часть значения записана не на своём месте";
// shown is the character as showChar gives it; at counts from 0.
inline std::string unexpectedChar(std::string_view shown, size_t at) {
  return "JSON: неожиданный символ " + std::string(shown) + " в позиции " + std::to_string(at + 1);
}
inline std::string tooDeep(size_t levels) {
  return "JSON: вложенность глубже " + std::to_string(levels) + " уровней";
}
inline std::string badNumber(std::string_view text) {
  return "JSON: недопустимая запись числа " + quote(text);
}
inline constexpr const char* kNotObject = "JSON-значение не является объектом";

// --- fields of a record ---------------------------------------------------------------------

// The context of a record's member.
inline std::string field(std::string_view key) {
  return "поле " + std::string(key);
}
// "поле name: ожидался текст", followed by mistypedGot() where the wrong value is worth showing.
inline std::string mistyped(std::string_view key, std::string_view expected) {
  return field(key) + ": " + std::string(expected);
}
inline std::string mistypedGot(std::string_view got) {
  return ", получено " + std::string(got);
}
inline constexpr const char* kWantText = "ожидался текст";
inline constexpr const char* kWantInteger = "ожидалось целое число";
inline constexpr const char* kWantBool = "ожидалось true или false";
inline constexpr const char* kWantList = "ожидался список";
inline constexpr const char* kWantObject = "ожидался объект";
inline constexpr const char* kWantTextList = "ожидался список текстов";
inline constexpr const char* kWantTextMap = "ожидался словарь текстов";

}  // namespace tw::ojson::texts
