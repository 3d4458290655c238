/*
 * Answers the interface questions through the kernel's name lookup and netlink-style link calls in
 * netinfo, and flushes the resolver cache with a tool.
 */
#include <net/if.h>
#include <sys/stat.h>

#include "brand/brand.h"
#include "guardsvc/adapter.h"
#include "guardsvc/tools.h"
#include "netinfo/netinfo.h"

namespace tw::guardsvc {

uint32_t AdapterIndex(const std::string& name) {
  return ::if_nametoindex(name.c_str());
}

bool Adapters::present() const {
  for (const std::string& name : AdapterNames(edition_))
    if (::if_nametoindex(name.c_str()) != 0) return true;
  return false;
}

std::string Adapters::remove(const std::string& name) {
  Status st = netinfo::DeleteLink(name);
  if (st.ok()) return kAdapterRemoved;
  // 19 is ENODEV on Linux: the interface was already absent, which removeStale passes over in
  // silence.
  if (st.error().is("errno.19")) return kNoAdapter;
  return st.error().text();
}

void Adapters::flushDNS() {
  struct stat st {};
  // Without this folder systemd-resolved is taken as not running, and no tool is started.
  if (::stat("/run/systemd/resolve", &st) != 0) return;
  (void)RunTool(std::chrono::seconds(10), "/usr/bin/resolvectl", {"flush-caches"});
}

}  // namespace tw::guardsvc
