// The named edits of the published state: one value for each connection event that changes it,
// applied by the hub under its state lock. apply() is the one place that writes the fields, so
// each event sets and clears exactly its own fields wherever it comes from. A capability that
// needs a new edit adds an alternative here and its case to apply().
//
// "The flag group" below is ActiveKey, ActiveName, FellBackFrom, Shaky, ConnectedAt, PingMs,
// Exit, KillSwitchOn, TunFailed, TunUp and Fatal. No edit but Created and SettingsMirror
// changes Mode.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "engine/snapshot.h"
#include "probe/probe.h"

namespace tw::engine {

namespace edits {

// A new engine: everything zero, "disconnected", the stored mode.
struct Created {
  std::string mode;
};

// The settings' mode, mirrored after every settings change.
struct SettingsMirror {
  std::string mode;
};

// The step shown under the state.
struct Stage {
  std::string text;
};

// The other edition holds the VPN: "disconnected" with its message, the flag group cleared,
// ports 0.
struct OtherEditionHolds {
  std::string message;
};

// A connect found no server to connect to: "disconnected" with the "add a subscription" text;
// the rest stays as it was.
struct NoServer {};

// The automatic choice found no server at all: as NoServer, with the flag group cleared and
// ports 0.
struct NoServerAuto {};

// A connect starts: "connecting" with its first stage; Error and the flag group cleared, ports 0.
struct Connecting {};

// The automatic choice starts: as Connecting, with the stage of the server check.
struct ConnectingAuto {};

// The core or the tunnel listens on these ports; a tunnel is up.
struct CoreStarted {
  int64_t socks = 0;
  int64_t http = 0;
  bool tunnel = false;
};

// The tunnel is gone: dropped for a start in system-proxy mode, refused by the service, or
// found dead.
struct TunnelDropped {};

// The kill switch is armed (or already was, with the same profile).
struct KillSwitchArmed {};

// The clean slate before a connection: what survived it.
struct TunnelReset {
  bool killSwitchOn = false;
  bool tunUp = false;
};

// The full stop: core and tunnel stopped, the proxy restored, the kill switch released. When
// the Guard service would not release it, it stays on with this text shown until a later stop
// releases it.
struct EverythingStopped {
  std::string killSwitchError;
};

// A tunnel-mode failure of an attempt: its long text, TunFailed and Fatal.
struct TunnelFailure {
  std::string error;
};

// A Guard, kill-switch or system-proxy failure of an attempt: the error text with its first
// letter in upper case, and Fatal.
struct ProtectFailure {
  std::string error;
};

// The core refused the server's configuration: why this server cannot be used with this build,
// and Fatal, so no other server is tried in its place.
struct ServerUnusable {
  std::string error;
};

// Failover left the selected server of this name.
struct FellBack {
  std::string name;
};

// An attempt passed its checks: "connected" on the server with the measured latency.
struct Connected {
  std::string key;
  std::string name;
  int64_t pingMs = 0;
  int64_t nowMillis = 0;
};

// The same server started again without the check: "connected", marked shaky.
struct RestartedWithoutCheck {
  std::string key;
  std::string name;
  int64_t nowMillis = 0;
};

// The exit address, only while "connected".
struct ExitFound {
  probe::ExitInfo exit;
};

// A latency through the connection, only while "connected".
struct LatencyMeasured {
  int64_t ms = 0;
};

// The shaky mark, only while "connected".
struct ShakyMark {
  bool shaky = false;
};

// The watchdog recovers: "reconnecting" with its stage.
struct Reconnecting {
  std::string stage;
};

// The session failed: "disconnected" with the error already shown, else the message; the flag
// group cleared but TunFailed, ports 0.
struct Failed {
  std::string message;
};

// A disconnect begins: the server being left stays shown.
struct Disconnecting {};

// A disconnect ended: everything cleared but Mode.
struct Disconnected {};

// A refresh gave the active server a new key: the active key follows it when it is still the
// old one.
struct KeyMoved {
  std::string from;
  std::string to;
};

}  // namespace edits

using StateEdit =
    std::variant<edits::Created, edits::SettingsMirror, edits::Stage, edits::OtherEditionHolds,
                 edits::NoServer, edits::NoServerAuto, edits::Connecting, edits::ConnectingAuto,
                 edits::CoreStarted, edits::TunnelDropped, edits::KillSwitchArmed,
                 edits::TunnelReset, edits::EverythingStopped, edits::TunnelFailure,
                 edits::ProtectFailure, edits::ServerUnusable, edits::FellBack, edits::Connected,
                 edits::RestartedWithoutCheck, edits::ExitFound, edits::LatencyMeasured,
                 edits::ShakyMark, edits::Reconnecting, edits::Failed, edits::Disconnecting,
                 edits::Disconnected, edits::KeyMoved>;

void apply(Snapshot& s, const StateEdit& edit);

}  // namespace tw::engine
