// The texts a connect shows under the state, in the order a connect can show them.
#pragma once

namespace tw::engine::stages {

inline constexpr const char* kPreparing = "Готовим подключение";
inline constexpr const char* kCheckingServers = "Проверяем серверы — это может занять до минуты";
inline constexpr const char* kCheckingRest = "Проверяем остальные серверы";
inline constexpr const char* kRefreshing = "Обновляем подписку";
inline constexpr const char* kStarting = "Запускаем VPN";
inline constexpr const char* kWaitingGuard =
    "Ждём помощника Windows — он запускается вместе с системой";
inline constexpr const char* kCreatingAdapter = "Создаём сетевой адаптер";
inline constexpr const char* kRepairingAdapter =
    "Система не запустила адаптер с первого раза — чиним и пробуем ещё раз";
inline constexpr const char* kCheckingInternet = "Проверяем интернет через VPN";
inline constexpr const char* kCheckingPath = "Проверяем, что программы идут через VPN";
inline constexpr const char* kPickingOther = "Сервер не отвечает — подбираем другой";
inline constexpr const char* kTryingPrefix = "Пробуем ";
inline constexpr const char* kRestoring = "Восстанавливаем соединение";
inline constexpr const char* kRetrying = "Сервер не отвечает, пробуем снова";

// The message of a connect with no server at all.
inline constexpr const char* kNoServer = "Сначала добавьте подписку";

}  // namespace tw::engine::stages
