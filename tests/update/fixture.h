// A channel of the tests' own: a key pair made at run time, an edition, a manual clock, and
// the signed files the maker would publish with that key.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "brand/brand.h"
#include "signing/release_kit.h"
#include "signing/signing_kit.h"
#include "update/feed.h"
#include "update/manifest.h"
#include "util/clock.h"

namespace tw::update {

struct TestChannel {
  signing::KeyPair key = signing::NewKeyPair();
  brand::Passport edition = brand::Release();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Settings settings{"0.4.55", "", "", "", key.publicKeyBase64()};

  Feed feed() const { return MakeFeed(settings, edition, clock); }

  std::string signBuild(std::string_view bytes, std::string_view version) const {
    return signing::SignBuild(bytes, version, edition, key.privateKey).value();
  }
  std::string signGuardSetup(std::string_view bytes, std::string_view version) const {
    return signing::SignGuardSetup(bytes, version, edition, key.privateKey).value();
  }
  // A manifest offering the executable bytes at exe below each mirror.
  Manifest manifest(std::string_view version, std::string_view exeBytes,
                    std::string exe = "Tarnwick-new") const {
    Manifest m;
    m.Version = std::string(version);
    m.Date = "07.03.2025";
    m.Notes = "## Изменения\n- быстрее";
    m.Size = static_cast<int64_t>(exeBytes.size());
    m.Exe = std::move(exe);
    m.Sig = signBuild(exeBytes, version);
    return m;
  }
  std::string latest(const Manifest& m) const {
    return signing::LatestJson(m, edition, key.privateKey).value();
  }
};

}  // namespace tw::update
