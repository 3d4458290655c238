// The texts of the network facts read over netlink.
#pragma once

#include <string>
#include <string_view>

namespace tw::netinfo::texts {

// The two socket errors name no request; the queries wrap them in their own context when open
// fails.
inline constexpr const char* kCannotOpenSocket = "не удалось открыть сокет netlink";
inline constexpr const char* kCannotBindSocket = "не удалось привязать сокет netlink";
// what names the request: one of the contexts below.
inline std::string requestNotSent(std::string_view what) {
  return std::string(what) + ": запрос netlink не отправлен";
}
// Also the text for an expired receive limit or an answer too large for the buffer.
inline std::string noAnswer(std::string_view what) {
  return std::string(what) + ": нет ответа netlink";
}

// The contexts are noun phrases because they are put before a colon and the failure.
inline constexpr const char* kInterfaces = "список сетевых интерфейсов";
inline constexpr const char* kInterfaceAddresses = "адреса сетевых интерфейсов";
inline constexpr const char* kDefaultRoutes = "маршруты по умолчанию";
inline std::string deleteLink(std::string_view name) {
  return "удаление интерфейса " + std::string(name);
}
inline std::string routeTo(std::string_view address) {
  return "маршрут к " + std::string(address);
}
// Builds on routeTo, so "abc" gives "маршрут к abc: это не IP-адрес".
inline std::string notIPAddress(std::string_view address) {
  return routeTo(address) + ": это не IP-адрес";
}
inline std::string noRoute(std::string_view address) {
  return routeTo(address) + ": маршрута нет";
}

}  // namespace tw::netinfo::texts
