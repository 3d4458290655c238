/*
 * Answers each fact by asking its source anew at every call, so nothing is cached in this class,
 * and hands the same list of own adapters to both network lookups so that they agree on which
 * adapters to leave out.
 */
#include "engine/facts.h"

#include "brand/brand.h"
#include "core/files.h"
#include "engine/device.h"
#include "engine/network.h"
#include "engine/reports.h"
#include "netinfo/netinfo.h"

namespace tw::engine {

namespace {

// The edition's own adapters, which neither count as another VPN nor name the network type.
std::vector<std::string> ownAdapters() {
  const brand::Passport& p = brand::Current();
  return {p.TunAdapter, p.TunAdapterAlt, p.TunAdapterLegacy};
}

}  // namespace

EngineFacts::EngineFacts(Hub& hub, NetMode& netMode, const core::Files& coreFiles)
    : hub_(hub), netMode_(netMode), coreFiles_(coreFiles) {}

std::string EngineFacts::coreVersion() {
  return coreFiles_.BundledVersion();
}

std::string EngineFacts::osVersion() {
  return OSVersion();
}

std::string EngineFacts::deviceModel() {
  // The qualifier is needed: a bare deviceModel() would find this member first and call itself
  // without end.
  return engine::deviceModel();
}

std::string EngineFacts::deviceId() {
  return DeviceID(hub_);
}

std::string EngineFacts::netMode() {
  return netMode_.mode();
}

std::string EngineFacts::netType() {
  return netinfo::NetType(ownAdapters());
}

bool EngineFacts::foreignVpn() {
  return netinfo::ForeignVPN(ownAdapters());
}

}  // namespace tw::engine
