/*
 * Reserves one host range for the whole 32-bit guest address space and reaches guest memory by
 * adding an offset to its base. The range is split into heaps, which commit pages on demand and
 * report what access a span allows. Memory also hands out zeroed blocks from a system heap whose
 * next address only moves up, so a block stays taken until the whole reservation is released.
 */
#include "rex/memory.h"

#include <windows.h>

#include <cstring>

namespace rex::memory {
namespace {

// 4 GiB plus 64 KiB. Addresses from 0xE0000000 up are shifted by 0x1000, so guest 0xFFFFFFFF lands
// at offset 0x100000FFF, beyond the first 4 GiB.
constexpr uint64_t kReservationBytes = 0x100000000ull + 0x10000ull;
constexpr uint32_t kSystemHeapBegin = 0x7F000000;
constexpr uint32_t kSystemHeapEnd = 0x80000000;

struct HeapLayout {
  uint32_t base;
  uint32_t size;
  uint32_t page_size;
  uint32_t host_address_offset;
};

// The entries cover the address space in order and without gaps, so LookupHeap finds a heap for
// every address. The last entry's offset must match the shift in TranslateVirtual.
constexpr HeapLayout kHeaps[] = {
    {0x00000000, 0x40000000, 0x1000, 0},      {0x40000000, 0x40000000, 0x10000, 0},
    {0x80000000, 0x10000000, 0x10000, 0},     {0x90000000, 0x10000000, 0x1000, 0},
    {0xA0000000, 0x20000000, 0x10000, 0},     {0xC0000000, 0x20000000, 0x1000000, 0},
    {0xE0000000, 0x20000000, 0x1000, 0x1000},
};

uint32_t AccessOf(DWORD protect) {
  // A guard page counts as inaccessible, because the first touch raises an exception whatever its
  // other protection bits say.
  if ((protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0) return 0;
  constexpr DWORD kWritable = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return kAccessRead | ((protect & kWritable) != 0 ? kAccessWrite : 0);
}

}  // namespace

BaseHeap::BaseHeap(uint8_t* membase, uint32_t base, uint32_t size, uint32_t page_size, uint32_t host_address_offset)
    : membase_(membase), base_(base), size_(size), page_size_(page_size), host_address_offset_(host_address_offset) {}

uint32_t BaseHeap::QueryRangeAccess(uint32_t first, uint32_t last) const {
  if (last < first || !Contains(first) || !Contains(last)) return 0;
  const uint8_t* cursor = TranslateRelative(first);
  const uint8_t* end = TranslateRelative(last) + 1;
  // Both ends are inclusive. The result keeps only what every page grants: a span over a
  // read-write and a read-only page gives read alone, and an uncommitted page gives 0.
  uint32_t access = kAccessRead | kAccessWrite;
  while (cursor < end) {
    MEMORY_BASIC_INFORMATION info{};
    if (VirtualQuery(cursor, &info, sizeof(info)) == 0 || info.State != MEM_COMMIT) return 0;
    access &= AccessOf(info.Protect);
    if (access == 0) return 0;
    // RegionSize counts from BaseAddress, not from the cursor, so this steps to the start of the
    // next region.
    cursor = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize;
  }
  return access;
}

bool BaseHeap::Commit(uint32_t address, uint32_t size) {
  if (size == 0 || !Contains(address) || !Contains(address + size - 1)) return false;
  // Committing pages that are already committed succeeds and keeps their contents, so neighbouring
  // blocks may share a page.
  return VirtualAlloc(TranslateRelative(address), size, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

std::unique_ptr<Memory> Memory::Create() {
  void* reservation = VirtualAlloc(nullptr, kReservationBytes, MEM_RESERVE, PAGE_NOACCESS);
  if (reservation == nullptr) return nullptr;
  return std::unique_ptr<Memory>(new Memory(static_cast<uint8_t*>(reservation)));
}

Memory::Memory(uint8_t* membase) : membase_(membase), system_heap_next_(kSystemHeapBegin) {
  for (const HeapLayout& heap : kHeaps) {
    heaps_.emplace_back(membase_, heap.base, heap.size, heap.page_size, heap.host_address_offset);
  }
}

Memory::~Memory() { VirtualFree(membase_, 0, MEM_RELEASE); }

BaseHeap* Memory::LookupHeap(uint32_t address) {
  for (BaseHeap& heap : heaps_) {
    if (heap.Contains(address)) return &heap;
  }
  return nullptr;
}

uint8_t* Memory::TranslateVirtual(uint32_t address) const {
  return membase_ + address + (address >= 0xE0000000u ? 0x1000u : 0u);
}

uint32_t Memory::SystemHeapAlloc(uint32_t size, uint32_t alignment, uint32_t flags) {
  // The rounding mask below works only for powers of two, so any other alignment becomes 0x20. An
  // empty request then takes one alignment unit.
  if (alignment == 0 || (alignment & (alignment - 1)) != 0) alignment = 0x20;
  if (size == 0) size = alignment;
  std::lock_guard lock(system_heap_mutex_);
  if (refuse_system_heap_) return 0;
  // Rounds up: from 0x7F000081 with alignment 0x10 the block starts at 0x7F000090. The sum is
  // 64-bit, so a huge size fails the limit test instead of wrapping past it.
  const uint64_t address = (uint64_t{system_heap_next_} + alignment - 1) & ~uint64_t{alignment - 1};
  if (address + size > kSystemHeapEnd) return 0;
  const uint32_t guest = static_cast<uint32_t>(address);
  if (!LookupHeap(guest)->Commit(guest, size)) return 0;
  std::memset(TranslateVirtual(guest), 0, size);
  // Moved only after the commit succeeded, so a refused or failed request uses up no address
  // space.
  system_heap_next_ = guest + size;
  return guest;
}

void Memory::RefuseSystemHeapAllocations(bool refuse) {
  std::lock_guard lock(system_heap_mutex_);
  refuse_system_heap_ = refuse;
}

}  // namespace rex::memory
