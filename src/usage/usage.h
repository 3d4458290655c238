// The daily usage ping: while the user allows usage statistics, one small "app-start" event a
// local calendar day goes directly to the maker's analytics collector. "usage-day" in the data
// folder holds the day of the last delivered event; nothing about a failure is reported or
// logged, the next turn simply tries again.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "probe/probe.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/result.h"

namespace tw::usage {

// What the event tells, filled by the application at each send.
struct Info {
  std::string Version;
  std::string Channel;  // empty for the release edition
  std::string OS;
  std::string Lang;  // "ru-RU"
};

// Build values of the analytics site: its identifier and the host name it counts the program
// under. The collector's address is the probes' usageCollector.
struct Site {
  std::string website;
  std::string hostname;
  static Site Build();
};

// The event as compact JSON, members in alphabetical order.
std::string eventJson(const Info& info, const Site& site);
// One POST to the collector's "/s/e", direct, within 20 s; an error unless the status is below
// 300 (redirects are not followed).
Status send(const Context& ctx, const Info& info, const probe::Endpoints& ep, const Site& site);
// "usage-day" in the data folder.
std::string stampFile();
// The local date of the instant, "YYYY-MM-DD".
std::string localDay(int64_t unixMillis);

// Until the context ends: 60 s after start, then every 3 hours, sends the event when allowed
// says yes and "usage-day" does not hold today's date, and stores the date once delivered.
void Loop(const Context& ctx, TimeSource& clock, const std::function<Info()>& info,
          const std::function<bool()>& allowed,
          const probe::Endpoints& ep = probe::Endpoints::Defaults(),
          const Site& site = Site::Build());

}  // namespace tw::usage
