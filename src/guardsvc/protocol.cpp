/*
 * Turns requests and answers into single JSON lines and back, driven by one field table for each
 * record. The tables pair a JSON name with a member pointer, and the ojson library reaches them
 * through the Table specialisations. One template decodes and one encodes, so both records follow
 * the same rules and a new member needs just its table row.
 */
#include "guardsvc/protocol.h"

#include <array>
#include <span>

#include "ojson/ojson.h"
#include "ojson/table.h"

namespace tw::guardsvc {

namespace {

// The order of the rows is the order in which members are written. Every row is marked Omitted, so
// a request with just an op becomes an object with one member.
const auto kRequestFields = std::to_array<RequestField>({
    {"op", &Request::op, ojson::Empty::Omitted},
    {"path", &Request::path, ojson::Empty::Omitted},
    {"version", &Request::version, ojson::Empty::Omitted},
    {"sig", &Request::sig, ojson::Empty::Omitted},
    {"cursor", &Request::cursor, ojson::Empty::Omitted},
    {"dry", &Request::dry, ojson::Empty::Omitted},
    {"apps", &Request::apps, ojson::Empty::Omitted},
    {"allowLan", &Request::allowLan, ojson::Empty::Omitted},
    {"tun", &Request::tun, ojson::Empty::Omitted},
    {"ttl", &Request::ttl, ojson::Empty::Omitted},
    {"updateToken", &Request::updateToken, ojson::Empty::Omitted},
    {"config", &Request::config, ojson::Empty::Omitted},
    {"port", &Request::port, ojson::Empty::Omitted},
    {"logKey", &Request::logKey, ojson::Empty::Omitted},
});

// The rows without Omitted (ok, proto, active, tun) are written even when false or 0, so a reader
// finds them in each encoded answer.
const auto kResponseFields = std::to_array<ResponseField>({
    {"ok", &Response::ok},
    {"error", &Response::error, ojson::Empty::Omitted},
    {"proto", &Response::proto},
    {"active", &Response::active},
    {"version", &Response::version, ojson::Empty::Omitted},
    {"tun", &Response::tun},
    {"log", &Response::log, ojson::Empty::Omitted},
    {"lines", &Response::lines, ojson::Empty::Omitted},
    {"cursor", &Response::cursor, ojson::Empty::Omitted},
    {"adapter", &Response::adapter, ojson::Empty::Omitted},
    {"died", &Response::died, ojson::Empty::Omitted},
    {"reason", &Response::reason, ojson::Empty::Omitted},
});

}  // namespace

std::span<const RequestField> RequestFields() {
  return kRequestFields;
}
std::span<const ResponseField> ResponseFields() {
  return kResponseFields;
}

namespace {

// Reads the one JSON object of the line member by member into a record: each member goes to the
// field whose name it matches without regard to case, so a later one overwrites an earlier one;
// null and unknown members are passed over. Only white space may stand around the object.
template <class Record>
std::optional<Record> decodeLine(std::string_view line) {
  ojson::Reader in(line);
  Record r;
  // A bare null gives a record with its default values, provided nothing but white space follows
  // it.
  if (in.peek() == ojson::Kind::Null) {
    if (!in.null()) return std::nullopt;
    return in.finished() ? std::optional(r) : std::nullopt;
  }
  if (!in.enterObject()) return std::nullopt;
  const ojson::Names& names = ojson::NamesOf<Record>();
  const auto fields = ojson::Table<Record>::fields();
  std::string name, folded;
  while (in.member(name)) {
    // The result indexes the field table directly, so the names must stand in the table's order.
    const size_t k = names.Fold(name, folded);
    // Null is skipped before any read, so it does not clear what an earlier member set: after
    // "op":"a" and then "op":null, op is still "a".
    if (k == std::string::npos || in.peek() == ojson::Kind::Null) {
      if (!in.skip()) return std::nullopt;
      continue;
    }
    // The visit picks the reader by the member's C++ type; a value that does not fit ends the
    // decoding, and no half-filled record gets out.
    if (!std::visit([&](auto m) { return ojson::readValue(in, r.*m); }, fields[k].member))
      return std::nullopt;
  }
  // The loop ends both after the last member and on malformed input, so the reader has to be asked
  // which it was.
  if (in.failed() || !in.finished()) return std::nullopt;
  return r;
}

template <class Record>
std::string encodeLine(const Record& r) {
  // When encoding fails the caller still gets a valid JSON object to send, though an empty one.
  return ojson::Encode(ojson::WriteRecord(r)).valueOr("{}");
}

}  // namespace

std::optional<Request> DecodeRequest(std::string_view line) {
  return decodeLine<Request>(line);
}

std::string EncodeRequest(const Request& r) {
  return encodeLine(r);
}

std::string EncodeResponse(const Response& r) {
  return encodeLine(r);
}

std::optional<Response> DecodeResponse(std::string_view line) {
  return decodeLine<Response>(line);
}

}  // namespace tw::guardsvc
