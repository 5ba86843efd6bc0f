#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Guest-memory access shared by the whole hook layer: a cached readability test, guest
// string and object-name readers, game arrays built in the guest heap, the search of
// guest memory for an asset by name, and diagnostic dumps of game objects.

// The whole host range lies in one committed region that is neither no-access nor
// guarded. Answers from a per-thread cache of the last 16 regions (49 ms) when it can.
bool IsReadableRange(const void* host, uint64_t length);
// The guest range lies in [0x10000, 2^32) and IsReadableRange holds for its host bytes
// (for each side of 0xE0000000, where the mapping jumps).
bool IsGuestRangeReadable(uint8_t* base, GuestAddress address, uint64_t length);

// The printable C string (4 to 96 bytes of 32..126) at the address, or empty.
std::string ReadGuestString(uint8_t* base, GuestAddress address);
// ReadGuestString of the name pointer at object + 8, or empty.
std::string ReadObjectName(uint8_t* base, GuestAddress object);
// A new game array (count word before the first element) in the guest system heap:
// the address of its first element, or 0 when the heap refuses. Never freed.
GuestAddress BuildGuestArray(uint8_t* base, const std::vector<uint32_t>& values);
// The objects whose name pointer points at a copy of `name` in guest memory, in the
// order their strings were found (at most 8 strings are looked at).
std::vector<GuestAddress> FindAssetsByName(uint8_t* base, std::string_view name);

// One log line with the object's words and the names they point to.
void DumpObject(uint8_t* base, std::string_view label, GuestAddress address, uint32_t words);
// DumpObject of the object and, `depth` levels down, of the objects in the game arrays
// its words point to; `visited` is shared by the calls of one dump (at most 400).
void DumpTree(uint8_t* base, std::string_view label, GuestAddress address, int depth, std::set<GuestAddress>& visited);
