/*
 * Checks the two edition records, Release and Dev: which one a build channel selects, that their
 * names and ports differ, and that the names meet Linux's limits and the rules for signing
 * prefixes.
 */
#include <gtest/gtest.h>

#include <set>

#include "brand/brand.h"

namespace tw::brand {
namespace {

TEST(Brand, RecordFollowsTheBuildChannel) {
  // Addresses are compared, so each call must return the one shared record, not an equal copy. An
  // unknown channel such as "beta" falls back to Release.
  EXPECT_EQ(&PassportFor(""), &Release());
  EXPECT_EQ(&PassportFor("dev"), &Dev());
  EXPECT_EQ(&PassportFor("beta"), &Release());
  EXPECT_EQ(&Current(), &PassportFor(BuildChannel()));
  EXPECT_EQ(IsDev(), BuildChannel() == "dev");
  EXPECT_EQ(&Other(), IsDev() ? &Release() : &Dev());
  EXPECT_NE(&Other(), &Current());
}

TEST(Brand, EditionsDoNotCollide) {
  const Passport& r = Release();
  const Passport& d = Dev();
  EXPECT_EQ(r.SocksPort, 17080);
  EXPECT_EQ(r.HTTPPort, 17081);
  EXPECT_EQ(d.SocksPort, 17180);
  EXPECT_EQ(d.HTTPPort, 17181);
  EXPECT_TRUE(r.GiteaFallback);
  EXPECT_FALSE(d.GiteaFallback);
  EXPECT_EQ(d.InstanceID, r.InstanceID + ".dev");
  // Pointers to members let one loop compare each field across both records; a shared value would
  // make the editions meet on one system.
  for (auto field :
       {&Passport::DataDir, &Passport::Scheme, &Passport::RunValue, &Passport::RunOnceValue,
        &Passport::ServiceName, &Passport::PipeName, &Passport::TunAdapter,
        &Passport::TunAdapterAlt, &Passport::NftTable, &Passport::GuardDir, &Passport::ExeName})
    EXPECT_NE(r.*field, d.*field);
}

TEST(Brand, LinuxNamesFitTheSystem) {
  for (const Passport* p : {&Release(), &Dev()}) {
    for (const std::string& ifname : {p->TunAdapter, p->TunAdapterAlt, p->TunAdapterLegacy}) {
      // Linux allows 16 bytes for an interface name, the closing zero included.
      EXPECT_LE(ifname.size(), 15u) << ifname;
      EXPECT_EQ(ifname.find(' '), std::string::npos) << ifname;
    }
    EXPECT_EQ(p->PipeName.rfind("/run/", 0), 0u);
    EXPECT_EQ(p->GuardDir.front(), '/');
  }
}

TEST(Brand, FourDistinctOneLineSigningPrefixes) {
  std::set<std::string> prefixes;
  for (const Passport* p : {&Release(), &Dev()}) {
    for (const std::string& pre : {p->UpdatePrefix, p->ManifestPrefix}) {
      ASSERT_FALSE(pre.empty());
      EXPECT_EQ(pre.back(), '\n');
      // The first newline is also the last character, so there is just one.
      EXPECT_EQ(pre.find('\n'), pre.size() - 1) << "one line only";
      prefixes.insert(pre);
    }
  }
  // The set drops duplicates: two editions with two prefixes each give 4 only if all differ.
  EXPECT_EQ(prefixes.size(), 4u);
}

}  // namespace
}  // namespace tw::brand
