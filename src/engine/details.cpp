/*
 * Turns one server into titled rows for display and a freshly generated configuration text.
 * serverDetails collects label and value pairs section by section; blank values and then empty
 * sections fall away, so the order of the calls is the order on screen. A whole core configuration
 * adds sections of its own and, if it has a balancer, a node list. The generated text and the
 * stored text of a running connection both pass through laidOut, and the field tables name the
 * members for the JSON form.
 */
#include "engine/details.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "engine/generator.h"
#include "engine/pipeline/pipeline.h"
#include "util/text.h"
#include "xrayconf/inspect.h"

namespace tw::engine {

namespace {

namespace texts {
inline constexpr const char* kNotFound = "Сервер не найден — обновите подписку";
// Written into the Config field with the build error after it, so the other sections still reach
// the user.
inline constexpr const char* kNoConfig = "Не удалось собрать конфигурацию: ";
}  // namespace texts

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A pair whose value is blank gives no row; the others keep their value untrimmed.
std::vector<DetailRow> rows(const Pairs& pairs) {
  std::vector<DetailRow> out;
  for (const auto& [label, value] : pairs)
    if (!isBlank(value)) out.push_back({label, value});
  return out;
}

void addSection(ServerDetails& d, std::string title, std::vector<DetailRow> rows) {
  // Dropping empty sections here lets callers add each one unconditionally.
  if (!rows.empty()) d.Sections.push_back({std::move(title), std::move(rows)});
}

// Two layers labelled "a" and "b" give "a → b". No layers give an empty string, which rows drops,
// so a mask with UDP layers alone has no TCP row.
std::vector<DetailRow> maskRows(const std::optional<xrayconf::FinalmaskSummary>& summary) {
  if (!summary) return {};
  auto labels = [](const std::vector<xrayconf::FinalmaskLayer>& layers) {
    std::vector<std::string> out;
    for (const auto& l : layers) out.push_back(l.Label);
    return join(out, " → ");
  };
  std::vector<DetailRow> out =
      rows({{"Маска TCP", labels(summary->TCP)}, {"Маска UDP", labels(summary->UDP)}});
  // Taken over as they are, blank values too.
  for (const auto& q : summary->QuicParams) out.push_back({q.Label, q.Value});
  return out;
}

// The port row appears even for port 0, because "0" is not blank; the text fields vanish when they
// are not set.
std::vector<DetailRow> connectionRows(const model::ServerConfig& s) {
  return rows({{"Протокол", model::ProtocolLabel(s.Protocol)},
               {"Адрес", s.Address},
               {"Порт", std::to_string(s.Port)},
               {"Транспорт", model::TransportLabel(s)},
               {"Host", s.Host},
               {"Путь", s.Path},
               {"Service name", s.ServiceName},
               {"ALPN", s.ALPN}});
}

std::vector<DetailRow> securityRows(const model::ServerConfig& s) {
  return rows({{"Шифрование", model::SecurityLabel(s.Security)},
               {"SNI", s.SNI},
               {"Отпечаток", s.Fingerprint},
               {"Flow", s.Flow},
               {"Публичный ключ", s.PublicKey},
               {"Short ID", s.ShortID},
               {"Метод", s.Method}});
}

// "VLESS ×3 · TROJAN ×1": per upper-cased protocol in the order of first appearance.
std::string composition(const std::vector<xrayconf::RawProxyNode>& nodes) {
  // A vector with a linear search keeps the order of first appearance, which a sorted map would
  // lose. The nodes "vless", "trojan" and "VLESS" give "VLESS ×2 · TROJAN ×1", since names are
  // upper-cased before the lookup.
  std::vector<std::pair<std::string, int>> counts;
  for (const auto& n : nodes) {
    std::string proto = toUpper(n.Protocol);
    auto it =
        std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == proto; });
    if (it == counts.end())
      counts.emplace_back(std::move(proto), 1);
    else
      ++it->second;
  }
  std::vector<std::string> parts;
  for (const auto& [proto, n] : counts) parts.push_back(fmt::format("{} ×{}", proto, n));
  return join(parts, " · ");
}

DetailNode detailNode(const xrayconf::RawProxyNode& n) {
  // Blank parts are left out before joining, so a node with an SNI and a service name but no flow
  // gets a single separator between them.
  std::vector<std::string> extra;
  for (const std::string* part : {&n.SNI, &n.Flow, &n.ServiceName})
    if (!isBlank(*part)) extra.push_back(*part);
  return {fmt::format("{}:{}", n.Address, n.Port), n.TechLine(), join(extra, " · ")};
}

// A configuration with balancer nodes gets the balancer section and the node list, and returns
// before the plain summary. Without them d.Nodes stays empty, and the masking shown is that of the
// first proxy node alone.
void addRawSections(ServerDetails& d, const xrayconf::RawConfigDetails& raw) {
  const std::string dns = join(raw.DNS, ", ");
  const std::string rules = std::to_string(raw.RuleCount);
  if (!raw.BalancerNodes.empty()) {
    addSection(d, "Балансировка",
               rows({{"Стратегия", raw.BalancerStrategy},
                     {"Серверов", std::to_string(raw.BalancerNodes.size())},
                     {"Состав", composition(raw.BalancerNodes)},
                     {"DNS", dns},
                     {"Правил маршрутизации", rules}}));
    for (const auto& n : raw.BalancerNodes) d.Nodes.push_back(detailNode(n));
    return;
  }
  addSection(d, "Конфигурация",
             rows({{"Исходящих узлов", std::to_string(raw.ProxyNodes.size())},
                   {"DNS", dns},
                   {"Правил маршрутизации", rules}}));
  if (!raw.ProxyNodes.empty()) addSection(d, "Маскировка", maskRows(raw.ProxyNodes[0].Finalmask));
}

// A text that cannot be reindented comes back unchanged, so callers need no error path.
std::string laidOut(std::string text) {
  auto out = ojson::Reindent(text, "  ");
  return out.ok() ? std::move(*out) : text;
}

}  // namespace

std::span<const DetailRowField> DetailRowFields() {
  // Static because the returned span only points into the array; a local one would be gone on
  // return. The three tables below rely on the same.
  static const auto kFields = std::to_array<DetailRowField>({
      {"label", &DetailRow::Label},
      {"value", &DetailRow::Value},
  });
  return kFields;
}

std::span<const DetailSectionField> DetailSectionFields() {
  static const auto kFields = std::to_array<DetailSectionField>({
      {"title", &DetailSection::Title},
      {"rows", &DetailSection::Rows},
  });
  return kFields;
}

std::span<const DetailNodeField> DetailNodeFields() {
  static const auto kFields = std::to_array<DetailNodeField>({
      {"address", &DetailNode::Address},
      {"line", &DetailNode::Line},
      {"extra", &DetailNode::Extra},
  });
  return kFields;
}

std::span<const ServerDetailsField> ServerDetailsFields() {
  static const auto kFields = std::to_array<ServerDetailsField>({
      {"key", &ServerDetails::Key},
      {"name", &ServerDetails::Name},
      {"line", &ServerDetails::Line},
      {"sections", &ServerDetails::Sections},
      {"nodes", &ServerDetails::Nodes, ojson::Empty::Null},
      {"config", &ServerDetails::Config},
  });
  return kFields;
}

ojson::Value ToJson(const ServerDetails& d) {
  // The members are found through the Table specialisations in the header, which lead back to the
  // field tables above.
  return ojson::WriteRecord(d);
}

Result<ServerDetails> serverDetails(const std::optional<indexed>& found,
                                    const store::Settings& settings,
                                    const xrayconf::SystemDnsSource& systemDns) {
  if (!found) return Error(texts::kNotFound);
  // A found entry must carry both a server and a subscription: each is dereferenced without a
  // check.
  const model::ServerConfig& s = *found->server;
  ServerDetails d;
  d.Key = found->key;
  d.Name = displayName(s);
  d.Line = model::ServerProtocolLine(s);
  addSection(d, "Подключение", connectionRows(s));
  addSection(d, "Безопасность", securityRows(s));
  // A server with a whole core configuration gets its masking from addRawSections, so this
  // condition keeps the section from being added twice.
  if (isBlank(s.RawXrayConfig))
    addSection(d, "Маскировка", maskRows(xrayconf::ParseFinalmask(s.Finalmask)));
  if (auto raw = xrayconf::InspectRawConfig(s.RawXrayConfig)) addRawSections(d, *raw);

  pipeline::Sources sources;
  sources.dns = dnsFor(settings, *found->sub);
  sources.systemDns = systemDns;
  // The ports come straight from the settings without a search for free ones. If 1080 was taken
  // and the connection moved to 1081, this text still shows 1080, unlike the running
  // configuration.
  auto built =
      pipeline::buildConfig(s, settings, {settings.SocksPort, settings.HTTPPort, 0}, sources);
  d.Config = built.ok() ? laidOut(std::move(built->text)) : texts::kNoConfig + built.error().text();
  return d;
}

std::string activeConfig(const Snapshot& state, std::string_view stored) {
  // The state is checked as well as the text, because the stored configuration is not cleared when
  // a connection stops.
  if (state.Conn == Conn::Disconnected || stored.empty()) return "";
  return laidOut(std::string(stored));
}

}  // namespace tw::engine
