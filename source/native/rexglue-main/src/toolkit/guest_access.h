#pragma once

// Guest memory access of the whole hook layer. Guest memory is big-endian; a guest
// address maps to base + address, plus 0x1000 at and above 0xE0000000. Every word read
// or stored here maps each of its bytes by its own address, so a word that straddles
// 0xE0000000 is read and stored correctly.
//
// Two address policies stand side by side:
//   guest floor  [0x10000, 2^32): IsGuestRangeReadable, ReadGuestWord, StoreGuestWord,
//                ReadGuestArray (each side of 0xE0000000 is tested for itself);
//   usable       [0x40000000, 0xE0000000): IsUsableGuestRange, ReadUsableGuestWord, the
//                game heap and image, where the readers of the role-swap, voice-over,
//                gear and frame-rate hooks look.
// A range is "readable" when it lies in one committed region that is neither no-access
// nor guarded (IsReadableRange, with a per-thread cache).

#include <rex/ppc_context.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "toolkit/guest_regions.h"

namespace qz7 {

inline constexpr uint32_t kGuestFloor = 0x10000;
inline constexpr uint32_t kUsableGuestBegin = 0x40000000;
inline constexpr uint32_t kUsableGuestEnd = 0xE0000000;

// Host address of one guest byte. Use it for bytes and for host ranges that do not
// cross 0xE0000000; words go through GuestWordAt and the readers below.
inline uint8_t* GuestToHost(uint8_t* base, uint32_t address) {
  return base + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}
// Big-endian values of a host buffer (for example one filled by ReadOwnMemory). Never
// LoadBE32(GuestToHost(...)) on guest memory: that word is mapped by its first byte.
inline uint32_t LoadBE32(const uint8_t* host) {
  return uint32_t{host[0]} << 24 | uint32_t{host[1]} << 16 | uint32_t{host[2]} << 8 | host[3];
}
inline uint16_t LoadBE16(const uint8_t* host) { return static_cast<uint16_t>(host[0] << 8 | host[1]); }
inline void StoreBE32(uint8_t* host, uint32_t value) {
  host[0] = static_cast<uint8_t>(value >> 24);
  host[1] = static_cast<uint8_t>(value >> 16);
  host[2] = static_cast<uint8_t>(value >> 8);
  host[3] = static_cast<uint8_t>(value);
}

}  // namespace qz7

// The whole host range lies in one committed region that is neither no-access nor
// guarded. Answers from a per-thread cache of the last 16 regions (49 ms) when it can.
bool IsReadableRange(const void* host, uint64_t length);

// Guest floor policy.
// The guest range lies in [0x10000, 2^32) and IsReadableRange holds for its host bytes
// (for each side of 0xE0000000, where the mapping jumps).
bool IsGuestRangeReadable(uint8_t* base, GuestAddress address, uint64_t length);
// The byte and the big-endian word at an address whose bytes are known to be readable.
uint8_t GuestByteAt(uint8_t* base, GuestAddress address);
uint32_t GuestWordAt(uint8_t* base, GuestAddress address);
// Stores the big-endian word at an address whose bytes are known to be writable (memory
// the hook layer allocated itself).
void SetGuestWordAt(uint8_t* base, GuestAddress address, uint32_t value);
// The word, when its guest range is readable.
std::optional<uint32_t> ReadGuestWord(uint8_t* base, GuestAddress address);
uint32_t ReadGuestWordOrZero(uint8_t* base, GuestAddress address);
// As IsGuestRangeReadable and ReadGuestWord, with the regions asked afresh (the range
// may span several): for memory that a game call may just have given back, which the
// cache may still call readable.
bool IsGuestRangeReadableNow(uint8_t* base, GuestAddress address, uint64_t length);
std::optional<uint32_t> ReadGuestWordNow(uint8_t* base, GuestAddress address);
// The guest range lies in [0x10000, 2^32) and each side of 0xE0000000 is writable.
bool IsGuestRangeWritable(uint8_t* base, GuestAddress address, uint64_t length);
// Stores a big-endian word into game data, only where its bytes are writable.
bool StoreGuestWord(uint8_t* base, GuestAddress address, uint32_t value);
// The elements of the game array at `array` (at least 0x10004): its count 1 to `max`
// and all elements readable, or nothing.
std::optional<std::vector<uint32_t>> ReadGuestArray(uint8_t* base, GuestAddress array, uint32_t max);
// A zeroed block of the guest system heap, or 0. Never freed.
GuestAddress AllocateGuest(uint32_t size);

// Usable policy.
// The guest range lies in [0x40000000, 0xE0000000) and IsReadableRange holds for it.
bool IsUsableGuestRange(uint8_t* base, GuestAddress address, uint64_t length);
// The word, when its four bytes are usable.
std::optional<uint32_t> ReadUsableGuestWord(uint8_t* base, GuestAddress address);
// A guest object in the usable range whose bytes [address, address + length) are tested
// to lie there once, its words then read and stored without a region query: each access
// itself cannot fault, so a page given back a moment ago reads as nothing and a
// read-only page takes no store. For objects on per-frame paths, where a query costs
// more than the game's call. A word comes back through a pointer, not an optional: there
// an optional's bytes would go through memory and their reload stall.
class FaultTolerantGuestObject {
 public:
  FaultTolerantGuestObject(uint8_t* base, GuestAddress address, uint32_t length)
      : host_(IsUsable(address, length) ? base + address : nullptr), length_(length) {}

  // False when the word lies outside the object or could not be read.
  [[gnu::always_inline]] bool Word(uint32_t offset, uint32_t* value) const {
    if (!Holds(offset, 4) || !LoadFaultTolerant(host_ + offset, value)) return false;
    *value = __builtin_bswap32(*value);
    return true;
  }
  // The words at `offset` and `offset + 4`, read by one load.
  [[gnu::always_inline]] bool WordPair(uint32_t offset, uint32_t* first, uint32_t* second) const {
    uint64_t pair = 0;
    if (!Holds(offset, 8) || !LoadFaultTolerant(host_ + offset, &pair)) return false;
    *first = __builtin_bswap32(static_cast<uint32_t>(pair));
    *second = __builtin_bswap32(static_cast<uint32_t>(pair >> 32));
    return true;
  }
  // False when the word lies outside the object or could not be written.
  [[gnu::always_inline]] bool StoreWord(uint32_t offset, uint32_t value) const {
    return Holds(offset, 4) && StoreWordFaultTolerant(host_ + offset, __builtin_bswap32(value));
  }

 private:
  static bool IsUsable(GuestAddress address, uint32_t length) {
    return address >= qz7::kUsableGuestBegin && uint64_t{address} + length <= qz7::kUsableGuestEnd;
  }
  bool Holds(uint32_t offset, uint32_t bytes) const { return host_ != nullptr && uint64_t{offset} + bytes <= length_; }

  uint8_t* host_;
  uint32_t length_;
};

// A guest object whose bytes [address, address + length) were found readable once, by
// one of the two policies; its fields are then read without a check of their own (one
// range test per operation instead of one per word, for hooks on per-frame paths). A
// field outside the checked length, or of an object that was not readable, reads as 0.
enum class GuestPolicy { kFloor, kUsable };
class GuestObjectView {
 public:
  GuestObjectView(uint8_t* base, GuestAddress address, uint32_t length, GuestPolicy policy = GuestPolicy::kFloor)
      : base_(base),
        address_(address),
        length_(length),
        readable_(policy == GuestPolicy::kFloor ? IsGuestRangeReadable(base, address, length)
                                                : IsUsableGuestRange(base, address, length)) {}

  explicit operator bool() const { return readable_; }
  GuestAddress address() const { return address_; }
  uint32_t Word(uint32_t offset) const {
    return readable_ && uint64_t{offset} + 4 <= length_ ? GuestWordAt(base_, address_ + offset) : 0;
  }
  uint8_t Byte(uint32_t offset) const {
    return readable_ && offset < length_ ? GuestByteAt(base_, address_ + offset) : 0;
  }

 private:
  uint8_t* base_;
  GuestAddress address_;
  uint32_t length_;
  bool readable_;
};
