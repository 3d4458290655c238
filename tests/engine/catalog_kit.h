// Routing-pack catalogues for the tests: one pack that replaces a built-in one, its payload for
// signing, and a loopback mirror that publishes what the test sets.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/process.h"
#include "ojson/ojson.h"
#include "routes/catalog.h"
#include "support/support.h"

namespace tw::engine::testing {

// A catalogue of one pack with the id of a built-in one (chosen by default), so that adopting
// it changes the rules of a connection.
inline routes::Catalog catalog(int64_t version) {
  routes::CatalogPack p;
  p.ID = "ru";
  p.Name = "Сайты РФ v" + std::to_string(version);
  p.About = "Описание";
  p.Act = "direct";
  p.Icon = "globe";
  p.Tint = "#A0b1C2";
  p.Rules = {routes::Condition{
      {"domain", ojson::Array{"domain:v" + std::to_string(version) + ".example.ru"}}}};
  routes::Catalog c;
  c.Version = version;
  c.UpdatedAt = "2024-05-01";
  c.Packs = {p};
  return c;
}

inline std::string payloadOf(const routes::Catalog& c) {
  return ojson::Encode(routes::ToJson(c)).value();
}

// A mirror that answers "/routes.json" with what the test set, optionally held until released.
struct Mirror {
  void answer(int s, std::string b = "") {
    std::lock_guard l(mu);
    status = s;
    body = std::move(b);
  }
  std::string base() const { return http.url("/"); }

  std::mutex mu;
  int status = 404;
  std::string body;
  std::string cacheControl;
  core::Latch asked;
  core::Latch* hold = nullptr;
  testsupport::HttpStandIn http{[this](httplib::Server& s) {
    s.Get("/routes.json", [this](const httplib::Request& q, httplib::Response& r) {
      asked.set();
      if (hold) hold->wait(Context::background(), std::chrono::seconds(30));
      std::lock_guard l(mu);
      cacheControl = q.get_header_value("Cache-Control");
      r.status = status;
      if (status == 302) r.set_header("Location", "/elsewhere");
      if (!body.empty()) r.set_content(body, "application/json");
    });
  }};
};

}  // namespace tw::engine::testing
