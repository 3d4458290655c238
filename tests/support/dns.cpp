/*
 * A minimal DNS client and server over IPv4 UDP for tests. AskDns() sends one query and reports
 * whether a matching reply arrived. DnsStandIn answers on its own thread: serve() waits for a
 * datagram, answerOne() parses it with questionOf(), counts it and sends what replyTo() builds.
 * The name counts are shared with the test thread under mu_.
 */
#include "support/dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string_view>

namespace tw::testsupport {

namespace {

constexpr size_t kHeader = 12;

struct Question {
  std::string name;
  uint16_t type = 0;
  size_t end = 0;  // where the question ends in the message
};

// Returns the first question with its name in lower case, or nothing for a malformed message. For
// "example.com" the labels take bytes 12 to 23, the closing zero is byte 24, and end is 29.
std::optional<Question> questionOf(std::string_view msg) {
  if (msg.size() < kHeader || (uint8_t(msg[4]) << 8 | uint8_t(msg[5])) == 0) return std::nullopt;
  Question q;
  size_t at = kHeader;
  while (at < msg.size() && msg[at] != 0) {
    const size_t len = uint8_t(msg[at]);
    // A length above 63 is no plain label, which also rules out compressed names. The second test
    // keeps a label from running past the datagram.
    if (len > 63 || at + 1 + len >= msg.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    for (char c : msg.substr(at + 1, len)) q.name += char(std::tolower(uint8_t(c)));
    at += 1 + len;
  }
  // Five bytes must remain: the closing zero, two for the type and two for the class.
  if (at + 5 > msg.size()) return std::nullopt;
  q.type = uint16_t(uint8_t(msg[at + 1]) << 8 | uint8_t(msg[at + 2]));
  q.end = at + 5;
  return q;
}

// The reply to the query: its question, and for A the one address.
std::string replyTo(std::string_view msg, const Question& q, const in_addr& answer) {
  std::string out(msg.substr(0, q.end));
  out[2] = char(0x81 | (msg[2] & 0x01));  // a reply, recursion as asked
  out[3] = char(0x80);                    // recursion available, no error
  out[4] = 0, out[5] = 1;                 // the one question
  const bool a = q.type == kDnsA;
  out[6] = 0, out[7] = a ? 1 : 0;
  for (int i = 8; i < 12; ++i) out[size_t(i)] = 0;
  // Other types get a valid reply with no records, so the client learns at once that there is
  // nothing instead of timing out.
  if (!a) return out;
  const unsigned char record[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
  out.append(reinterpret_cast<const char*>(record), sizeof record);
  // inet_pton() already stored the address in network order, so its bytes are copied unchanged.
  out.append(reinterpret_cast<const char*>(&answer.s_addr), 4);
  return out;
}

}  // namespace

bool AskDns(const std::string& address, int port, const std::string& name, uint16_t type,
            std::chrono::milliseconds limit) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  if (!fd || ::inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) return false;
  std::string query = {'\x74', '\x77', '\x01', '\x00', 0, 1, 0, 0, 0, 0, 0, 0};
  // Writes each label after its length: "a.example" becomes 1, "a", 7, "example". The closing zero
  // follows with the type.
  for (size_t from = 0; from <= name.size();) {
    const size_t dot = std::min(name.find('.', from), name.size());
    query += char(dot - from);
    query.append(name, from, dot - from);
    from = dot + 1;
  }
  query += std::string{0, char(type >> 8), char(type & 0xff), 0, 1};
  if (::sendto(fd.get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to) < 0)
    return false;
  pollfd p{fd.get(), POLLIN, 0};
  char answer[2048];
  if (::poll(&p, 1, int(limit.count())) <= 0) return false;
  const ssize_t n = ::recv(fd.get(), answer, sizeof answer, 0);
  // The first two bytes must echo the query's id. A reply without an address still counts as an
  // answer.
  return n >= ssize_t(kHeader) && answer[0] == '\x74' && answer[1] == '\x77' &&
         (uint8_t(answer[2]) & 0x80) != 0;
}

DnsStandIn::DnsStandIn(const std::string& address, int port, std::string answer)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), answer_(std::move(answer)) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  bound_ = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
           ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  thread_ = std::thread([this] { serve(); });
}

DnsStandIn::~DnsStandIn() {
  // Must precede join(): serve() looks at the flag after a poll of at most 50 ms and then ends.
  stop_ = true;
  thread_.join();
}

// Names are stored in lower case, so the argument must be lower case too.
uint64_t DnsStandIn::asked(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = asked_.find(name);
  return it == asked_.end() ? 0 : it->second;
}

void DnsStandIn::serve() {
  while (!stop_) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) answerOne();
  }
}

void DnsStandIn::answerOne() {
  char buf[2048];
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  const ssize_t n = ::recvfrom(fd_.get(), buf, sizeof buf, MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return;
  const std::string_view msg(buf, size_t(n));
  const auto q = questionOf(msg);
  if (q) {
    std::lock_guard lock(mu_);
    ++asked_[q->name];
  }
  // Counted after the name, so a reader that saw the count sees the name too.
  ++count_;
  in_addr answer{};
  // A malformed query is counted but gets no reply, and so is any query when answer_ is not an
  // IPv4 address.
  if (!q || ::inet_pton(AF_INET, answer_.c_str(), &answer) != 1) return;
  const std::string reply = replyTo(msg, *q, answer);
  (void)::sendto(fd_.get(), reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

}  // namespace tw::testsupport
