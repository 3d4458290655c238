// The texts of the core's configuration: its errors and the labels shown for a server's
// disguise layers and QUIC settings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tw::xrayconf::texts {

// --- errors ---------------------------------------------------------------------------------

inline std::string portOutOfRange(std::string_view which, int64_t port) {
  return "порт " + std::string(which) + " " + std::to_string(port) + " вне диапазона 1–65535";
}
inline constexpr const char* kRawUnreadable = "raw-конфиг не разбирается";
inline std::string notAnOutbound(std::string_view protocol) {
  return "протокол " + quote(protocol) + " не является outbound'ом Xray";
}

// --- disguise layers ------------------------------------------------------------------------

// Legacy mKCP headers, each dressing the traffic as another protocol.
inline constexpr const char* kUnderPrefix = "Под ";
inline constexpr const char* kUnderDNS = "Под DNS";
inline constexpr const char* kUnderUTP = "Под uTP (торрент)";
inline constexpr const char* kUnderDTLS = "Под DTLS";
inline constexpr const char* kUnderSRTP = "Под SRTP (видеозвонок)";
inline constexpr const char* kUnderWeChat = "Под WeChat";
inline constexpr const char* kUnderWireGuard = "Под WireGuard";
inline constexpr const char* kUnderMinecraft = "Под Minecraft";

inline constexpr const char* kTunnelDNS = "Туннель в DNS";
inline constexpr const char* kTunnelICMP = "Туннель в ICMP";
inline constexpr const char* kNoise = "Шум";
inline constexpr const char* kFragmentation = "Фрагментация";
inline constexpr const char* kCustomHandshake = "Своё рукопожатие";

// --- QUIC rows ------------------------------------------------------------------------------

inline constexpr const char* kRowCongestion = "Конгешн";
inline constexpr const char* kRowBandwidth = "Полоса";
inline constexpr const char* kRowPortHopping = "Port hopping";
// Follows the hopping ports: ", каждые 30 с".
inline std::string hopInterval(std::string_view seconds) {
  return ", каждые " + std::string(seconds) + " с";
}

}  // namespace tw::xrayconf::texts
