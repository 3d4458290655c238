/*
 * Diagnoses the tunnel adapter and tries to get it working again, telling each step to a report
 * that also feeds the service log. A run stops the tunnel if the claim allows it, then collects
 * facts about the system. Unless it is dry, it next ends leftover cores, deletes the adapters,
 * unpacks the core files again and brings an adapter up as a trial. A failed trial is repeated
 * under a second name, which the service keeps if it works. The report's text travels back in the
 * answer.
 */
#include "guardsvc/repair.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <sys/stat.h>
#include "appdir/appdir.h"
#include "guardsvc/adapter.h"

#include "guardsvc/texts.h"
#include "netinfo/netinfo.h"
#include "util/text.h"

namespace tw::guardsvc {
namespace {

// Written in lower case because OtherVpn lowers just the process name. A match needs the start of
// the name alone, so "openvpn-gui" counts as "openvpn".
constexpr std::string_view kVpnPrefixes[] = {
    "xray",    "sing-box", "v2rayn",    "wireguard", "openvpn", "clash",     "mihomo",   "hiddify",
    "nekoray", "nekobox",  "tun2socks", "outline",   "amnezia", "tailscale", "zerotier", "hamachi",
    "radmin",  "warp",     "nordvpn",   "protonvpn", "happ",    "karing",    "flclash"};
constexpr const char* kProbeFile = "tun-probe.json";
// The last message of probeAdapter spells out 25 seconds in its text, so the two must change
// together.
constexpr auto kProbeLimit = std::chrono::seconds(25);
constexpr size_t kProbeLinesShown = 80;

std::string timeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const time_t t = std::chrono::system_clock::to_time_t(now);
  tm local{};
  localtime_r(&t, &local);
  // The milliseconds come from the time since the epoch, the rest from local time; they fit
  // together because zone offsets are whole seconds.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return fmt::format("{:02}:{:02}:{:02}.{:03}", local.tm_hour, local.tm_min, local.tm_sec, ms);
}

double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace

void Report::line(const std::string& message) {
  {
    // The lock covers the text alone and is dropped before the service log is written, so a slow
    // log write does not hold up a reader of the text.
    std::lock_guard lock(mu_);
    text_ += timeOfDay() + " " + message + "\n";
  }
  if (log_) log_->write("ремонт: " + message);
}

void Report::heading(std::string_view title) {
  line(fmt::format("—— {} ——", title));
}

std::string Report::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

// Splits at spaces and then at line feeds, and joins the non-empty pieces with one space each: "a
// b", a line feed and " c" become "a b c".
std::string OneLine(std::string_view text) {
  std::string out;
  for (const std::string& w : split(std::string(text), " ")) {
    for (const std::string& word : split(w, "\n")) {
      std::string t = trim(word);
      if (t.empty()) continue;
      if (!out.empty()) out += ' ';
      out += t;
    }
  }
  return out;
}

std::string Indent(std::string_view text) {
  const std::string t = trim(text);
  if (t.empty()) return "    (пусто)";
  std::string out;
  for (const std::string& l : split(t, "\n")) {
    // Works for blank lines too: every line adds four spaces, so out is empty only before the
    // first.
    if (!out.empty()) out += '\n';
    out += "    " + l;
  }
  return out;
}

bool OtherVpn(std::string_view name) {
  const std::string lower = toLower(name);
  for (std::string_view p : kVpnPrefixes)
    if (startsWith(lower, p)) return true;
  return false;
}

// The name is pasted in without escaping, so it must hold nothing that JSON would need escaped.
// The config has one tun inbound and one direct outbound, and sets no routes.
std::string ProbeConfig(const std::string& adapter) {
  return R"({"log":{"loglevel":"debug"},"inbounds":[{"tag":"probe","protocol":"tun","port":0,)"
         R"("settings":{"name":")" +
         adapter +
         R"(","mtu":9000,"gateway":["172.19.77.1/30"]}}],)"
         R"("outbounds":[{"protocol":"freedom","tag":"direct"}]})";
}

// Runs the core with a small config of its own and polls until the adapter is found and up, the
// core ends or the time is over. Success means that the adapter came up, not that traffic passed.
// Whatever the result, the core and the adapter are gone or told to go before this returns.
bool Repair::probeAdapter(const std::string& name, Report& report) {
  const std::string path = o_.coreFiles->Dir() + "/" + kProbeFile;
  if (Status st = appdir::WriteAtomic(path, ProbeConfig(name)); !st.ok()) {
    report.line("не удалось записать конфиг пробы: " + st.error().text());
    return false;
  }
  // Deletes the config on every return, a failed start included. Locals are destroyed in reverse
  // order, so this comes after the clean-up below has stopped the core that was given the file.
  struct Removed {
    std::string path;
    ~Removed() { ::unlink(path.c_str()); }
  } removed{path};
  // Declared before the process because its callback refers to it; it must outlive the process.
  // Lines past the first 80 are counted but not reported.
  size_t printed = 0;
  core::Process p(*o_.coreFiles, 40, [&report, &printed](const std::string& l) {
    if (++printed <= kProbeLinesShown) report.line("ядро: " + l);
  });
  const auto started = Clock::now();
  if (Status st = p.Start(path, CoreConfinement()); !st.ok()) {
    report.line("ядро не запустилось: " + st.error().text());
    return false;
  }
  Adapters adapters(o_.edition, o_.log);
  // Made only once the core has started, so a failed start does not wait for an adapter. The core
  // is stopped first, then its adapter gets up to 6 seconds to vanish before the device is
  // deleted. It reports as it goes, so these lines come after the probe's own result.
  struct CleanUp {
    core::Process& p;
    Adapters& adapters;
    Report& report;
    ~CleanUp() {
      p.Stop();
      if (adapters.awaitGone(std::chrono::seconds(6))) {
        report.line("адаптер пробы убран");
      } else {
        report.line("адаптер пробы не исчез сам — удаляем устройство");
        adapters.removeAll("после пробы");
      }
    }
  } cleanUp{p, adapters, report};
  const auto done = p.Done();
  netinfo::FoundAdapter a;
  while (Clock::now() - started < kProbeLimit) {
    a = netinfo::Find(name);
    if (a.found && a.up) {
      report.line(fmt::format("адаптер {} появился и поднят через {:.1f} с (индекс {})",
                              quote(name), secondsSince(started), a.index));
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      return true;
    }
    // This wait is also the pause between polls: it lasts up to 200 ms and ends at once when the
    // core exits, so an early crash does not cost the full time limit.
    if (done->waitFor(std::chrono::milliseconds(200))) {
      report.line(fmt::format("ядро завершилось само через {:.1f} с: {}", secondsSince(started),
                              p.FailureReason()));
      return false;
    }
  }
  // Uses what the last poll saw, to tell an adapter that never appeared from one that appeared but
  // stayed down.
  report.line(a.found ? fmt::format("адаптер за 25 с появился, но не поднялся (поднят={})", a.up)
                      : "адаптер за 25 с не появился вовсе");
  return false;
}

// Looks without changing anything, which is why a dry run can end right after it. It needs the
// core files, so run checks for them first.
void Repair::reportFacts(Report& report) {
  report.heading("Система");
  report.line(fmt::format("служба {}, протокол {}", o_.version, kProto));
  for (const std::string& l : SystemFacts()) report.line(l);

  report.heading("Сетевые интерфейсы");
  for (const std::string& l : InterfaceLines()) report.line(l);
  for (const std::string& name : AdapterNames(o_.edition)) {
    const netinfo::FoundAdapter a = netinfo::Find(name);
    if (a.found) {
      report.line(fmt::format("наш адаптер {} есть: поднят={}, маршрут по умолчанию через него={}",
                              quote(name), a.up, netinfo::DefaultRouteVia(a.index)));
    } else {
      report.line(fmt::format("нашего адаптера {} нет", quote(name)));
    }
  }
  report.line("маршруты по умолчанию:\n" + Indent(DefaultRouteLines()));

  report.heading("Устройство TUN");
  for (const std::string& l : TunDeviceFacts()) report.line(l);

  report.heading("Другие VPN-программы");
  bool any = false;
  for (const ProcInfo& p : ListProcesses()) {
    if (!OtherVpn(p.name)) continue;
    any = true;
    report.line(fmt::format("процесс {} (pid {}) {}", p.name, p.pid, p.path));
  }
  if (!any) report.line("не найдены");

  report.heading("Файлы ядра");
  report.line("каталог: " + o_.coreFiles->Dir());
  for (const std::string& l : o_.coreFiles->Integrity()) report.line(l);
}

// The order matters: cores are killed before the wait, since a living one could keep its adapter,
// and the files are unpacked again after that. No step's failure stops the next one; each is
// reported and the trial run afterwards gives the verdict.
void Repair::repairAdapters(Report& report) {
  report.heading("Ремонт");
  int killed = 0;
  const std::string exe = o_.coreFiles->ExePath();
  // Compares the full path, so a program of the same name elsewhere is left alone, as is a process
  // whose path is unknown. Only kills that succeeded are counted.
  for (const ProcInfo& p : ListProcesses())
    if (!p.path.empty() && p.path == exe && KillProcess(p.pid)) ++killed;
  report.line(fmt::format("завершено осиротевших ядер: {}", killed));
  Adapters adapters(o_.edition, o_.log);
  if (!adapters.awaitGone(std::chrono::seconds(5)))
    report.line("адаптер не исчез сам за 5 с — удаляем устройство");
  // Runs for every name of the edition, even when the wait above saw the adapters go.
  for (const std::string& name : AdapterNames(o_.edition))
    report.line(fmt::format("удаление устройства {} → {}", name, Adapters::remove(name)));
  if (Status st = o_.coreFiles->ReExtract(); !st.ok()) {
    report.line("распаковка ядра заново: ОШИБКА " + st.error().text());
  } else {
    report.line("ядро распаковано заново");
  }
  for (const std::string& l : o_.coreFiles->Integrity()) report.line(l);
  Adapters::flushDNS();
  report.line("кэш имён сброшен");
}

void Repair::log(std::string_view message) {
  if (o_.log) o_.log->write(message);
}

// The choice takes effect in memory first, so the service uses it even when it cannot be stored.
// The file lies in the log's folder, and without a log nothing is stored. The edition's default
// name is stored as the absence of the file.
void Repair::saveAdapterChoice(const std::string& name) {
  tunnel_.choose(name);
  if (!o_.log) return;
  const std::string path = o_.log->folder() + "/adapter.txt";
  if (name == o_.edition.TunAdapter) {
    ::unlink(path.c_str());
  } else if (Status st = appdir::WriteAtomic(path, name); !st.ok()) {
    log("не удалось запомнить имя адаптера: " + st.error().text());
  } else {
    // Beside the service executable, readable by all like the executable itself.
    ::chmod(path.c_str(), 0644);
  }
}

Status Repair::run(const Claim& claim, bool dry, Response& r) {
  // Under the adapter lock a start under way has either ended or claimed the tunnel, so its
  // owner is seen here.
  std::lock_guard adapterLock(tunnel_.adapterLock());
  Report report(o_.log);
  {
    // The owner check and the stop share one hold, so the tunnel cannot change hands between them.
    // The hold ends with this block, while the adapter lock stays to the end and keeps starts out
    // during the slow steps.
    Tunnel::Hold tunnel = tunnel_.hold();
    TW_TRY(claim.check(kTunnel, tunnel.owner()));
    if (tunnel.running()) {
      report.line("туннель был поднят — останавливаем его на время ремонта");
      tunnel.stop(texts::kBeforeRepair);
    }
  }
  if (!o_.coreFiles) return Error(texts::kNoCoreFiles);
  reportFacts(report);
  if (dry) {
    report.heading("Итог");
    report.line("ИТОГ: только диагностика, ничего не менялось");
    r.log = report.text();
    return {};
  }
  repairAdapters(report);
  report.heading("Пробный подъём адаптера (без маршрутов, интернет не затрагивается)");
  const std::string active = tunnel_.activeAdapter();
  report.line("имя адаптера: " + quote(active));
  bool up = probeAdapter(active, report);
  if (!up) {
    const std::string other = NextAdapter(o_.edition, active);
    report.heading("Пробный подъём под другим именем");
    report.line("пробуем адаптер " + quote(other));
    // The other name is saved only after its own trial succeeded; when both fail, the earlier
    // choice stays.
    up = probeAdapter(other, report);
    if (up) {
      saveAdapterChoice(other);
      report.line(
          fmt::format("под именем {} адаптер поднялся — служба переведена на него", quote(other)));
    } else {
      report.line(
          "под другим именем тоже не поднялся: дело не в конкретном устройстве, а в "
          "драйвере TUN или сетевой подсистеме");
    }
  }
  report.heading("Итог");
  report.line(up ? "ИТОГ: адаптер создаётся и поднимается. Попробуйте подключиться"
                 : "ИТОГ: адаптер не поднялся. Перезагрузите компьютер и запустите ремонт ещё "
                   "раз; если не поможет — пришлите этот журнал разработчику");
  // A repair that brought no adapter up still returns success: the verdict is in the text, and
  // errors are kept for runs that could not be carried out.
  r.log = report.text();
  return {};
}

}  // namespace tw::guardsvc
