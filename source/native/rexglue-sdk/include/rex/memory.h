#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "rex/export.h"

// Guest memory: one reservation of 4 GiB + 64 KiB (anywhere in the host's address
// space) split into heaps. A guest address maps to base + address + the host offset of
// its heap (0x1000 for the heap at 0xE0000000). Page state is the host's own: a page
// is committed and protected with VirtualAlloc/VirtualProtect on its host address.

namespace rex::memory {

// Access bits of QueryRangeAccess.
inline constexpr uint32_t kAccessRead = 1;
inline constexpr uint32_t kAccessWrite = 2;

class REX_API BaseHeap {
 public:
  BaseHeap(uint8_t* membase, uint32_t base, uint32_t size, uint32_t page_size, uint32_t host_address_offset);

  uint32_t base() const { return base_; }
  uint32_t size() const { return size_; }
  uint32_t page_size() const { return page_size_; }
  uint32_t host_address_offset() const { return host_address_offset_; }
  bool Contains(uint32_t address) const { return address - base_ < size_; }
  uint8_t* TranslateRelative(uint32_t address) const { return membase_ + address + host_address_offset_; }

  // Access bits common to every byte of [first, last]; 0 when any byte is not
  // committed, no-access or guarded, or lies outside this heap.
  uint32_t QueryRangeAccess(uint32_t first, uint32_t last) const;
  // Commits the pages of [address, address + size) read-write; false outside the heap.
  bool Commit(uint32_t address, uint32_t size);

 private:
  uint8_t* membase_;
  uint32_t base_;
  uint32_t size_;
  uint32_t page_size_;
  uint32_t host_address_offset_;
};

class REX_API Memory {
 public:
  // Null when the reservation fails.
  static std::unique_ptr<Memory> Create();
  ~Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // The host address of guest address 0 (the guest memory base of translated code).
  uint8_t* virtual_membase() const { return membase_; }
  // Physical memory is the host range of the heap at 0xA0000000.
  uint8_t* physical_membase() const { return membase_ + 0xA0000000u; }

  BaseHeap* LookupHeap(uint32_t address);
  uint8_t* TranslateVirtual(uint32_t address) const;

  // A zeroed block in the guest system heap, or 0 when the heap refuses. The flags
  // are accepted and not distinguished.
  uint32_t SystemHeapAlloc(uint32_t size, uint32_t alignment = 0x20, uint32_t flags = 0);
  // Test control: while set, SystemHeapAlloc refuses every request.
  void RefuseSystemHeapAllocations(bool refuse);

 private:
  explicit Memory(uint8_t* membase);

  uint8_t* membase_;
  std::vector<BaseHeap> heaps_;
  std::mutex system_heap_mutex_;
  uint32_t system_heap_next_;
  bool refuse_system_heap_ = false;
};

}  // namespace rex::memory
