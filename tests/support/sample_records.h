// The subscription a store-sized benchmark is built from: 200 REALITY servers, as a large
// provider's panel delivers them. Header-only, so benchmarks need not link the test kit.
#pragma once

#include <string>

#include "model/model.h"

namespace tw::testsupport {

inline model::Subscription SampleSubscription(int n) {
  model::Subscription s;
  s.URL = "https://panel.example/sub/" + std::to_string(n) + "/token-0123456789abcdef";
  s.Title = "Подписка " + std::to_string(n);
  s.DNS = "8.8.8.8";
  s.AddedAtMillis = 1700000000000 + n;
  s.UpdatedAtMillis = s.AddedAtMillis;
  s.Info.Announce = "Добро пожаловать";
  s.Info.Total = 107374182400;
  for (int i = 0; i < 200; ++i) {
    model::ServerConfig c = model::NewServerConfig();
    c.Protocol = "VLESS";
    c.Port = 443;
    c.Name = "🇩🇪 Германия " + std::to_string(i);
    c.Address = "de" + std::to_string(i) + ".example.net";
    c.UUID = "0f3c9d4e-1111-4222-8333-" + std::to_string(100000000000 + i);
    c.Flow = "xtls-rprx-vision";
    c.Security = "reality";
    c.SNI = "www.microsoft.com";
    c.Fingerprint = "chrome";
    c.PublicKey = "Q9d1sL0pB4yJmVt8nR2kXwZ7cH6gF3aE5uI0oP1qWs";
    c.ShortID = "6ba85179e30d4fc2";
    s.Servers.push_back(std::move(c));
  }
  return s;
}

}  // namespace tw::testsupport
