#pragma once

// TCP segmentation offload for the TUN device (IFF_VNET_HDR): the kernel hands
// us TCP/IPv4 super-packets of up to 64 KiB that we cut into MSS-sized
// segments, and we hand it runs of consecutive segments of one flow coalesced
// back into one super-packet. One system call then carries dozens of packets
// and the kernel's TCP stack sees one large packet instead of many.

#include <cstddef>
#include <cstdint>
#include <span>

namespace cwent::platform::linux_internal {

// The virtio-net header in front of every packet on an IFF_VNET_HDR TUN (native byte order).
struct VnetHdr {
  uint8_t flags = 0;
  uint8_t gso_type = 0;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;
};
inline constexpr size_t kVnetHdrLen = 10;
inline constexpr uint8_t kVnetNeedsCsum = 1;
inline constexpr uint8_t kVnetGsoNone = 0;
inline constexpr uint8_t kVnetGsoTcpV4 = 1;

VnetHdr DecodeVnetHdr(const uint8_t* p);
void EncodeVnetHdr(const VnetHdr& h, uint8_t* p);

// The Internet checksum's folded (not complemented) one's-complement sum of
// data, added to `initial` (a previous folded sum).
uint16_t OnesSum(const uint8_t* data, size_t len, uint16_t initial = 0);

// Fills in a checksum the kernel left partial (VIRTIO_NET_HDR_F_NEEDS_CSUM):
// the field at csum_start + csum_offset holds the pseudo-header sum. false when
// the offsets lie outside the packet.
bool CompleteChecksum(uint8_t* pkt, size_t len, uint16_t csum_start, uint16_t csum_offset);

// A TCP/IPv4 super-packet to cut into segments of gso_size payload bytes.
struct TsoPacket {
  const uint8_t* pkt = nullptr;
  size_t len = 0;
  size_t hlen = 0;      // IPv4 + TCP headers
  size_t mss = 0;
  size_t segments = 0;  // how many segments it makes
};
// Validates a super-packet; false when it is not TCP/IPv4 with a positive MSS.
bool ParseTso(const uint8_t* pkt, size_t len, uint16_t gso_size, TsoPacket* out);
// Writes segment i of p into dst (with complete IPv4 and TCP checksums) and
// returns its length, or 0 when it does not fit in cap.
size_t WriteSegment(const TsoPacket& p, size_t i, uint8_t* dst, size_t cap);

// Coalescing: how many of pkts, starting at pkts[0], form one run of the same
// TCP/IPv4 flow with consecutive sequence numbers, equal-sized payloads (the
// last may be shorter) and nothing but ACK (and a final PSH) set. 1 when
// pkts[0] coalesces with nothing.
size_t CoalescableRun(std::span<const std::span<const uint8_t>> pkts, size_t max_bytes);
// The most packets CoalescableRun puts in one run.
inline constexpr size_t kMaxCoalesced = 64;
// The super-packet of a run found by CoalescableRun, without copying
// payloads: writes the vnet header and the run's IP and TCP headers into dst
// and returns their length; the payloads follow as they are, each run[i]
// from CoalescedPayloadOffset(run) on. 0 when the super-packet would be too
// large or dst too small.
size_t BuildCoalescedHeader(std::span<const std::span<const uint8_t>> run, uint8_t* dst, size_t cap);
size_t CoalescedPayloadOffset(std::span<const std::span<const uint8_t>> run);

}  // namespace cwent::platform::linux_internal
