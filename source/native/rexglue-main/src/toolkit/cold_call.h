#pragma once

#include <cstdint>

namespace qz7 {

// A call from a path that is almost never taken, keeping every register but rax and the
// flags: `function` gets one or two integer arguments the way the calling convention
// passes them (rcx, rdx) and returns an integer; qz7_cold_call's trampoline saves the
// rest. A call the compiler sees makes a function save registers on every path, its fast
// one too; this asm does not, and a value passed in its own register (a hook's base in
// rdx) can stay there. `function` must not throw, nor read or write memory of its caller's
// (guest memory and the thread block are fine).
using ColdFunction = uint64_t (*)(uint64_t first, uint64_t second) noexcept;
[[gnu::always_inline]] inline uint64_t ColdCall(ColdFunction function, uint64_t first) {
  uint64_t result;
  asm volatile("call qz7_cold_call" : "=a"(result) : "0"(reinterpret_cast<uint64_t>(function)), "c"(first) : "cc");
  return result;
}
[[gnu::always_inline]] inline uint64_t ColdCall(ColdFunction function, uint64_t first, uint64_t second) {
  uint64_t result;
  asm volatile("call qz7_cold_call"
               : "=a"(result)
               : "0"(reinterpret_cast<uint64_t>(function)), "c"(first), "d"(second)
               : "cc");
  return result;
}

}  // namespace qz7
