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

// The page's operations.
inline constexpr std::string_view kClosing = "программа завершает работу";
inline constexpr std::string_view kGuardLogSeparator = "\n--- помощник Windows ---\n";
inline constexpr std::string_view kPageLine = "Окно: ";
inline constexpr const char* kPickTitle = "Выберите программу";
inline constexpr const char* kPickFilter = "Программы";

}  // namespace tw::app::texts
