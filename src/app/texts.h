// The texts the program prints about itself.
#pragma once

#include <string>
#include <string_view>

namespace tw::app::texts {

// Follows the program's name and version.
inline std::string coreVersion(std::string_view core) {
  // Starts with a comma because it continues a line that already holds the name and version: core
  // "1.2" gives ", ядро 1.2". The view is copied into a std::string because + cannot join a
  // literal and a string_view.
  return ", ядро " + std::string(core);
}
inline std::string dataFolder(std::string_view path) {
  return "Папка данных: " + std::string(path);
}

// Said when the desktop role finds no display to open its window on.
inline std::string noDisplay() {
  // The command names the program by a relative path, so it works as pasted only from the folder
  // that holds build/.
  return "Нет графического дисплея, окно программы открыть негде. Без дисплея программу можно "
         "запустить в виртуальном X-сервере:\n  xvfb-run -a -s \"-screen 0 1366x768x24\" "
         "./build/src/app/tarnwick";
}

}  // namespace tw::app::texts

namespace tw::app::texts {

// The crash file and its report.
inline constexpr const char* kCrashPanic = "паника: ";
inline constexpr const char* kCrashTitle = "Программа упала";
// The leading line breaks leave a gap after the report, however its last line ended.
inline constexpr const char* kCrashLogHeader = "\n\n--- журнал программы ---\n";
// The crash texts are literals with static storage, so using one allocates and constructs nothing
// while the program is going down.
inline constexpr const char* kCrashSegv = "сигнал SIGSEGV: обращение к недоступной памяти";
inline constexpr const char* kCrashBus = "сигнал SIGBUS: ошибка шины";
inline constexpr const char* kCrashIll = "сигнал SIGILL: недопустимая инструкция";
inline constexpr const char* kCrashFpe = "сигнал SIGFPE: арифметическая ошибка";
inline constexpr const char* kCrashAbort = "сигнал SIGABRT: аварийное завершение";
// Says that no exception was in flight; kCrashUnknown is for one whose type gives no message.
inline constexpr const char* kCrashTerminate =
    "программа завершена без исключения (std::terminate)";
inline constexpr const char* kCrashUnknown = "исключение неизвестного типа";

}  // namespace tw::app::texts

namespace tw::app::texts {

// The Guard service's self-update.
inline constexpr const char* kGuardUpdating = "Обновляем помощника Windows";
// The helper's version comes first, then the program's: 1.0 and 1.1 read as helper 1.0, program
// 1.1. Swapped arguments would still format and tell the opposite.
inline constexpr const char* kGuardUpdateStart =
    "Помощник Windows версии {}, программа — {}: обновляем";
// Ends in a colon and a space because the reason is appended; kGuardUpdateFailed works the same
// way.
inline constexpr std::string_view kGuardNoSignature =
    "Помощник Windows: подпись для обновления не получена: ";
inline constexpr std::string_view kGuardUpdateFailed = "Помощник Windows не обновился: ";
// Ends in a space, ready for the new version number.
inline constexpr std::string_view kGuardUpdated = "Помощник Windows обновлён до ";

}  // namespace tw::app::texts

namespace tw::app::texts {
inline constexpr std::string_view kCoreFailed = "Не удалось подготовить ядро: ";
// Before a start-up failure the program could not get past, such as a refused data folder.
inline constexpr const char* kStartFailed = "Программа не смогла запуститься: ";
}  // namespace tw::app::texts

namespace tw::app::texts {

// The page's operations.
inline constexpr std::string_view kClosing = "программа завершает работу";
// The breaks on both sides keep the heading on a line of its own between two joined logs.
inline constexpr std::string_view kGuardLogSeparator = "\n--- помощник Windows ---\n";
inline constexpr std::string_view kPageLine = "Окно: ";
inline constexpr const char* kPickTitle = "Выберите программу";
inline constexpr const char* kPickFilter = "Программы";

// The Guard service's control: install, removal, repair.
inline constexpr std::string_view kGuardSetupSilent =
    "Помощник установлен, но не отвечает. Перезагрузите компьютер и попробуйте снова";
// Gives the same advice as kGuardSetupSilent but names the service instead of the helper, so the
// two cases stay distinguishable when a user quotes the message.
inline constexpr std::string_view kGuardServiceSilent =
    "Служба установлена, но не отвечает. Перезагрузите компьютер и попробуйте снова";
inline constexpr std::string_view kGuardSetupRunning = "Помощник Windows: запускаем установщик ";
// Takes the exit code: 5 gives "установщик завершился с кодом 5".
inline constexpr const char* kGuardSetupExitLog =
    "Помощник Windows: установщик завершился с кодом {}";
// The user's counterpart of kGuardSetupExitLog: the same kind of code, in brackets, with advice on
// what to do.
inline constexpr const char* kGuardSetupFailed =
    "Установка помощника не удалась (код {}). Попробуйте ещё раз или перезагрузите компьютер";
inline constexpr std::string_view kGuardSetupFetching = "Помощник Windows: качаем установщик ";
// The log line has the reason appended, while kGuardSetupNotFetched is a complete message that
// shows the user advice instead of the reason.
inline constexpr std::string_view kGuardSetupNotFetchedLog =
    "Помощник Windows: установщик не скачан: ";
inline constexpr std::string_view kGuardSetupNotFetched =
    "Не удалось скачать установщик помощника. Проверьте интернет и попробуйте снова";
inline constexpr const char* kGuardRemoveFailed =
    "Удаление помощника не удалось (код {}). Попробуйте ещё раз или перезагрузите компьютер";
// Carries no code, unlike kGuardRemoveFailed: here the complaint is that the helper is still
// present.
inline constexpr std::string_view kGuardStillThere =
    "Помощник не удалился. Перезагрузите компьютер и попробуйте снова";

// Takes four values, of which only the third, the core's version, has a label, so the order at the
// call decides what the reader sees. The repair texts down to kRepairFailedEnd end in a line
// break, so they can be appended one after another into one report.
inline constexpr const char* kRepairHead = "{} {}, ядро {}, {}\n";
// Takes the mode, the blocking and the state, in that order.
inline constexpr const char* kRepairState = "режим: {}, блокировка: {}, состояние: {}\n";
inline constexpr std::string_view kRepairDisconnecting =
    "VPN включён — отключаем на время ремонта\n";
// Takes installed, compatible, version and protocol, in that order; kRepairAfterUpdate repeats the
// last two so the report shows both before and after.
inline constexpr const char* kRepairGuard =
    "помощник Windows: установлен={}, совместим={}, версия={}, протокол={}\n";
// The verdicts marked ИТОГ open with a line break, which leaves an empty line after the steps
// above. The quoted button name helps the user only while it matches the label on the page.
inline constexpr std::string_view kRepairNoGuard =
    "\nИТОГ: помощник Windows не установлен или не отвечает. Нажмите «Переустановить помощника» "
    "и запустите ремонт ещё раз.\n";
// This update asks for no rights, whereas the reinstall that kRepairCannot suggests warns of a
// Windows prompt.
inline constexpr std::string_view kRepairOldGuard =
    "помощник старой версии — пробуем обновить его без запроса прав\n";
inline constexpr const char* kRepairAfterUpdate = "после обновления: версия={}, протокол={}\n";
inline constexpr std::string_view kRepairCannot =
    "\nИТОГ: этот помощник не умеет чинить. Нажмите «Переустановить помощника» (Windows спросит "
    "разрешение) и запустите ремонт ещё раз.\n";
// Takes the reason and belongs to the step lines; the advice for the user is in kRepairFailedEnd.
inline constexpr const char* kRepairFailed = "ремонт не выполнен: {}\n";
inline constexpr std::string_view kRepairFailedEnd =
    "\nИТОГ: помощник не смог выполнить ремонт. Нажмите «Переустановить помощника» и запустите "
    "ремонт ещё раз.\n";
// Has no line break at its end, unlike the report's lines: it is a single log entry pointing to
// the page with the report.
inline constexpr std::string_view kRepairDoneLog =
    "Выполнен ремонт режима «Всё, включая игры» — журнал на странице «Ремонт»";
inline constexpr std::string_view kAppLogHeader = "\n—— Журнал программы (последние записи) ——\n";

// Setting changes from the page.
inline constexpr std::string_view kBadHWID =
    "Номер устройства: от 10 до 64 символов, латинские буквы, цифры, «-» и «=»";
// On this system the helper is the Guard service, which the page calls the system helper.
inline constexpr std::string_view kTunNeedsGuard =
    "Для режима «Всё, включая игры» нужен системный помощник";
// The message states the rule itself, so a change to the accepted scheme has to change this text
// too.
inline constexpr std::string_view kBadCheckURL = "Адрес проверки должен начинаться с https://";
inline constexpr std::string_view kAutostartFailed = "Не удалось изменить автозапуск: ";
inline constexpr std::string_view kKillSwitchNeedsGuard = "Сначала установите помощника блокировки";
// The sample shows the accepted form: plain addresses separated by commas, not host names.
inline constexpr std::string_view kBadDNS =
    "DNS-серверы указываются адресами через запятую, например 1.1.1.1, 8.8.8.8";
inline constexpr std::string_view kBadPingOnStart =
    "Неизвестный режим проверки серверов при запуске";
inline constexpr std::string_view kNotASite = "Не похоже на адрес сайта";
inline constexpr std::string_view kQuitting = "Программа закрывается, действие не выполнено";

// The desktop notices: each title follows the program's name.
inline constexpr std::string_view kNoticeRouteChange = ": сервер сменился";
// A title opening with a colon joins straight onto the name: "X" gives "X: связь с сервером
// восстановлена".
inline constexpr std::string_view kNoticeAnchorBack = ": связь с сервером восстановлена";
inline std::string noticeAnchorBack(std::string_view server) {
  return "Сервер " + std::string(server) + " снова работает. Вернулись на него.";
}
inline constexpr std::string_view kNoticeReplaced = ": сервер заменён";
// The first argument is the server that stopped answering, the second the one now in use. Both are
// string views, so swapping them compiles and reverses the message.
inline std::string noticeReplaced(std::string_view from, std::string_view to) {
  return std::string(from) + " не отвечает, подключили через " + std::string(to);
}
// Takes its arguments in the same order as noticeReplaced; only the dash in place of the comma
// differs.
inline std::string noticeFellBack(std::string_view from, std::string_view to) {
  return std::string(from) + " не отвечает — подключили через " + std::string(to);
}
// Traffic goes out directly while the program reconnects by itself; kNoticeOff is for when the
// user has to reconnect.
inline constexpr std::string_view kNoticeVpnDown = ": VPN сейчас не работает";
inline constexpr std::string_view kNoticeVpnDownText =
    "Интернет идёт напрямую, без VPN. Подключаемся заново.";
// Here sites may fail to open during the recovery, whereas kNoticeVpnDown says the internet works
// without the VPN.
inline constexpr std::string_view kNoticeLost = ": связь с сервером прервалась";
inline constexpr std::string_view kNoticeLostText =
    "Восстанавливаем сами, ничего делать не нужно. Сайты пока могут не открываться.";
// The one notice that asks the user to turn the VPN off, because the setting quoted in its text
// keeps the network shut until then.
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
// Starts with a space rather than a colon, since the name is the subject of the sentence: "X
// свёрнут".
inline constexpr std::string_view kNoticeHidden = " свёрнут";
inline constexpr std::string_view kNoticeHiddenText =
    "Значок программы — рядом с часами, там же «Выход».";
inline constexpr std::string_view kNoticeRunning = " продолжает работать";
inline constexpr std::string_view kNoticeRunningText =
    "VPN остаётся включённым. Значок программы — рядом с часами, там же «Выход».";
inline constexpr std::string_view kNoticeNotShown = "уведомление не показано: ";
// Begins in lower case, so it can stand as the reason after kNoticeNotShown.
inline constexpr std::string_view kNoticeNoService = "служба уведомлений недоступна";

// The tray: the first line of its menu, its tooltip after the program's name, and its items.
inline constexpr std::string_view kTrayConnected = "Подключено: ";
// LookOf puts the program's name before this and the active server's name after it.
inline constexpr std::string_view kTrayConnectedTip = " — подключено: ";
inline constexpr std::string_view kTrayOff = "VPN отключён";
inline constexpr std::string_view kTrayReconnecting = "Восстанавливаем соединение…";
inline constexpr std::string_view kTrayConnecting = "Подключаемся…";
// Joins the program's name to a state in the tooltip: "X — VPN отключён".
inline constexpr std::string_view kTrayDash = " — ";
// The label has to agree with toggleClicked, which connects when the last state is Disconnected or
// there is none yet.
inline constexpr std::string_view kTrayConnect = "Подключить";
inline constexpr std::string_view kTrayDisconnect = "Отключить";
// Ends in a space because buildMenu appends the program's name.
inline constexpr std::string_view kTrayOpen = "Открыть ";
// Clicking this item asks for the mode "proxy", and kTrayTun asks for "tun".
inline constexpr std::string_view kTrayProxy = "Через VPN: браузеры и программы";
inline constexpr std::string_view kTrayTun = "Через VPN: всё, включая игры";
inline constexpr std::string_view kTrayQuit = "Выход";

}  // namespace tw::app::texts
