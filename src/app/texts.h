// The texts the program prints about itself.
#pragma once

#include <string>
#include <string_view>

namespace tw::app::texts {

// Follows the program's name and version.
inline std::string coreVersion(std::string_view core) {
  return ", ядро " + std::string(core);
}
inline std::string dataFolder(std::string_view path) {
  return "Папка данных: " + std::string(path);
}

// Said when the desktop role finds no display to open its window on.
inline std::string noDisplay() {
  return "Нет графического дисплея, окно программы открыть негде. Без дисплея программу можно "
         "запустить в виртуальном X-сервере:\n  xvfb-run -a -s \"-screen 0 1366x768x24\" "
         "./build/src/app/tarnwick";
}

}  // namespace tw::app::texts

namespace tw::app::texts {

// The crash file and its report.
inline constexpr const char* kCrashPanic = "паника: ";
inline constexpr const char* kCrashTitle = "Программа упала";
inline constexpr const char* kCrashLogHeader = "\n\n--- журнал программы ---\n";
inline constexpr const char* kCrashSegv = "сигнал SIGSEGV: обращение к недоступной памяти";
inline constexpr const char* kCrashBus = "сигнал SIGBUS: ошибка шины";
inline constexpr const char* kCrashIll = "сигнал SIGILL: недопустимая инструкция";
inline constexpr const char* kCrashFpe = "сигнал SIGFPE: арифметическая ошибка";
inline constexpr const char* kCrashAbort = "сигнал SIGABRT: аварийное завершение";
inline constexpr const char* kCrashTerminate =
    "программа завершена без исключения (std::terminate)";
inline constexpr const char* kCrashUnknown = "исключение неизвестного типа";

}  // namespace tw::app::texts

namespace tw::app::texts {

// The Guard service's self-update.
inline constexpr const char* kGuardUpdating = "Обновляем помощника Windows";
inline constexpr const char* kGuardUpdateStart =
    "Помощник Windows версии {}, программа — {}: обновляем";
inline constexpr std::string_view kGuardNoSignature =
    "Помощник Windows: подпись для обновления не получена: ";
inline constexpr std::string_view kGuardUpdateFailed = "Помощник Windows не обновился: ";
inline constexpr std::string_view kGuardUpdated = "Помощник Windows обновлён до ";

}  // namespace tw::app::texts

namespace tw::app::texts {
inline constexpr std::string_view kCoreFailed = "Не удалось подготовить ядро: ";
}

namespace tw::app::texts {

// The desktop notices: each title follows the program's name.
inline constexpr std::string_view kNoticeRouteChange = ": сервер сменился";
inline constexpr std::string_view kNoticeAnchorBack = ": связь с сервером восстановлена";
inline std::string noticeAnchorBack(std::string_view server) {
  return "Сервер " + std::string(server) + " снова работает. Вернулись на него.";
}
inline constexpr std::string_view kNoticeReplaced = ": сервер заменён";
inline std::string noticeReplaced(std::string_view from, std::string_view to) {
  return std::string(from) + " не отвечает, подключили через " + std::string(to);
}
inline std::string noticeFellBack(std::string_view from, std::string_view to) {
  return std::string(from) + " не отвечает — подключили через " + std::string(to);
}
inline constexpr std::string_view kNoticeVpnDown = ": VPN сейчас не работает";
inline constexpr std::string_view kNoticeVpnDownText =
    "Интернет идёт напрямую, без VPN. Подключаемся заново.";
inline constexpr std::string_view kNoticeLost = ": связь с сервером прервалась";
inline constexpr std::string_view kNoticeLostText =
    "Восстанавливаем сами, ничего делать не нужно. Сайты пока могут не открываться.";
inline constexpr std::string_view kNoticePaused = ": интернет на паузе";
inline constexpr std::string_view kNoticePausedText =
    "VPN не восстанавливается, а «Интернет только через VPN» не пускает в сеть без него. "
    "Откройте программу и нажмите «Отключить VPN».";
inline constexpr std::string_view kNoticeBack = ": VPN снова работает";
inline constexpr std::string_view kNoticeOff = ": VPN отключился";
inline constexpr std::string_view kNoticeOffText =
    "Интернет теперь работает без VPN. Откройте программу, чтобы подключиться заново.";
inline constexpr std::string_view kNoticeNotOn = ": VPN не включился";
inline constexpr std::string_view kNoticeNotOnText =
    "Интернет сейчас работает без VPN. Откройте программу, чтобы попробовать ещё раз.";
inline constexpr std::string_view kNoticeHidden = " свёрнут";
inline constexpr std::string_view kNoticeHiddenText =
    "Значок программы — рядом с часами, там же «Выход».";
inline constexpr std::string_view kNoticeRunning = " продолжает работать";
inline constexpr std::string_view kNoticeRunningText =
    "VPN остаётся включённым. Значок программы — рядом с часами, там же «Выход».";
inline constexpr std::string_view kNoticeNotShown = "уведомление не показано: ";
inline constexpr std::string_view kNoticeNoService = "служба уведомлений недоступна";

// The tray: the first line of its menu, its tooltip after the program's name, and its items.
inline constexpr std::string_view kTrayConnected = "Подключено: ";
inline constexpr std::string_view kTrayConnectedTip = " — подключено: ";
inline constexpr std::string_view kTrayOff = "VPN отключён";
inline constexpr std::string_view kTrayReconnecting = "Восстанавливаем соединение…";
inline constexpr std::string_view kTrayConnecting = "Подключаемся…";
inline constexpr std::string_view kTrayDash = " — ";
inline constexpr std::string_view kTrayConnect = "Подключить";
inline constexpr std::string_view kTrayDisconnect = "Отключить";
inline constexpr std::string_view kTrayOpen = "Открыть ";
inline constexpr std::string_view kTrayProxy = "Через VPN: браузеры и программы";
inline constexpr std::string_view kTrayTun = "Через VPN: всё, включая игры";
inline constexpr std::string_view kTrayQuit = "Выход";

}  // namespace tw::app::texts
