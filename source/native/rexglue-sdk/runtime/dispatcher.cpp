/*
 * Maps guest addresses to host functions across the registered modules and tracks each thread's
 * current ThreadState. Registering and unregistering take the mutex exclusively, while lookups
 * share it. Translated code's indirect calls can be resolved through ResolveIndirectFunction,
 * which goes to the dispatcher of the shared kernel state.
 */
#include <algorithm>

#include "rex/kernel.h"
#include "thread_pointer.h"
#include "util.h"

namespace rex::runtime {
namespace {

// Only a row with both fields zero ends the table; a null table counts as empty.
size_t CountEntries(const GuestFunctionEntry* table) {
  size_t count = 0;
  if (table == nullptr) return 0;
  while (table[count].guest != 0 || table[count].host != nullptr) ++count;
  return count;
}

// Tables are sorted by guest address.
GuestFunction FindInTable(const GuestFunctionEntry* table, size_t count, GuestAddress address) {
  const GuestFunctionEntry* end = table + count;
  const GuestFunctionEntry* found = std::lower_bound(
      table, end, address, [](const GuestFunctionEntry& entry, GuestAddress key) { return entry.guest < key; });
  // lower_bound gives the first row not below the address: with rows 0x100 and 0x200, 0x180 lands
  // on 0x200, and the comparison turns that into null.
  return found != end && found->guest == address ? found->host : nullptr;
}

const util::ThreadPointer<ThreadState> current_thread_state;

}  // namespace

void FunctionDispatcher::RegisterModule(std::string_view name, const PPCImageInfo& image) {
  std::unique_lock lock(mutex_);
  // The row count is fixed here, but the rows stay in the module's own table, which must outlive
  // the registration.
  modules_.push_back(Module{std::string(name), image, CountEntries(image.functions)});
}

std::optional<GuestRange> FunctionDispatcher::UnregisterModule(std::string_view name) {
  std::unique_lock lock(mutex_);
  const auto found = std::find_if(modules_.begin(), modules_.end(),
                                  [&](const Module& module) { return util::EqualsIgnoringCase(module.name, name); });
  if (found == modules_.end()) return std::nullopt;
  // Taken before the erase, which invalidates the iterator.
  const GuestRange range{found->image.image_base, found->image.image_base + found->image.image_size};
  modules_.erase(found);
  return range;
}

GuestFunction FunctionDispatcher::Find(GuestAddress address) const {
  std::shared_lock lock(mutex_);
  for (const Module& module : modules_) {
    // With overlapping tables, the first module in the list that has a function at the address
    // wins.
    if (GuestFunction function = FindInTable(module.image.functions, module.count, address)) return function;
  }
  return nullptr;
}

bool FunctionDispatcher::IsRegistered(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return std::any_of(modules_.begin(), modules_.end(),
                     [&](const Module& module) { return util::EqualsIgnoringCase(module.name, name); });
}

ThreadState::ThreadState(uint32_t thread_id, PPCContext* context, uint8_t* membase)
    : thread_id_(thread_id), context_(context), membase_(membase), previous_(current_thread_state.Get()) {
  // The initializer list has already saved the former state, so states nest; they must end in
  // reverse order on the same thread for the destructor to restore the right one.
  current_thread_state.Set(this);
}

ThreadState::~ThreadState() { current_thread_state.Set(previous_); }

ThreadState* ThreadState::Get() { return current_thread_state.Get(); }

GuestFunction ResolveIndirectFunction(GuestAddress address) {
  system::KernelState* kernel = system::kernel_state();
  return kernel != nullptr ? kernel->function_dispatcher()->Find(address) : nullptr;
}

}  // namespace rex::runtime
