// The texture build of the target texture: its owner, its inputs and the host call stack.

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"

namespace {

// Bounds both the set's growth and the number of builds logged.
constexpr size_t kMaxBuildPairs = 32;

// The (owner, block) pairs logged, under TextureTraceMutex().
std::set<std::pair<uint32_t, uint32_t>>& Builds() {
  static std::set<std::pair<uint32_t, uint32_t>> builds;
  return builds;
}

// True only the first time a pair is seen. Once 32 pairs are stored it returns false for new ones
// as well.
bool NewBuildPair(uint32_t owner, uint32_t block) {
  // Released on return, so the caller logs without holding the trace mutex.
  std::lock_guard lock(TextureTraceMutex());
  std::set<std::pair<uint32_t, uint32_t>>& builds = Builds();
  return builds.size() < kMaxBuildPairs && builds.insert({owner, block}).second;
}

// Takes the array from r7 and its count from r8, or from the source object in r5 when r7 is 0.
void LogBuildInputs(uint8_t* base, uint32_t texture, const PPCContext& entry) {
  const uint32_t override_array = entry.r7.u32;
  const uint32_t override_count = entry.r8.u32;
  uint32_t array = override_array;
  uint32_t count = override_count;
  // An override array is not tested here; the entry reads in the loop check it.
  bool readable = true;
  if (override_array == 0) {
    // The source's game array: its element count is the word before its first element.
    const std::optional<uint32_t> source_array = ReadGuestWord(base, uint64_t{entry.r5.u32} + 20);
    array = source_array.value_or(0);
    // The test keeps array - 4 from wrapping below address 0. A null array therefore leaves the
    // count at 0 and is logged as not readable.
    const std::optional<uint32_t> source_count = array > 3 ? ReadGuestWord(base, array - 4) : std::nullopt;
    count = source_count.value_or(0);
    readable = source_array && source_count;
  }
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_BUILD_ARRAY object={:08X} override_array={:08X} override_count={} array={:08X} count={} "
      "readable={}",
      texture, override_array, override_count, array, count, readable);
  if (!readable) return;
  // Logs at most 8 entries, while the count field shows the full number. Entries are 8 bytes: for
  // i = 2 the name is at array + 16 and the reference at array + 20.
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 8); ++i) {
    const std::optional<uint32_t> name = ReadGuestWord(base, uint64_t{array} + 8 * i);
    const std::optional<uint32_t> reference = ReadGuestWord(base, uint64_t{array} + 8 * i + 4);
    if (!name || !reference) return;
    QZ7_LOG_INFO(
        "QZ7_TEXTURE_BUILD_INPUT object={:08X} index={} count={} name={:08X} reference={:08X} name_words:{} "
        "reference_words:{}",
        texture, i, count, *name, *reference, DumpReadableWords(base, *name, 16), DumpReadableWords(base, *reference, 16));
  }
}

// Runs after the build, so the owner's block is read as the build left it, while the registers are
// those from entry.
void TraceTextureBuild(uint8_t* base, const PPCContext& entry, uint32_t caller) {
  const uint32_t owner = entry.r3.u32;
  const std::optional<uint32_t> block = ReadGuestWord(base, uint64_t{owner} + 4);
  // A halfword that cannot be read counts as 0 and so fails the minimum of 24.
  if (!block || CommittedHalf(base, uint64_t{*block} + 2).value_or(0) < 24) return;
  for (const uint32_t texture : BlockTextures(base, *block)) {
    if (!IsTargetTexture(base, texture)) continue;
    // A pair already logged, or a full set, ends the trace here; the block's remaining textures
    // are not tried.
    if (!NewBuildPair(owner, *block)) return;
    QZ7_LOG_INFO(
        "QZ7_TEXTURE_BUILD object={:08X} owner={:08X} block={:08X} container={:08X} source={:08X} caller={:08X} "
        "owner_words:{} source_words:{} container_words:{}",
        texture, owner, *block, entry.r4.u32, entry.r5.u32, caller, DumpReadableWords(base, owner, 8),
        DumpReadableWords(base, entry.r5.u32, 8), DumpReadableWords(base, entry.r4.u32, 12));
    BuildStack(texture);
    LogBuildInputs(base, texture, entry);
    return;
  }
}

[[gnu::noinline]] void TraceTextureBuildCall(PPCContext& ctx, uint8_t* base) {
  // The whole context is copied because the call may overwrite r3 to r8, which the trace reads
  // afterwards.
  const PPCContext entry = ctx;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82EA8058(ctx, base);
  qz7::GuardHookWork("sub_82EA8058", [&] { TraceTextureBuild(base, entry, caller); });
}

}  // namespace

void BuildStack(uint32_t texture) { LogHostStack("QZ7_TEXTURE_BUILD_STACK", texture, 16); }

// Texture build: the target texture among the owner's block entries.
QZ7_HOOK(82EA8058);
void sub_82EA8058(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceTextureBuildCall(ctx, base);
  __imp__sub_82EA8058(ctx, base);
}
