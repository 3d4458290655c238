// The kill switch's rules on nftables, through libnftnl over the kill switch's own netlink socket:
// one inet table made with the owner flag, so the kernel removes it when that socket closes or the
// process ends; a set of tunnel interfaces; one output chain that drops whatever no rule accepts.
// Every change is one batch, which the kernel applies whole or not at all.
#include <arpa/inet.h>
#include <netinet/in.h>
// After the C library's network headers, which the kernel's give way to.
#include <libmnl/libmnl.h>
#include <libnftnl/chain.h>
#include <libnftnl/common.h>
#include <libnftnl/expr.h>
#include <libnftnl/rule.h>
#include <libnftnl/set.h>
#include <libnftnl/table.h>
#include <libnftnl/udata.h>
#include <linux/if_arp.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_conntrack_common.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <poll.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "killswitch/filter.h"
#include "killswitch/texts.h"
#include "util/random.h"
#include "util/syserr.h"
#include "util/text.h"

namespace tw::killswitch {
namespace {

constexpr const char* kChainName = "output";
constexpr const char* kSetName = "tunnel";
// Lets rules in the installing batch refer to the set before it is committed. The id has meaning
// only inside one batch, so every kill switch can use the same number.
constexpr uint32_t kSetId = 1;
constexpr uint32_t kIfindexType = 20;  // nft's type for interface indexes, for its listings
// The longest wait for one read of answers, not for a whole commit.
constexpr int kAnswerMs = 5000;

// Makes a stateless unique_ptr deleter out of a library free function, so the pointer aliases
// below differ only in that function.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using TablePtr = std::unique_ptr<nftnl_table, Deleter<nftnl_table_free>>;
using ChainPtr = std::unique_ptr<nftnl_chain, Deleter<nftnl_chain_free>>;
using SetPtr = std::unique_ptr<nftnl_set, Deleter<nftnl_set_free>>;
using RulePtr = std::unique_ptr<nftnl_rule, Deleter<nftnl_rule_free>>;
using UdataPtr = std::unique_ptr<nftnl_udata_buf, Deleter<nftnl_udata_buf_free>>;

// One batch of messages, each with the step name its failure is reported under.
class Batch {
 public:
  // The sequence counter belongs to the ruleset and runs on from batch to batch, so a late answer
  // to an earlier batch cannot match a message of this one. The begin message uses up a number but
  // gets no entry in steps_, because it asks for no acknowledgement.
  explicit Batch(uint32_t* seq) : seq_(seq), buf_(256 << 10) {
    b_ = mnl_nlmsg_batch_start(buf_.data(), buf_.size());
    nftnl_batch_begin(static_cast<char*>(mnl_nlmsg_batch_current(b_)), (*seq_)++);
    mnl_nlmsg_batch_next(b_);
  }
  ~Batch() { mnl_nlmsg_batch_stop(b_); }
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;

  // Starts a message at the batch's current position and files its step name under its sequence
  // number. The caller fills in the payload and then calls next(), or the following message would
  // overwrite this one. NLM_F_ACK makes the kernel answer success too, which commit() relies on to
  // count the answers.
  nlmsghdr* message(uint16_t type, uint16_t flags, std::string step) {
    const uint32_t seq = (*seq_)++;
    steps_[seq] = std::move(step);
    return nftnl_nlmsg_build_hdr(static_cast<char*>(mnl_nlmsg_batch_current(b_)), type,
                                 NFPROTO_INET, flags | NLM_F_ACK, seq);
  }
  // Ends the message just built; false when the batch is full.
  bool next() { return mnl_nlmsg_batch_next(b_); }

  // Appends the end message, which like the begin message has no step. Call it once, after the
  // last message and before size(), so that the size covers the end message too.
  const void* finish() {
    nftnl_batch_end(static_cast<char*>(mnl_nlmsg_batch_current(b_)), (*seq_)++);
    mnl_nlmsg_batch_next(b_);
    return mnl_nlmsg_batch_head(b_);
  }
  size_t size() const { return mnl_nlmsg_batch_size(b_); }
  const std::map<uint32_t, std::string>& steps() const { return steps_; }

 private:
  uint32_t* seq_;
  std::vector<char> buf_;
  mnl_nlmsg_batch* b_;
  std::map<uint32_t, std::string> steps_;
};

// Expressions of a rule that load into register 1 and compare.
void meta(nftnl_rule* r, uint32_t key) {
  nftnl_expr* e = nftnl_expr_alloc("meta");
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_KEY, key);
  nftnl_expr_set_u32(e, NFTNL_EXPR_META_DREG, NFT_REG_1);
  // The rule owns the expression from here on and frees it with itself; the same holds for each
  // helper below.
  nftnl_rule_add_expr(r, e);
}

// Offset and length are in bytes from the start of the header chosen by base. The bytes land in
// the register in network order, so whatever they are compared with must be in that order too.
void payload(nftnl_rule* r, uint32_t base, uint32_t offset, uint32_t len) {
  nftnl_expr* e = nftnl_expr_alloc("payload");
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_BASE, base);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_OFFSET, offset);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_LEN, len);
  nftnl_expr_set_u32(e, NFTNL_EXPR_PAYLOAD_DREG, NFT_REG_1);
  nftnl_rule_add_expr(r, e);
}

// A comparison that fails ends the rule for that packet. Expressions in a row therefore act as a
// logical AND, and each new load may reuse register 1.
void cmp(nftnl_rule* r, uint32_t op, const void* data, uint32_t len) {
  nftnl_expr* e = nftnl_expr_alloc("cmp");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CMP_OP, op);
  nftnl_expr_set(e, NFTNL_EXPR_CMP_DATA, data, len);
  nftnl_rule_add_expr(r, e);
}

// The type sets how many bytes are compared, so callers name it explicitly to fit the value loaded
// before. The bytes are taken as they lie in memory, with no change of byte order.
template <class T>
void equals(nftnl_rule* r, T value) {
  cmp(r, NFT_CMP_EQ, &value, sizeof value);
}

// Computes (register AND mask) XOR zero, which is the plain masked value. The mask must be as long
// as the data loaded before it.
void bitwise(nftnl_rule* r, const std::vector<uint8_t>& mask) {
  const std::vector<uint8_t> zero(mask.size(), 0);
  nftnl_expr* e = nftnl_expr_alloc("bitwise");
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_SREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_DREG, NFT_REG_1);
  nftnl_expr_set_u32(e, NFTNL_EXPR_BITWISE_LEN, uint32_t(mask.size()));
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_MASK, mask.data(), uint32_t(mask.size()));
  nftnl_expr_set(e, NFTNL_EXPR_BITWISE_XOR, zero.data(), uint32_t(zero.size()));
  nftnl_rule_add_expr(r, e);
}

// An inet table sees IPv4 and IPv6 packets alike, so a rule that reads fixed header offsets needs
// this test first. Any adds no expression and matches both.
void family(nftnl_rule* r, Family f) {
  if (f == Family::Any) return;
  meta(r, NFT_META_NFPROTO);
  equals<uint8_t>(r, f == Family::V4 ? NFPROTO_IPV4 : NFPROTO_IPV6);
}

// Uses the protocol the kernel has already parsed, not a header byte, so the same test serves IPv4
// and IPv6.
void l4proto(nftnl_rule* r, uint8_t proto) {
  meta(r, NFT_META_L4PROTO);
  equals<uint8_t>(r, proto);
}

// Bytes 2 and 3 of both the TCP and the UDP header hold the destination port, so 53 is compared as
// the bytes 00 35. The protocol must be matched before this, since other protocols keep something
// else there.
void destPort(nftnl_rule* r, uint16_t port) {
  payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 2, 2);
  equals<uint16_t>(r, htons(port));
}

// Must be the last expression added: it is reached only when every comparison before it held.
void verdict(nftnl_rule* r, bool accept) {
  nftnl_expr* e = nftnl_expr_alloc("immediate");
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_DREG, NFT_REG_VERDICT);
  nftnl_expr_set_u32(e, NFTNL_EXPR_IMM_VERDICT, accept ? NF_ACCEPT : NF_DROP);
  nftnl_rule_add_expr(r, e);
}

void reply(nftnl_rule* r) {
  nftnl_expr* e = nftnl_expr_alloc("ct");
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_KEY, NFT_CT_DIRECTION);
  nftnl_expr_set_u32(e, NFTNL_EXPR_CT_DREG, NFT_REG_1);
  nftnl_rule_add_expr(r, e);
  equals<uint8_t>(r, 1);  // IP_CT_DIR_REPLY: the peer sent the first packet
}

// The level selects the ancestor of the socket's cgroup at that depth, and its id is compared. A
// socket in a cgroup nested below the program's therefore matches as well.
void program(nftnl_rule* r, const ProgramGroup& g) {
  nftnl_expr* e = nftnl_expr_alloc("socket");
  nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_KEY, NFT_SOCKET_CGROUPV2);
  nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_LEVEL, g.level);
  nftnl_expr_set_u32(e, NFTNL_EXPR_SOCKET_DREG, NFT_REG_1);
  nftnl_rule_add_expr(r, e);
  equals<uint64_t>(r, g.id);
}

// The rule refers to the set, not to an interface, so a change of tunnel touches only the set's
// elements. The set is created empty, and until an element is added this matches nothing.
void tunnelSet(nftnl_rule* r) {
  meta(r, NFT_META_OIF);
  nftnl_expr* e = nftnl_expr_alloc("lookup");
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SREG, NFT_REG_1);
  nftnl_expr_set_str(e, NFTNL_EXPR_LOOKUP_SET, kSetName);
  nftnl_expr_set_u32(e, NFTNL_EXPR_LOOKUP_SET_ID, kSetId);
  nftnl_rule_add_expr(r, e);
}

// The destination address starts at byte 16 of an IPv4 header and at byte 24 of an IPv6 one, which
// is why the family is tested first. The prefix must be V4 or V6, with no address bits set beyond
// its length, or the masked value could never equal it.
void lan(nftnl_rule* r, const Prefix& p) {
  family(r, p.family);
  const bool v4 = p.family == Family::V4;
  payload(r, NFT_PAYLOAD_NETWORK_HEADER, v4 ? 16 : 24, v4 ? 4 : 16);
  std::vector<uint8_t> mask(p.address.size(), 0);
  for (int bit = 0; bit < p.bits; ++bit) mask[size_t(bit / 8)] |= uint8_t(0x80 >> (bit % 8));
  bitwise(r, mask);
  cmp(r, NFT_CMP_EQ, p.address.data(), uint32_t(p.address.size()));
}

void neighbourDiscovery(nftnl_rule* r) {
  family(r, Family::V6);
  l4proto(r, IPPROTO_ICMPV6);
  // Byte 0 of an ICMPv6 message is its type. It is loaded once and both bounds are tested on it,
  // so 133 and 136 pass while 137, a redirect, does not.
  payload(r, NFT_PAYLOAD_TRANSPORT_HEADER, 0, 1);
  const uint8_t first = 133, last = 136;  // router solicitation to neighbour advertisement
  cmp(r, NFT_CMP_GTE, &first, 1);
  cmp(r, NFT_CMP_LTE, &last, 1);
}

// Adds only the conditions; addRule() appends the verdict. For All nothing is added, so that
// rule's verdict applies to every packet that reaches it.
void matchOf(nftnl_rule* r, const Rule& rule, const std::vector<ProgramGroup>& groups) {
  switch (rule.match) {
    case Rule::Match::Reply:
      return reply(r);
    case Rule::Match::Loopback:
      meta(r, NFT_META_OIFTYPE);
      return equals<uint16_t>(r, ARPHRD_LOOPBACK);
    case Rule::Match::App:
      // at() throws when the index has no group. The list may be empty only if no App rule exists,
      // as when the policy's programs were cleared beforehand.
      return program(r, groups.at(rule.app));
    case Rule::Match::Mark:
      meta(r, NFT_META_MARK);
      return equals<uint32_t>(r, rule.mark);
    case Rule::Match::Tunnel:
      return tunnelSet(r);
    case Rule::Match::Dns:
      l4proto(r, rule.l4proto);
      return destPort(r, 53);
    case Rule::Match::Lan:
      return lan(r, rule.prefix);
    case Rule::Match::Dhcp:
      family(r, rule.family);
      l4proto(r, IPPROTO_UDP);
      // The server port differs by family, so the rule must name V4 or V6; anything but V4 would
      // be given 547.
      return destPort(r, rule.family == Family::V4 ? 67 : 547);
    case Rule::Match::NeighbourDiscovery:
      return neighbourDiscovery(r);
    case Rule::Match::All:
      return;
  }
}

class NftRuleset : public Ruleset {
 public:
  static Result<std::unique_ptr<NftRuleset>> open(std::string table) {
    mnl_socket* s = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (!s) return sysError(texts::kNftables, errno);
    // The object takes the socket before the bind, so a failed bind closes it through the
    // destructor.
    auto rs = std::unique_ptr<NftRuleset>(new NftRuleset(s, std::move(table)));
    if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) return sysError(texts::kNftables, errno);
    return rs;
  }
  ~NftRuleset() override { closeSocket(); }

  const std::string& name() const override { return table_; }

  // The order matters within the batch: the set and the chain need the table, and the rules need
  // both. When a rule does not fit, the function returns before anything is sent, so no partial
  // list comes into force.
  Status install(const Names& names, const std::vector<Rule>& rules,
                 const std::vector<ProgramGroup>& groups) {
    Batch batch(&seq_);
    addTable(batch, names.comment);
    addSet(batch);
    addChain(batch);
    for (const Rule& rule : rules) {
      if (!addRule(batch, names.rulePrefix, rule, groups))
        return Error(texts::kTooManyRules).wrap(texts::kNftables);
    }
    return commit(batch);
  }

  Status swapTunnel(uint32_t add, uint32_t drop) override {
    Batch batch(&seq_);
    // Without NLM_F_EXCL, adding an index that is already in the set is not an error. The old
    // index goes in the same batch, and a drop of 0 leaves just the addition.
    elements(batch, NFT_MSG_NEWSETELEM, NLM_F_CREATE, add);
    if (drop) elements(batch, NFT_MSG_DELSETELEM, 0, drop);
    Status st = commit(batch);
    if (!st.ok()) return st.error().wrap(texts::kTunnel);
    return st;
  }

  Status remove() override {
    if (!s_) return okStatus();
    Batch batch(&seq_);
    TablePtr t(nftnl_table_alloc());
    // Only the name is set here; the family travels in the message header that Batch::message()
    // writes.
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
    nftnl_table_nlmsg_build_payload(batch.message(NFT_MSG_DELTABLE, 0, texts::kTable), t.get());
    batch.next();
    Status st = commit(batch);
    // Closing the socket removes the table even when the deletion failed.
    closeSocket();
    return st;
  }

 private:
  NftRuleset(mnl_socket* s, std::string table) : s_(s), table_(std::move(table)) {}

  // Clearing s_ makes a second close harmless, which the destructor needs after remove(), and
  // makes commit() refuse any later batch.
  void closeSocket() {
    if (s_) mnl_socket_close(s_);
    s_ = nullptr;
  }

  void addTable(Batch& batch, const std::string& comment) {
    TablePtr t(nftnl_table_alloc());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FAMILY, NFPROTO_INET);
    nftnl_table_set_str(t.get(), NFTNL_TABLE_NAME, table_.c_str());
    nftnl_table_set_u32(t.get(), NFTNL_TABLE_FLAGS, NFT_TABLE_F_OWNER);
    UdataPtr ud(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
    nftnl_udata_put_strz(ud.get(), NFTNL_UDATA_TABLE_COMMENT, comment.c_str());
    nftnl_table_set_data(t.get(), NFTNL_TABLE_USERDATA, nftnl_udata_buf_data(ud.get()),
                         nftnl_udata_buf_len(ud.get()));
    // NLM_F_EXCL makes a name already in use an error, so the rules never end up in a table that
    // was there before.
    nftnl_table_nlmsg_build_payload(
        batch.message(NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_EXCL, texts::kTable), t.get());
    batch.next();
  }

  // The identity shared by the set's creation and its element changes. Later batches find the set
  // by its name, since the id counts only in the batch that creates it.
  SetPtr tunnelSetObject() const {
    SetPtr set(nftnl_set_alloc());
    nftnl_set_set_str(set.get(), NFTNL_SET_TABLE, table_.c_str());
    nftnl_set_set_str(set.get(), NFTNL_SET_NAME, kSetName);
    nftnl_set_set_u32(set.get(), NFTNL_SET_FAMILY, NFPROTO_INET);
    nftnl_set_set_u32(set.get(), NFTNL_SET_ID, kSetId);
    return set;
  }

  void addSet(Batch& batch) {
    SetPtr set = tunnelSetObject();
    // Four bytes, the width of the interface index that the rule loads and of the keys that
    // elements() writes.
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_LEN, sizeof(uint32_t));
    nftnl_set_set_u32(set.get(), NFTNL_SET_KEY_TYPE, kIfindexType);
    nftnl_set_nlmsg_build_payload(
        batch.message(NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_EXCL, texts::kSet), set.get());
    batch.next();
  }

  // Adds or deletes one interface index, depending on the message type. The index goes in host
  // byte order, as the kernel loads it for the lookup. The set object owns the element once it is
  // added and frees it.
  void elements(Batch& batch, uint16_t type, uint16_t flags, uint32_t ifindex) {
    SetPtr set = tunnelSetObject();
    nftnl_set_elem* e = nftnl_set_elem_alloc();
    nftnl_set_elem_set(e, NFTNL_SET_ELEM_KEY, &ifindex, sizeof ifindex);
    nftnl_set_elem_add(set.get(), e);
    nftnl_set_elems_nlmsg_build_payload(batch.message(type, flags, texts::kTunnel), set.get());
    batch.next();
  }

  void addChain(Batch& batch) {
    ChainPtr c(nftnl_chain_alloc());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TABLE, table_.c_str());
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_NAME, kChainName);
    nftnl_chain_set_str(c.get(), NFTNL_CHAIN_TYPE, "filter");
    // Only packets made on this machine, in this network namespace, pass this hook; forwarded
    // traffic does not.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_HOOKNUM, NF_INET_LOCAL_OUT);
    // Priority 0 runs after connection tracking, at -200, so the direction the reply rule tests is
    // already known.
    nftnl_chain_set_s32(c.get(), NFTNL_CHAIN_PRIO, 0);
    // The last rule drops all the same; the policy keeps that true for a rule list cut short.
    nftnl_chain_set_u32(c.get(), NFTNL_CHAIN_POLICY, NF_DROP);
    nftnl_chain_nlmsg_build_payload(
        batch.message(NFT_MSG_NEWCHAIN, NLM_F_CREATE | NLM_F_EXCL, texts::kChain), c.get());
    batch.next();
  }

  // NLM_F_APPEND keeps the rules in the order of the calls, and the first match decides, so
  // callers must add them in list order. Returns false when the batch is full.
  bool addRule(Batch& batch, const std::string& prefix, const Rule& rule,
               const std::vector<ProgramGroup>& groups) {
    RulePtr r(nftnl_rule_alloc());
    nftnl_rule_set_u32(r.get(), NFTNL_RULE_FAMILY, NFPROTO_INET);
    nftnl_rule_set_str(r.get(), NFTNL_RULE_TABLE, table_.c_str());
    nftnl_rule_set_str(r.get(), NFTNL_RULE_CHAIN, kChainName);
    matchOf(r.get(), rule, groups);
    verdict(r.get(), rule.accept);
    UdataPtr ud(nftnl_udata_buf_alloc(NFT_USERDATA_MAXLEN));
    // A comment longer than the kernel keeps is cut; the rule stands all the same.
    const std::string comment = (prefix + rule.name).substr(0, NFT_USERDATA_MAXLEN / 2);
    nftnl_udata_put_strz(ud.get(), NFTNL_UDATA_RULE_COMMENT, comment.c_str());
    nftnl_rule_set_data(r.get(), NFTNL_RULE_USERDATA, nftnl_udata_buf_data(ud.get()),
                        nftnl_udata_buf_len(ud.get()));
    nftnl_rule_nlmsg_build_payload(
        batch.message(NFT_MSG_NEWRULE, NLM_F_CREATE | NLM_F_APPEND, texts::step(rule.name)),
        r.get());
    return batch.next();
  }

  // Sends the batch and reads one answer for each of its messages; the first failure is returned
  // under its message's step.
  Status commit(Batch& batch) {
    if (!s_) return Error(texts::kNoAnswer).wrap(texts::kNftables);
    const void* data = batch.finish();
    if (mnl_socket_sendto(s_, data, batch.size()) < 0) return sysError(texts::kNftables, errno);
    // A message leaves this copy once it is answered; an empty map means that the kernel accounted
    // for all of them.
    std::map<uint32_t, std::string> pending = batch.steps();
    std::optional<Error> first;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    // The kernel has queued every answer by the time the send returns; after a failure it may
    // leave out the acknowledgements of the messages it did not get to.
    while (!pending.empty()) {
      pollfd p{mnl_socket_get_fd(s_), POLLIN, 0};
      // After a failure only answers already queued are taken, without waiting, because the rest
      // may never come.
      if (::poll(&p, 1, first ? 0 : kAnswerMs) <= 0) break;
      const ssize_t got = mnl_socket_recvfrom(s_, buf.data(), buf.size());
      if (got < 0) return sysError(texts::kNftables, errno);
      int n = int(got);
      for (auto* nl = reinterpret_cast<nlmsghdr*>(buf.data()); mnl_nlmsg_ok(nl, n);
           nl = mnl_nlmsg_next(nl, &n)) {
        // An acknowledgement is also of type NLMSG_ERROR, with an error of 0.
        if (nl->nlmsg_type != NLMSG_ERROR) continue;
        auto it = pending.find(nl->nlmsg_seq);
        if (it == pending.end()) continue;
        const auto* err = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nl));
        // The kernel sends errno values negated, so -17 is reported as 17 (EEXIST). Later failures
        // are still read off the socket but do not replace the first.
        if (err->error != 0 && !first) first = sysError(it->second, -err->error);
        pending.erase(it);
      }
    }
    if (first) return *first;
    // No failure was reported, yet an answer is missing, so this is an error and not taken as
    // success.
    if (!pending.empty()) return Error(texts::kNoAnswer).wrap(texts::kNftables);
    return okStatus();
  }

  mnl_socket* s_;
  std::string table_;
  uint32_t seq_ = 1;
};

}  // namespace

// Four random bytes give the table name a suffix of eight hex digits, which keeps kill switches
// with the same base name apart. If the installation fails, rs goes out of scope and closes its
// socket.
Result<std::unique_ptr<Ruleset>> InstallRuleset(const Names& names, const std::vector<Rule>& rules,
                                                const std::vector<ProgramGroup>& groups) {
  auto rs = NftRuleset::open(names.table + "_" + hexEncode(randomBytes(4)));
  if (!rs) return rs.error();
  TW_TRY((*rs)->install(names, rules, groups));
  return std::unique_ptr<Ruleset>(std::move(*rs));
}

}  // namespace tw::killswitch
