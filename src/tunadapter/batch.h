// The stack's TCP segments towards the programs, joined into one large packet where they follow
// each other in one connection. The kernel takes such a packet (behind its virtio header, which
// describes how it would be cut up again) through its TCP input once instead of once a segment,
// and that input is most of what a download through the interface costs.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tw::tunadapter {

// The virtio header the interface reads and writes before every packet.
inline constexpr size_t kVirtioHeader = 10;

class SegmentBatch {
 public:
  // Takes the packet into the batch; false when it cannot join the segments there (the caller
  // takes the batch out, then adds the packet again). Anything but a plain TCP data segment
  // (IPv4 without options or IPv6 without extension headers, no TCP options, only ACK and PSH
  // set) stands alone in a batch.
  bool add(std::span<const uint8_t> packet);
  bool empty() const { return count_ == 0; }
  // The batch as one packet behind its virtio header, for one write; the batch is empty after.
  std::span<const uint8_t> take();

 private:
  void start(std::span<const uint8_t> packet);

  std::vector<uint8_t> out_ = std::vector<uint8_t>(kVirtioHeader);
  size_t count_ = 0;
  bool joinable_ = false;  // the first segment is a data segment others may follow
  bool v6_ = false;
  size_t headers_ = 0;  // IP and TCP header of the first segment
  size_t mss_ = 0;      // the first segment's payload: every one but the last has that much
  size_t lastPayload_ = 0;
  uint32_t nextSeq_ = 0;
  uint8_t flags_ = 0;
};

}  // namespace tw::tunadapter
