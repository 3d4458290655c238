// The texts of the Guard service: the answers' errors, which the client shows as they are, and
// the lines of the service log.
#pragma once

#include <string>
#include <string_view>

namespace tw::guardsvc::texts {

// --- answers --------------------------------------------------------------------------------

inline constexpr const char* kUndecodable = "непонятная команда";
// The op is quoted exactly as received, with no shortening, so an empty one leaves the answer
// ending in a space.
inline std::string unknownOp(std::string_view op) {
  return "неизвестная команда " + std::string(op);
}
inline constexpr const char* kUpdatingRetry =
    "служба обновляется, повторите через несколько секунд";
inline constexpr const char* kKillSwitchForeign =
    "защитой управляет другой пользователь этого компьютера";
inline constexpr const char* kTunnelForeign =
    "туннелем управляет другой пользователь этого компьютера";
inline constexpr const char* kNoCoreFiles = "у службы нет файлов ядра";

// The update block.
inline constexpr const char* kBlockNeedsTwoPaths = "помощник не получил пути ядра и приложения";
inline constexpr const char* kBlockBadPath = "помощник не принял путь приложения или ядра";
inline constexpr const char* kBlockUpdating = "помощник обновляется";
inline constexpr const char* kBlockBadToken = "неверная метка блокировки при обновлении";
inline constexpr const char* kBlockHeld = "блокировка при обновлении уже включена";

// The self-update.
inline constexpr const char* kNoUpdateKey = "в этой сборке службы нет ключа проверки обновлений";
inline constexpr const char* kNotNewer = "служба уже этой версии или новее";
inline constexpr const char* kBusy = "служба занята: держит блокировку или туннель";
inline constexpr const char* kUpdateRejected = "файл обновления службы не принят";
// This and the next two name the step in hand, not its outcome, so the cause has to come from
// whoever uses them.
inline constexpr const char* kWritingNew = "запись нового файла службы";
inline constexpr const char* kMovingOld = "перенос прежнего файла службы";
inline constexpr const char* kMovingNew = "перенос нового файла службы на место";

// The socket.
inline constexpr const char* kListening = "сокет службы";
inline constexpr const char* kAlreadyRunning = "служба уже запущена";
inline constexpr const char* kNotASocket = "на месте сокета лежит другой файл";
inline constexpr const char* kStopSignals = "сигналы остановки";

// --- service log ----------------------------------------------------------------------------

inline constexpr const char* kStarted = "служба запущена, версия {}, протокол {}, адаптер {}";
inline constexpr const char* kStopping = "служба останавливается";
// The patterns stay constexpr because fmt checks them against their arguments at compile time: a
// surplus "{}" fails the build, while a missing one silently drops its argument.
inline constexpr const char* kCannotListen = "служба не запущена: {}";
inline constexpr const char* kPeer = "подключение: uid {}, pid {}";
inline constexpr const char* kPeerRefused = "подключение отклонено: uid {}, pid {}";
inline constexpr const char* kTooManyPeers = "слишком много подключений: новые закрываются";
// The counts of lines held back by the log's limit, each with one "{}".
inline constexpr const char* kPeersRefusedUnlogged =
    "ещё подключений отклонено без записи в журнал: {}";
inline constexpr const char* kPeersUnlogged = "ещё подключений без записи в журнал: {}";
inline constexpr const char* kTooManyPeersUnlogged =
    "ещё раз слишком много подключений без записи в журнал: {}";
inline constexpr const char* kLineTooLong =
    "строка запроса длиннее {} Б: подключение uid {} закрыто";
// Joined by hand rather than formatted, so braces inside the reason stay as they are; the result
// is finished text, not a pattern.
inline std::string withoutPrograms(std::string_view why) {
  return "защита включается без разрешённых программ: " + std::string(why);
}
// What the kill switch and the tunnel do, and why: the client's state as the service saw it.
inline constexpr const char* kKillSwitchArmed = "блокировка трафика включена для uid {}{}{}";
// Opens with its own comma because the last two "{}" of kKillSwitchArmed follow the uid with no
// space between; an empty argument there leaves nothing behind.
inline constexpr const char* kWithTunRules = ", с правилами туннеля";
// A pattern itself: its seconds must be filled in before it goes into another line, since fmt does
// not expand braces inside an argument.
inline constexpr const char* kArmedFor = ", на {} с";
inline constexpr const char* kKillSwitchDisarmed = "блокировка трафика снята: {}";
inline constexpr const char* kTunnelStopped = "туннель остановлен: {}";
// Tunnel::stop fills in the uid, then stopLocked puts the result into kTunnelStopped: uid 1000
// gives "туннель остановлен: по команде uid 1000".
inline constexpr const char* kByCommand = "по команде uid {}";
// The feminine pronoun agrees with "блокировка", so this fits after kKillSwitchDisarmed but not
// after kTunnelStopped.
inline constexpr const char* kTtlOver = "её срок истёк";
inline constexpr const char* kOwnerGone = "клиент uid {} не вернулся за {} с";
inline constexpr const char* kBeforeNewStart = "перед новым запуском";
// Tunnel::adopt gives this to the log only; the client is answered with the filter's own error.
inline constexpr const char* kNotPermitted = "блокировка трафика не пропустила адаптер";
inline constexpr const char* kBeforeRepair = "перед починкой";
inline constexpr const char* kKillSwitchOwnerLeft =
    "клиент uid {} отключился: блокировка трафика снимется через {} с, если он не вернётся";
// Logged by Tunnel::release only while it holds a tunnel core; a start still under way gets the
// same grace but no line.
inline constexpr const char* kTunnelOwnerLeft =
    "клиент uid {} отключился: туннель остановится через {} с, если он не вернётся";
inline constexpr const char* kSelfUpdateRefused = "самообновление отклонено: {}";
inline constexpr const char* kSelfUpdated = "служба обновлена {} → {}, перезапускаемся";

// --- system tools ---------------------------------------------------------------------------

inline constexpr const char* kExitOk = "код 0";
// RunTool returns it bare, without whatever output came before the limit.
inline constexpr const char* kTimeout = "таймаут";
inline constexpr const char* kNoOutput = "(без вывода)";
// Also the answer to an empty path.
inline constexpr const char* kToolNotAbsolute = "путь программы не абсолютный";

}  // namespace tw::guardsvc::texts
