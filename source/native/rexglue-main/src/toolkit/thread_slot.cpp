/*
 * Slow path behind ThreadWord::Place, turning a late slot's index into its address.
 */
#include "toolkit/thread_slot.h"

namespace qz7 {

uint64_t PlaceBeyondTheBlock(uint64_t index, uint64_t) noexcept {
  constexpr uint64_t kTebSlots = sizeof(TEB::TlsSlots) / sizeof(PVOID);
  TEB* block = ThreadBlock();
  // Storing null loses nothing, since a slot without the array already reads as null.
  if (block->TlsExpansionSlots == nullptr && !TlsSetValue(static_cast<DWORD>(index), nullptr)) return 0;
  auto* expansion = static_cast<void**>(block->TlsExpansionSlots);
  return expansion != nullptr ? reinterpret_cast<uint64_t>(&expansion[index - kTebSlots]) : 0;
}

}  // namespace qz7
