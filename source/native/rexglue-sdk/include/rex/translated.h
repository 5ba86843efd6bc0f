#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "rex/ppc_context.h"

// Support of the translated-module stand-ins that generate_translated_module.py writes
// from an address list. Each translation __imp__sub_XXXXXXXX is a TranslatedDouble:
// it runs its standing behaviour (the stand-in's game code named in the list, or
// nothing) until a test programs what it does and records its calls.

namespace rex::translated {

class TranslatedDouble {
 public:
  using Behaviour = std::function<void(PPCContext& ctx, uint8_t* base)>;

  constexpr TranslatedDouble(GuestAddress address, GuestFunction standing) : address_(address), standing_(standing) {}
  TranslatedDouble(const TranslatedDouble&) = delete;
  TranslatedDouble& operator=(const TranslatedDouble&) = delete;

  GuestAddress address() const { return address_; }
  void Run(PPCContext& ctx, uint8_t* base);

  // What a programmed call keeps: its registers, or only its count (for a test that
  // makes calls without bound until another thread has done its part).
  enum class Recording { kRegisters, kCountOnly };
  // From now on every call records what `recording` says and runs `behaviour` (an empty
  // one: the standing behaviour).
  void Program(Behaviour behaviour = {}, Recording recording = Recording::kRegisters);
  // Back to the standing behaviour without recording; recorded calls and the call
  // count are forgotten.
  void Reset();
  uint64_t call_count() const { return call_count_.load(std::memory_order_relaxed); }
  std::vector<PPCContext> calls() const;

 private:
  struct Programming {
    mutable std::mutex mutex;
    Behaviour behaviour;
    Recording recording = Recording::kRegisters;
    std::vector<PPCContext> calls;
  };
  Programming& programming();

  GuestAddress address_;
  GuestFunction standing_;
  std::atomic<uint64_t> call_count_{0};
  std::atomic<bool> programmed_{false};
  std::atomic<Programming*> programming_{nullptr};  // made by the first Program, kept
};

// Defined by the one translated module linked into a binary.
// The module's function table without its end row, sorted by guest address.
std::span<GuestFunctionEntry> FunctionTable();
// The double behind __imp__sub_<address>, or null.
TranslatedDouble* FindDouble(GuestAddress address);
// Puts `hook` in place of the translation at `address` in the table.
void ReplaceFunction(GuestAddress address, GuestFunction hook);

}  // namespace rex::translated
