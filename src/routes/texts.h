// The texts the routing model shows: catalogue checks, own-set checks and entry checks.
#pragma once

#include <string>
#include <string_view>

#include "util/text.h"

namespace tw::routes::texts {

// --- the signed catalogue -------------------------------------------------------------------

inline constexpr const char* kCatalogUnreadable = "каталог правил не разобран";
inline constexpr const char* kCatalogDamaged = "каталог правил повреждён";
inline constexpr const char* kCatalogBadSignature = "подпись каталога правил не сошлась";
inline constexpr const char* kCatalogTooLarge = "каталог правил не разобран: больше 4 МиБ";
inline constexpr const char* kCatalogNoVersion = "у каталога правил нет версии";
inline constexpr const char* kCatalogPackCount = "в каталоге правил должно быть от 1 до 50 наборов";

// A pack is labelled by its place before its id is known good, by its id after.
inline std::string packAt(size_t i) {
  return "набор " + std::to_string(i + 1);
}
inline std::string packNamed(std::string_view id) {
  return "набор " + std::string(id);
}
inline std::string badPackID(std::string_view id) {
  return "неверный или повторный id " + quote(id);
}

inline constexpr const char* kPackName = "название от 1 до 40 символов";
inline constexpr const char* kPackAbout = "описание длиннее 200 символов";
inline std::string unknownAct(std::string_view act) {
  return "неизвестное действие " + quote(act);
}
inline std::string badIcon(std::string_view icon) {
  return "неверный значок " + quote(icon);
}
inline constexpr const char* kPackTint = "цвет должен быть вида #rrggbb";
inline constexpr const char* kVPNRulesOnlyDirect =
    "исключения через VPN допустимы только для набора без VPN";
inline constexpr const char* kPackConditionCount = "от 1 до 20 условий";
// "набор ads, условие 3: …": the label, the condition's number, its fault.
inline std::string conditionFault(std::string_view label, size_t n, std::string_view fault) {
  return std::string(label) + ", условие " + std::to_string(n) + ": " + std::string(fault);
}

// --- one condition --------------------------------------------------------------------------

inline constexpr const char* kEmptyCondition = "пустое условие";
// Of a member that should list conditions (its name is put before).
inline constexpr const char* kNotConditionList = "ожидался список условий";
inline std::string textListSize(std::string_view key) {
  return std::string(key) + ": нужен список от 1 до 5000 строк";
}
inline std::string blankInList(std::string_view key, std::string_view item) {
  return std::string(key) + ": пустая строка или пробел в " + quote(item);
}
inline std::string notAddress(std::string_view item) {
  return "ip: " + quote(item) + " — не адрес и не подсеть";
}
inline constexpr const char* kProtocolCount = "protocol: от 1 до 4 значений";
inline std::string unknownProtocol(std::string_view value) {
  return "protocol: неизвестное значение " + quote(value);
}
inline constexpr const char* kPortShape = "port: строка вида 443 или 1000-2000,8443";
inline constexpr const char* kNetworkShape = "network: tcp, udp или tcp,udp";
inline std::string badConditionKey(std::string_view key) {
  return "недопустимый ключ " + quote(key);
}

// --- own sets -------------------------------------------------------------------------------

// The name a set gets when the user leaves it blank.
inline constexpr std::string_view kDefaultSetName = "Свой набор";

inline std::string ruleNo(size_t i) {
  return "Правило " + std::to_string(i + 1) + ": ";
}
inline std::string lineNo(int64_t line) {
  return "Строка " + std::to_string(line) + ": ";
}
// Prefixes the reason a set's JSON is not an array of rules.
inline constexpr const char* kNotRuleArray = "Это не массив правил: ";
inline constexpr const char* kNotArray = "JSON-значение не является массивом";
inline std::string itemNotObject(size_t i) {
  return "элемент " + std::to_string(i + 1) + " не является объектом";
}
inline std::string unsupportedField(std::string_view key) {
  return "поле «" + std::string(key) + "» здесь не поддерживается";
}
inline constexpr const char* kRuleMatchesAll =
    "нет ни одного условия — оно совпало бы со всем трафиком";
inline constexpr const char* kNoEntries = "В наборе нет ни одной записи";
inline constexpr const char* kNoRules = "В наборе нет ни одного правила";
inline constexpr const char* kNoAct = "Не выбрано, что делать с сайтами набора";

// --- one entry of a set ---------------------------------------------------------------------

inline constexpr const char* kEmptyEntry = "пустая запись";
inline std::string notUnderstood(std::string_view entry) {
  return "не понял «" + std::string(entry) + "»";
}
inline std::string badExpression(std::string_view expr) {
  return "ошибка в выражении «" + std::string(expr) + "»";
}

}  // namespace tw::routes::texts
