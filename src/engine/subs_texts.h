// The texts of subscription fetch and refresh: every failure a user can see is one of these.
#pragma once

#include <cstdint>
#include <string>

namespace tw::engine::texts {

// Inline constexpr pointers to literals share one definition across every source file that
// includes them and need no construction at startup.
inline constexpr const char* kEmptyLink =
    "Ссылка пустая. Скопируйте ссылку подписки и попробуйте ещё раз.";
inline constexpr const char* kAddTimedOut = "Подписка не ответила вовремя";
inline constexpr const char* kNoServers =
    "По этой ссылке нет ни одного сервера. Проверьте, что скопировали ссылку подписки целиком";
inline constexpr const char* kWebPage =
    "Это ссылка на сайт, а не на подписку. Скопируйте ссылку подписки — её выдаёт ваш VPN-сервис";
// Adjacent literals join with nothing between them, so the space ending a piece keeps its last
// word apart from the next; the split texts below rely on this too.
inline constexpr const char* kNotALink =
    "Это не похоже на ссылку подписки. Нужна ссылка, которую выдал ваш VPN-сервис, — она "
    "начинается с https://";
// Unlike kNoServers, this one says that an earlier list exists and stays in place.
inline constexpr const char* kEmptyRefresh =
    "Подписка вернула пустой список серверов — оставили прежний";
// Lower case and no final stop let it read on after a colon, as the reason in refreshFailed does.
inline constexpr const char* kBadAddress = "это не похоже на ссылку подписки";

inline constexpr const char* kDeviceLimit =
    "В подписке занято максимальное число устройств. Отвяжите лишнее устройство в личном "
    "кабинете";
inline constexpr const char* kDeviceUnknown =
    "Сервис не узнал это устройство. Обновите подписку ещё раз; если не поможет, напишите в "
    "поддержку";
inline constexpr const char* kNotFound =
    "Подписка по этой ссылке не найдена. Скопируйте ссылку подписки заново";
inline std::string panelDown(int64_t status) {
  // The status is printed in decimal, so 503 ends the message with "(код 503)".
  return "Сервис подписки сейчас не отвечает. Попробуйте через несколько минут (код " +
         std::to_string(status) + ")";
}

inline constexpr const char* kNetTimeout =
    "Сервер подписки не ответил вовремя. Проверьте интернет и попробуйте ещё раз";
inline constexpr const char* kNetNoHost = "Адрес подписки не найден. Проверьте ссылку и интернет";
inline constexpr const char* kNetRefused =
    "Не удалось соединиться с сервером подписки. Возможно, он недоступен в вашей сети";
inline constexpr const char* kNetCut =
    "Сервер подписки оборвал соединение. Попробуйте ещё раз чуть позже";
inline constexpr const char* kNetOther =
    "Не удалось обновить подписку. Проверьте интернет и попробуйте ещё раз";

// viewTitle uses this only for a "local:" subscription whose own title is blank; other blank
// titles become the host.
inline constexpr const char* kLocalTitle = "Мои серверы";

// Engine log lines.
inline std::string refreshFailed(const std::string& host, const std::string& why) {
  return "Подписка " + host + " не обновилась: " + why;
}
inline std::string keptServers(size_t stored, const std::string& host) {
  // The zero is fixed text, while stored counts the servers kept: 12 gives "сохранённые 12
  // оставлены", then the host.
  return "Обновление подписки вернуло 0 серверов, сохранённые " + std::to_string(stored) +
         " оставлены: " + host;
}
inline std::string startupRefreshFailed(const std::string& host, const std::string& why) {
  return "Подписка при запуске не обновилась: " + host + ": " + why;
}

}  // namespace tw::engine::texts
