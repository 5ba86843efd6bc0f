/*
 * Overwrites the start of msvcrt.dll's abort in this process with an absolute jump to the caller's
 * function. Lookup and length check come first, so failures leave the code untouched.
 */
#include "crt_abort_entry.h"

#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

// mov rax, <entry>; jmp rax
constexpr uint8_t kJumpHead[] = {0x48, 0xB8};
constexpr uint8_t kJumpTail[] = {0xFF, 0xE0};
// 2 + 8 + 2 = 12 bytes.
constexpr size_t kJumpBytes = sizeof(kJumpHead) + sizeof(uint64_t) + sizeof(kJumpTail);

// The bytes of the function at `code` per its unwind entry; 0 when it has none.
DWORD64 FunctionLength(const uint8_t* code) {
  DWORD64 image = 0;
  const RUNTIME_FUNCTION* function = RtlLookupFunctionEntry(reinterpret_cast<DWORD64>(code), &image, nullptr);
  // Unwind addresses are relative to the image; an entry that begins elsewhere does not describe a
  // function starting at `code`.
  if (function == nullptr || image + function->BeginAddress != reinterpret_cast<DWORD64>(code)) return 0;
  return function->EndAddress - function->BeginAddress;
}

}  // namespace

bool RedirectRunTimeAbort(void (*entry)()) {
  const HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
  auto* code = crt != nullptr ? reinterpret_cast<uint8_t*>(GetProcAddress(crt, "abort")) : nullptr;
  if (code == nullptr || FunctionLength(code) < kJumpBytes) return false;
  uint8_t jump[kJumpBytes];
  const uint64_t target = reinterpret_cast<uintptr_t>(entry);
  std::memcpy(jump, kJumpHead, sizeof(kJumpHead));
  std::memcpy(jump + sizeof(kJumpHead), &target, sizeof(target));
  std::memcpy(jump + sizeof(kJumpHead) + sizeof(target), kJumpTail, sizeof(kJumpTail));
  DWORD protection = 0;
  if (!VirtualProtect(code, kJumpBytes, PAGE_EXECUTE_READWRITE, &protection)) return false;
  std::memcpy(code, jump, kJumpBytes);
  // Puts the old page protection back; the call requires a valid pointer for the previous value.
  VirtualProtect(code, kJumpBytes, protection, &protection);
  FlushInstructionCache(GetCurrentProcess(), code, kJumpBytes);
  return true;
}
