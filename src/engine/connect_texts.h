// The texts of connecting: the attempt's log lines and messages, the session's and the automatic
// choice's, the return to the selected server and the connection check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tw::engine::texts {

// ---- The attempt.
inline std::string serverGone(std::string_view key) {
  // The view is copied into a string because the two cannot be joined with + directly; the result
  // owns its text, so the argument need not outlive the call.
  return "Сервер больше не найден в подписках: " + std::string(key);
}
// For a name A and a line B the text ends in "A (B)".
inline std::string connecting(std::string_view name, std::string_view line) {
  return "Подключение: " + std::string(name) + " (" + std::string(line) + ")";
}
// The closing colon and space expect a cause after them. The constant is a plain pointer, so what
// is appended must be a std::string: two literals cannot be added.
inline constexpr const char* kTunnelNotUp = "Туннель не поднялся: ";
// The core refused the server's configuration; why is the core's refusal.
inline std::string serverUnusable(std::string_view name, std::string_view why) {
  // The refusal follows a full stop, hence its first letter is raised to start a new sentence.
  return "Сервер «" + std::string(name) + "» нельзя использовать с этой сборкой программы. " +
         upperFirst(why);
}
inline std::string internetCheckTook(int64_t ms) {
  return "Проверка интернета через VPN заняла " + std::to_string(ms) + " мс";
}
// n is printed as given, so the caller counts from one: 1 and 3 read as "попытка 1/3".
inline std::string internetTryFailed(int n, int of, std::string_view why) {
  return "Проверка интернета: попытка " + std::to_string(n) + "/" + std::to_string(of) +
         " не прошла: " + std::string(why);
}
// Unfinished like the other texts that end in a colon: the cause follows.
inline constexpr const char* kNoInternetThrough = "Интернета через сервер нет: ";
// A lower-case fragment without a subject, to be placed after a server's name or inside a
// sentence.
inline constexpr const char* kNoAnswerOnConnect = "не ответил при подключении";
inline std::string pathCheckTook(int64_t ms) {
  return "Проверка пути программ через адаптер заняла " + std::to_string(ms) + " мс";
}
// The same form as internetTryFailed, but about the adapter, so the log tells the two checks
// apart.
inline std::string adapterTryFailed(int n, int of, std::string_view why) {
  return "Проверка адаптера: попытка " + std::to_string(n) + "/" + std::to_string(of) +
         " не прошла: " + std::string(why);
}
// This and the next text are lower-case causes without a full stop, in the form the why of
// adapterTryFailed takes.
inline constexpr const char* kNotRouted = "маршрут по умолчанию не ведёт в адаптер туннеля";
inline constexpr const char* kDirectThroughAdapterFailed =
    "запрос без прокси через адаптер не прошёл";
// Says that the tunnel is up, so it fits only failures after the adapter has started.
inline constexpr const char* kTunPathBrokenLog =
    "Туннель поднят, но трафик программ через него не проходит: ";
inline std::string connected(std::string_view name, int64_t ms) {
  return "Подключено: " + std::string(name) + ", " + std::to_string(ms) + " мс";
}

// Reports of tunnel-mode failures: their titles.
inline constexpr const char* kGuardDownTitle = "Помощник Windows не отвечает";
// The title for failures that the other tunnel-mode titles do not describe.
inline constexpr const char* kTunOtherTitle = "Режим TUN не запустился по иной причине";
inline constexpr const char* kTunAdapterTitle = "Адаптер режима TUN не поднялся";
inline constexpr const char* kTunStartTitle = "Режим TUN не запустился";
inline constexpr const char* kTunPathTitle =
    "Режим TUN поднялся, но программы не выходят в интернет";

// What the user sees after a tunnel-mode failure.
inline constexpr const char* kGuardDownShown =
    "Помощник Windows не отвечает, а без него режим «Всё, включая игры» не работает. "
    "Перезагрузите компьютер; если не поможет — выключите и снова включите этот режим, программа "
    "установит помощника заново";
// Names no cause and sends the user to the log instead, so the cause has to be logged as well.
inline constexpr const char* kTunOtherShown =
    "Режим «Всё, включая игры» не запустился. Попробуйте ещё раз; если не поможет — "
    "перезагрузите компьютер или вернитесь к «Браузеры и программы». Причина записана в журнале: "
    "Настройки → Помощь";
// Tells the user that a repair of the adapter was already tried, so it is true only after such a
// try.
inline constexpr const char* kTunAdapterShown =
    "Режим «Всё, включая игры» не запустился: система не подняла сетевой адаптер, хотя программа "
    "пробовала его починить. Перезагрузите компьютер и попробуйте ещё раз — или вернитесь к "
    "«Браузеры и программы»";
inline constexpr const char* kTunStartShown =
    "Режим «Всё, включая игры» не запустился. Закройте другие VPN-программы и попробуйте ещё раз "
    "— или вернитесь к «Браузеры и программы»";
// Unlike the other tunnel-mode texts here, it says that the mode did start and only the programs'
// way out fails.
inline constexpr const char* kTunPathShown =
    "Режим «Всё, включая игры» запустился, но программы через него в интернет не выходят. "
    "Закройте другие VPN-программы и попробуйте ещё раз — или вернитесь к «Браузеры и программы»";

// ---- The session.
inline constexpr const char* kRivalLog = "Подключение отменено: ";
// Names the mode that forbids switching as the reason for staying on a server whose check failed.
inline constexpr const char* kStayLog =
    "Проверка через выбранный сервер не прошла; режим «Не переключаться» — остаёмся на нём";
inline constexpr const char* kErrorLog = "Ошибка: ";
inline constexpr const char* kDisconnected = "Отключено";
inline constexpr const char* kNoInternet = "Нет интернета. Проверьте подключение к сети";
inline constexpr const char* kWhitelistNetwork =
    "Эта сеть пропускает только разрешённые сайты, и VPN через неё не прошёл. Попробуйте другую "
    "сеть — например, домашний Wi\u2011Fi — или напишите в поддержку";
// Promises that the internet works directly, which holds only once neither proxy nor tunnel stands
// in the way.
inline constexpr const char* kNothingWorked =
    "Подключиться не удалось ни к одному серверу. Интернет работает напрямую, без VPN";
inline constexpr const char* kServerNotFound = "Сервер не найден — обновите подписку";
inline constexpr const char* kSelectedGone =
    "Выбранный сервер больше не найден — обновите подписку";
// Starts with the bare name and says the connection stays on the current server, so it does not
// fit a case where that one was given up.
inline std::string stillSilent(std::string_view name) {
  return std::string(name) + " всё ещё не отвечает — остаёмся на текущем сервере";
}
inline std::string returningTo(std::string_view name) {
  return "Возвращаемся на " + std::string(name);
}

// ---- The return to the selected server, in the watchdog's voice.
inline std::string anchorFailedAgain(std::string_view name, std::string_view why) {
  // The text reports the count as reset, so the caller must really start it again. With A and
  // anchorSlow(900) the brackets hold "ответ 900 мс".
  return "Сторож: выбранный сервер " + std::string(name) + " снова не прошёл проверку (" +
         std::string(why) + "), счёт сброшен";
}
// n of the needed answers so far: 120 ms, 1 and 3 give "120 мс (1 из 3)".
inline std::string anchorAnswers(std::string_view name, int64_t ms, int n, int of) {
  return "Сторож: выбранный сервер " + std::string(name) + " отвечает, " + std::to_string(ms) +
         " мс (" + std::to_string(n) + " из " + std::to_string(of) + ")";
}
inline std::string anchorReturning(std::string_view name) {
  return "Сторож: возвращаемся на выбранный сервер " + std::string(name);
}
// Says that the previous server stays in use, so it belongs to a return that was abandoned.
inline constexpr const char* kAnchorFullCheckFailed =
    "Сторож: выбранный сервер не прошёл полную проверку, остаёмся на прежнем";
inline constexpr const char* kAnchorPreviousDown = "Сторож: прежний сервер не запустился";
// This, kAnchorNoAnswer and anchorJitter are short lower-case causes that fit the brackets of
// anchorFailedAgain.
inline std::string anchorSlow(int64_t ms) {
  return "ответ " + std::to_string(ms) + " мс";
}
inline constexpr const char* kAnchorNoAnswer = "нет ответа";
inline std::string anchorJitter(int64_t ms) {
  return "разброс " + std::to_string(ms) + " мс";
}
// The restart without a check, in the watchdog's voice.
inline constexpr const char* kRestoreCoreFailed = "Сторож: ядро не запустилось: ";
// For joining the watchdog's voice to a text that lacks it; the texts that already begin with it
// must not get it twice.
inline constexpr const char* kWatchdogPrefix = "Сторож: ";

// ---- The watchdog's own lines, and the text the connection ends with when recovery gives up
// (also sent as "alert").
inline constexpr const char* kGaveUp = "VPN отключён: соединение не удалось восстановить";
namespace watch {
inline constexpr const char* kChecksPass = "Сторож: проверки через сервер снова проходят";
// Says that the connection is left as it is, so it suits a failed check that leads to no action.
inline constexpr const char* kCheckFailed =
    "Сторож: проверка через сервер не прошла, соединение оставляем как есть";
// Ends in a space without a colon: the continuation runs on in the same sentence. kTunExited has
// the same form.
inline constexpr const char* kCoreExited = "Сторож: ядро завершилось само ";
inline constexpr const char* kTunSilent = "Сторож: ядро режима TUN перестало отвечать";
inline constexpr const char* kRouteLost =
    "Сторож: маршрут по умолчанию больше не ведёт в адаптер туннеля";
inline constexpr const char* kTunExited = "Сторож: ядро режима TUN завершилось само ";
// Ends in a colon for the cause, and blames the adapter's path while stating that the core itself
// answers.
inline constexpr const char* kNoDirectPath =
    "Сторож: через адаптер интернет не проходит, хотя ядро отвечает: ";
inline std::string recoveryCycle(int i) {
  return "Сторож: попытка восстановления " + std::to_string(i);
}
// The core runs again but the check does not pass yet, so this is no report of success;
// kChecksPass is.
inline constexpr const char* kRestarted =
    "Сторож: ядро снова запущено с тем же сервером, проверка через него пока не проходит";
// Inside watch this name hides the outer kNoInternet, which is worded for the user and lacks the
// watchdog's prefix.
inline constexpr const char* kNoInternet = "Сторож: на компьютере нет интернета, сервер не меняем";
// Promises that the connection is untouched during the search, so the running core has to stay up
// meanwhile.
inline constexpr const char* kHunting =
    "Сторож: ищем рабочий сервер на замену, соединение не трогаем";
inline constexpr const char* kNoneAnswers =
    "Сторож: другие серверы тоже не отвечают, остаёмся на текущем";
// Announces the return to the previous server, whereas kNoneAnswers means that the current one was
// kept.
inline constexpr const char* kHuntFailed =
    "Сторож: замена не прошла проверку, возвращаем прежний сервер";
}  // namespace watch

// ---- The connection check.
inline constexpr const char* kNotConnected = "VPN не подключён";
// CheckConnection shows this short text to the user; the log version after it takes the probe's
// error at its end.
inline constexpr const char* kCheckNoInternet = "Через VPN интернет не открылся";
inline constexpr const char* kCheckNoInternetLog =
    "Проверка подключения: через туннель интернет не открылся: ";
// Used when the proxy answered but the direct request failed, hence the wording that the server
// does answer.
inline constexpr const char* kCheckNoPath = "Сервер отвечает, но программы до интернета не доходят";
inline constexpr const char* kCheckNoPathLog =
    "Проверка подключения: через адаптер интернет не проходит: ";

}  // namespace tw::engine::texts
