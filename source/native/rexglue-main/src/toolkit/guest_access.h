#pragma once

// Guest memory access of the whole hook layer. Guest memory is big-endian; a guest
// address maps to base + address, plus 0x1000 at and above 0xE0000000. Every word read
// or stored here maps each of its bytes by its own address, so a word that straddles
// 0xE0000000 is read and stored correctly.
//
// Every access here cannot fault: it is made by single instructions (or a copy) whose
// fault resumes as a failure (toolkit/guest_regions.h). The game can give a page back at
// any moment, so a word that cannot be read now reads as unreadable (0 for the readers
// that return a plain word, nothing for the optional ones) and a store that cannot be
// made now is a failed store. The region tests (IsReadableRange and the Is...Range
// functions) decide what a hook does; they never make a later access safe, and the
// accessors do not ask them.
//
// Two address policies stand side by side:
//   guest floor  [0x10000, 2^32): IsGuestRangeReadable, ReadGuestWord, StoreGuestWord,
//                ReadGuestArray and the qz7:: accessors (each side of 0xE0000000 is
//                handled for itself);
//   usable       [0x40000000, 0xE0000000): IsUsableGuestRange, ReadUsableGuestWord,
//                ReadUsableGuestWordOrZero, the game heap and image, where the readers
//                of the role-swap, voice-over, gear, game-fix and frame-rate hooks look.
// A range is "readable" when it lies in one committed region that is neither no-access
// nor guarded (IsReadableRange, with a per-thread cache).

#include <rex/ppc_context.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "toolkit/cold_call.h"
#include "toolkit/guest_regions.h"

namespace qz7 {

inline constexpr uint32_t kGuestFloor = 0x10000;
inline constexpr uint32_t kUsableGuestBegin = 0x40000000;
inline constexpr uint32_t kUsableGuestEnd = 0xE0000000;
inline constexpr uint32_t kMappingJump = 0xE0000000;

// Host address of one guest byte, for the toolkit's own accesses and for handing a host
// address on (to a region test, a trace line). Outside the toolkit nothing reads or
// writes through it: a plain access there faults when the page was given back.
inline uint8_t* GuestToHost(uint8_t* base, uint32_t address) {
  return base + address + (address >= kMappingJump ? 0x1000u : 0u);
}
// Big-endian values of a host buffer (one filled by CopyGuestBytes). Never on guest
// memory: a plain load or store there can fault, and LoadBE32(GuestToHost(...)) maps the
// word by its first byte.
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

// The guest range [address, address + length) has bytes on both sides of 0xE0000000.
inline bool CrossesTheJump(uint32_t address, uint64_t length) {
  return address < kMappingJump && uint64_t{address} + length > kMappingJump;
}
// The guest range lies in [0x10000, 2^32).
inline bool AboveTheGuestFloor(uint32_t address, uint64_t length) {
  return address >= kGuestFloor && uint64_t{address} + length <= 0x100000000ull;
}

// Entry points of the guest floor policy; each is false (or nothing) when the range
// leaves [0x10000, 2^32) or a byte of it cannot be read or written now.
// Copies the guest range into `out` (bytes before a failing one may be copied).
bool CopyGuestBytes(uint8_t* base, uint32_t address, void* out, size_t length);
// What a store of several bytes or words, all or none, did: all stored; none (a store
// that failed part-way wrote back what it replaced); or partly, when that write-back was
// refused too, so some of the new bytes stayed in the game's data.
enum class [[nodiscard]] StoreResult { kStored, kNone, kPartly };
// Logs a partial store of `what` at the address (a few lines per process); true when the
// result is kStored. For the callers of the stores below.
bool StoredOrLogged(StoreResult result, const char* what, uint32_t address);
// Stores the bytes into the guest range, all or none (StoreResult).
StoreResult StoreGuestBytes(uint8_t* base, uint32_t address, const void* bytes, size_t length);
// Stores consecutive big-endian words, all or none (as StoreGuestBytes).
StoreResult StoreGuestWords(uint8_t* base, uint32_t address, std::span<const uint32_t> words);
// The byte, the big-endian float and the big-endian double at the address.
std::optional<uint8_t> ReadGuestByte(uint8_t* base, uint32_t address);
std::optional<float> ReadGuestFloat(uint8_t* base, uint32_t address);
std::optional<double> ReadGuestDouble(uint8_t* base, uint32_t address);
// Stores one byte.
bool StoreGuestByte(uint8_t* base, uint32_t address, uint8_t value);

// The highest address of a word that lies wholly below 0xE0000000, where the host
// address is base + address: the fast path of the word readers.
inline constexpr uint32_t kLastWordBelowTheJump = kMappingJump - 4;
// The word at an address outside [0x10000, kLastWordBelowTheJump] (across 0xE0000000 or
// above it), each byte mapped by its own address: 1 << 32 | the word when it lies in
// [0x10000, 2^32) and can be read now, else 0. For ColdCall (the word readers' fast paths
// need no frame for it): the address first, then the base.
uint64_t GuestWordElsewhere(uint64_t address, uint64_t base) noexcept;

}  // namespace qz7

// The whole host range lies in one committed region that is neither no-access nor
// guarded. Answers from a per-thread cache of the last 16 regions (49 ms) when it can.
bool IsReadableRange(const void* host, uint64_t length);

// Guest floor policy.
// The guest range lies in [0x10000, 2^32) and IsReadableRange holds for its host bytes
// (for each side of 0xE0000000, where the mapping jumps).
bool IsGuestRangeReadable(uint8_t* base, GuestAddress address, uint64_t length);
// The byte and the big-endian word at an address the caller has tested; 0 when it cannot
// be read now.
[[gnu::always_inline]] inline uint8_t GuestByteAt(uint8_t* base, GuestAddress address) {
  uint8_t byte = 0;
  return LoadFaultTolerant(qz7::GuestToHost(base, address), &byte) ? byte : 0;
}
[[gnu::always_inline]] inline uint32_t GuestWordAt(uint8_t* base, GuestAddress address) {
  if (address > qz7::kLastWordBelowTheJump) [[unlikely]] {
    return static_cast<uint32_t>(qz7::ColdCall(&qz7::GuestWordElsewhere, address, reinterpret_cast<uint64_t>(base)));
  }
  uint32_t word = 0;
  return LoadFaultTolerant(base + address, &word) ? __builtin_bswap32(word) : 0;
}
// Stores the big-endian word; false, storing nothing, when it cannot be stored now.
bool SetGuestWordAt(uint8_t* base, GuestAddress address, uint32_t value);
// The word, when it lies in [0x10000, 2^32) and can be read now. The address may be a
// 64-bit sum of an address and an offset: a word past 0xFFFFFFFF is unreadable.
[[gnu::always_inline]] inline std::optional<uint32_t> ReadGuestWord(uint8_t* base, uint64_t address) {
  uint32_t word = 0;
  if (address - qz7::kGuestFloor <= qz7::kLastWordBelowTheJump - qz7::kGuestFloor) [[likely]] {
    if (!LoadFaultTolerant(base + address, &word)) return std::nullopt;
    return __builtin_bswap32(word);
  }
  if (address < qz7::kGuestFloor || address > 0xFFFFFFFCull) return std::nullopt;
  const uint64_t found = qz7::ColdCall(&qz7::GuestWordElsewhere, address, reinterpret_cast<uint64_t>(base));
  if (found == 0) return std::nullopt;
  return static_cast<uint32_t>(found);
}
// ReadGuestWord, 0 when it cannot be read now.
[[gnu::always_inline]] inline uint32_t ReadGuestWordOrZero(uint8_t* base, uint64_t address) {
  return ReadGuestWord(base, address).value_or(0);
}
// The guest range lies in [0x10000, 2^32) and its regions, asked afresh (the range may
// span several), are committed and neither no-access nor guarded: for a decision about
// memory that a game call may just have given back, which the cache may still call
// readable.
bool IsGuestRangeReadableNow(uint8_t* base, GuestAddress address, uint64_t length);
// The guest range lies in [0x10000, 2^32) and each side of 0xE0000000 is writable.
bool IsGuestRangeWritable(uint8_t* base, GuestAddress address, uint64_t length);
// Stores a big-endian word into game data in [0x10000, 2^32); false when it cannot be
// stored now.
bool StoreGuestWord(uint8_t* base, GuestAddress address, uint32_t value);
// The elements of the game array at `array` (at least 0x10004): its count 1 to `max`
// and all elements readable now, or nothing.
std::optional<std::vector<uint32_t>> ReadGuestArray(uint8_t* base, GuestAddress array, uint32_t max);
// A zeroed block of the guest system heap, or 0. Never freed.
GuestAddress AllocateGuest(uint32_t size);

// Usable policy.
// The guest range lies in [0x40000000, 0xE0000000) and IsReadableRange holds for it.
bool IsUsableGuestRange(uint8_t* base, GuestAddress address, uint64_t length);
// The word, when its four bytes lie in [0x40000000, 0xE0000000) and can be read now (the
// address may be a 64-bit sum, as for ReadGuestWord).
[[gnu::always_inline]] inline std::optional<uint32_t> ReadUsableGuestWord(uint8_t* base, uint64_t address) {
  if (address < qz7::kUsableGuestBegin || address + 4 > qz7::kUsableGuestEnd) return std::nullopt;
  uint32_t word = 0;
  if (!LoadFaultTolerant(base + address, &word)) return std::nullopt;
  return __builtin_bswap32(word);
}
// ReadUsableGuestWord, 0 when it cannot be read now.
[[gnu::always_inline]] inline uint32_t ReadUsableGuestWordOrZero(uint8_t* base, uint64_t address) {
  return ReadUsableGuestWord(base, address).value_or(0);
}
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

// A guest object whose bytes [address, address + length) lie inside one of the two
// policies' windows and could be read when the view was made (a load on each page, not a
// region query: the loads are the freshest test there is and cost far less); its fields
// are then read without a test of their own. A field outside the length, of an object
// that was not readable, or on a page given back since, reads as 0. An object of at most
// a page below 0xE0000000 is made and read without a call, the other shapes through
// ColdCall, so a hook's view needs no frame of its own (each with the base second, where a
// hook keeps it). The object's offsets below `split_` lie below 0xE0000000.
enum class GuestPolicy { kFloor, kUsable };
class GuestObjectView {
 public:
  [[gnu::always_inline]] GuestObjectView(uint8_t* base, GuestAddress address, uint32_t length,
                                         GuestPolicy policy = GuestPolicy::kFloor)
      : base_(base), address_(address) {
    const uint32_t room = length == 0 ? 1 : length;  // the bytes whose pages are tried
    if (address < (policy == GuestPolicy::kFloor ? qz7::kGuestFloor : qz7::kUsableGuestBegin)) return;
    if (room <= kPage && address <= qz7::kMappingJump - room) [[likely]] {
      // Below 0xE0000000 on one page or two.
      uint8_t byte = 0;
      readable_ = LoadFaultTolerant(base + address, &byte) &&
                  ((address & (kPage - 1)) + room <= kPage || LoadFaultTolerant(base + address + room - 1, &byte));
      if (readable_) split_ = length_ = length;
      return;
    }
    const uint64_t shape = qz7::ColdCall(
        policy == GuestPolicy::kFloor ? &ShapeElsewhere<GuestPolicy::kFloor> : &ShapeElsewhere<GuestPolicy::kUsable>,
        uint64_t{length} << 32 | address, reinterpret_cast<uint64_t>(base));
    if (shape == kUnreadableShape) return;
    readable_ = true;
    length_ = static_cast<uint32_t>(shape);
    split_ = static_cast<uint32_t>(shape >> 32);
  }

  explicit operator bool() const { return readable_; }
  GuestAddress address() const { return address_; }
  [[gnu::always_inline]] uint32_t Word(uint32_t offset) const {
    if (uint64_t{offset} + 4 <= split_) [[likely]] {
      uint32_t word = 0;
      return LoadFaultTolerant(base_ + address_ + offset, &word) ? __builtin_bswap32(word) : 0;
    }
    if (uint64_t{offset} + 4 > length_) return 0;
    // At or above 0xE0000000, or across it.
    return static_cast<uint32_t>(
        qz7::ColdCall(&qz7::GuestWordElsewhere, address_ + offset, reinterpret_cast<uint64_t>(base_)));
  }
  [[gnu::always_inline]] uint8_t Byte(uint32_t offset) const {
    uint8_t byte = 0;
    return offset < length_ && LoadFaultTolerant(qz7::GuestToHost(base_, address_ + offset), &byte) ? byte : 0;
  }

 private:
  static constexpr uint32_t kPage = 0x1000;

  // The object's shape when it is longer than a page or reaches 0xE0000000: its split and
  // length (split << 32 | length) when it lies in the policy's window and a byte load on
  // each of its pages succeeds now, else kUnreadableShape. For ColdCall: the length and
  // the address (length << 32 | address) first, then the base.
  static constexpr uint64_t kUnreadableShape = ~0ull;
  template <GuestPolicy policy>
  static uint64_t ShapeElsewhere(uint64_t length_and_address, uint64_t base) noexcept;

  uint8_t* base_;
  GuestAddress address_;
  uint32_t length_ = 0;  // 0 when not readable
  uint32_t split_ = 0;   // the first offset at or above 0xE0000000; 0 when not readable
  bool readable_ = false;
};
