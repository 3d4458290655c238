/*
 * Picks the interface name in force and clears the edition's interfaces away around tunnel starts.
 * The clean-up methods walk the list from AdapterNames and act on the text remove returns, so its
 * two fixed results serve as status codes as well as log words. prepare ties the steps together
 * for one start attempt.
 */
#include "guardsvc/adapter.h"

#include <fmt/format.h>

#include <thread>

#include "brand/brand.h"
#include "core/files.h"
#include "guardsvc/servicelog.h"
#include "util/file.h"
#include "util/text.h"

namespace tw::guardsvc {

std::string ActiveAdapter(const brand::Passport& edition, const std::string& choice) {
  // An empty or unknown choice falls back to the main name.
  return choice == edition.TunAdapterAlt ? edition.TunAdapterAlt : edition.TunAdapter;
}

std::string LoadAdapterChoice(const std::string& folder) {
  return trim(tryReadFile(folder + "/adapter.txt").value_or(""));
}

std::vector<std::string> AdapterNames(const brand::Passport& edition) {
  return {edition.TunAdapter, edition.TunAdapterAlt, edition.TunAdapterLegacy};
}

std::string NextAdapter(const brand::Passport& edition, const std::string& active) {
  // Whatever is not the main name, the former one included, leads back to the main name.
  return active == edition.TunAdapter ? edition.TunAdapterAlt : edition.TunAdapter;
}

void Adapters::log(const std::string& line) const {
  if (log_) log_->write(line);
}

bool Adapters::awaitGone(Clock::duration limit) const {
  const auto deadline = Clock::now() + limit;
  while (present()) {
    // The deadline is tested after present, so even a zero limit gets one real check.
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

void Adapters::removeAll(const std::string& reason) const {
  for (const std::string& name : AdapterNames(edition_))
    log(fmt::format("чистка адаптера {} ({}): {}", quote(name), reason, remove(name)));
}

void Adapters::removeStale(const std::string& reason) const {
  bool removed = false;
  for (const std::string& name : AdapterNames(edition_)) {
    const std::string result = remove(name);
    if (result == kAdapterRemoved) {
      removed = true;
      log(fmt::format("убран остаток адаптера {} ({})", quote(name), reason));
    } else if (result != kNoAdapter) {
      log(fmt::format("остаток адаптера {} ({}) убрать не удалось: {}", quote(name), reason,
                      result));
    }
  }
  // The kernel tells its listeners of the removal; give them a moment before a new interface of
  // the same name appears.
  if (removed) std::this_thread::sleep_for(std::chrono::milliseconds(400));
}

void Adapters::prepare(int attempt, core::Files* files) const {
  removeStale(fmt::format("перед запуском, попытка {}", attempt));
  // Attempt 1 stops here; attempt 2 and later go on to the costlier steps.
  if (attempt < 2) return;
  flushDNS();
  if (!files) return;
  // A failed unpacking is just logged, and the attempt goes on.
  if (Status st = files->ReExtract(); !st.ok())
    log(fmt::format("распаковка ядра заново не удалась: {}", st.error().text()));
}

}  // namespace tw::guardsvc
