// What the owner and decal trace's files share: its switch, the reads of guest words
// committed now, a block's textures and the host call stack.

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/hook_toolkit.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"
#include "toolkit/thread_sampler.h"

namespace {

// Takes a 64-bit address so that a sum such as block + 5 past the top of guest memory is refused
// instead of wrapping to a low address.
std::optional<uint32_t> CommittedByte(uint8_t* base, uint64_t address) {
  if (address > 0xFFFFFFFFull) return std::nullopt;
  return qz7::ReadGuestByte(base, static_cast<uint32_t>(address));
}

uintptr_t OwnModuleBase() {
  static const auto own = reinterpret_cast<uintptr_t>(OwnModule());
  return own;
}

}  // namespace

extern const bool texture_owner_trace = qz7::EnvPresent(L"QZ7_TEXTURE_OWNER_TRACE");

// Each word brings its own leading space, so the text can follow a label directly. Words read
// before a failure are kept.
std::string DumpReadableWords(uint8_t* base, uint32_t address, uint32_t count) {
  if (address == 0) return " null";
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> word = ReadGuestWord(base, uint64_t{address} + 4ull * i);
    if (!word) return text + " unreadable";
    text += fmt::format(" +{:X}={:08X}", 4 * i, *word);
  }
  return text;
}

std::optional<uint32_t> CommittedHalf(uint8_t* base, uint64_t address) {
  uint8_t bytes[2];
  // FFFFFFFE is the last address at which both bytes fit.
  if (address > 0xFFFFFFFEull || !qz7::CopyGuestBytes(base, static_cast<uint32_t>(address), bytes, sizeof(bytes))) {
    return std::nullopt;
  }
  return qz7::LoadBE16(bytes);
}

// The textures of a block's entries (see the block layout in the header).
std::vector<uint32_t> BlockTextures(uint8_t* base, uint32_t block) {
  std::vector<uint32_t> textures;
  const std::optional<uint32_t> size = CommittedHalf(base, uint64_t{block} + 2);
  const std::optional<uint32_t> offset_units = CommittedByte(base, uint64_t{block} + 4);
  const std::optional<uint32_t> count = CommittedByte(base, uint64_t{block} + 5);
  if (!size || !offset_units || !count || *count > 32) return textures;
  // With 2 at +4 and a count of 3 the offset is 16, the size must be at least 16 + 24 + 16 = 56,
  // and entry 1's half-word is at +44.
  const uint32_t offset = 8 * *offset_units;
  if (*size < offset + 8 * *count + 16) return textures;
  for (uint32_t i = 0; i < *count; ++i) {
    const std::optional<uint32_t> v = CommittedHalf(base, uint64_t{block} + offset + 20 + 8 * i);
    // Requires the word at +16 + v to end within the block. A bad entry is skipped, not the rest,
    // so positions in the result need not match entry numbers.
    if (!v || *size < *v + 20) continue;
    if (const std::optional<uint32_t> texture = ReadGuestWord(base, uint64_t{block} + 16 + *v)) {
      textures.push_back(*texture);
    }
  }
  return textures;
}

// The host call stack: module "main" (this module) or "other" and the offset per frame.
void LogHostStack(const char* kind, uint32_t texture, uint32_t frames) {
  void* stack[20] = {};
  // Skips this function's own frame; the minimum keeps the capture within the 20-element array.
  const USHORT captured = RtlCaptureStackBackTrace(1, std::min<uint32_t>(frames, 20), stack, nullptr);
  for (USHORT frame = 0; frame < captured && stack[frame] != nullptr; ++frame) {
    MEMORY_BASIC_INFORMATION info{};
    // For code in a loaded module the allocation base is the module's base. If the query fails the
    // image is 0 and the offset is the low half of the address itself.
    const uintptr_t image =
        VirtualQuery(stack[frame], &info, sizeof(info)) != 0 ? reinterpret_cast<uintptr_t>(info.AllocationBase) : 0;
    const uintptr_t address = reinterpret_cast<uintptr_t>(stack[frame]);
    QZ7_LOG_INFO("{} object={:08X} frame={} module={} image={:016X} rva={:08X}", kind, texture, frame,
                 image == OwnModuleBase() ? "main" : "other", image, static_cast<uint32_t>(address - image));
  }
}
