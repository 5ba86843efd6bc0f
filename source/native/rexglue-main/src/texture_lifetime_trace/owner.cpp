#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "stability_guard/stability_guard.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"
#include "toolkit/thread_sampler.h"
#include "toolkit/thread_slot.h"

namespace {

constexpr uint32_t kDecalInstanceTable = 0x82A2CFD8;
constexpr uint32_t kBundleTable = 0x840EB630;
constexpr uint32_t kBundles = 205;
constexpr size_t kMaxDecals = 32;
constexpr size_t kMaxParameterPairs = 64;
constexpr size_t kMaxBuildPairs = 32;
constexpr uint32_t kMaxManagerTableBytes = 98315;
constexpr uint32_t kMaxRemoveWords = 8192;
constexpr uint32_t kRemoveFromQueue = 0x82E840D8;
constexpr uint32_t kRemoveFromQueueTail = 0x82E8406C;
constexpr uint32_t kMaxCompartmentOffset = 2459;
constexpr char kResolvedName[] = "graffiti_generic_30_d";

struct RegisteredDecal {
  uint32_t decal;
  uint32_t instance;
  uint32_t block;
  uint32_t texture;
};

// Under TextureTraceMutex().
struct OwnerTables {
  bool owner_released = false;
  bool snapshot_taken = false;
  std::unordered_map<uint32_t, RegisteredDecal> decals;
  std::set<uint32_t> instances;
  std::set<uint32_t> watched;
  std::map<uint32_t, DecalCounters> counters;
  std::set<std::pair<uint32_t, bool>> parameters;
  std::set<std::pair<uint32_t, uint32_t>> builds;
};

// The line budgets of the trace; the cache and lookup lines have one before and one after
// the owner release.
qz7::LogBudget owner_lines(16);
qz7::LogBudget cache_lines[2] = {qz7::LogBudget(16), qz7::LogBudget(16)};
qz7::LogBudget lookup_lines[2] = {qz7::LogBudget(16), qz7::LogBudget(16)};
qz7::LogBudget free_lines(64);
qz7::LogBudget acquire_lines(32);
qz7::LogBudget remove_lines(8);
qz7::LogBudget resolve_lines(32);

OwnerTables& Tables() {
  static OwnerTables tables;
  return tables;
}

// Set once the first decal is registered: until then the hot hooks skip the mutex.
std::atomic<bool> any_registered{false};

struct BundleScope {
  uint32_t bundle = 0;
  uint32_t return_address = 0;
};
qz7::ThreadSlot<BundleScope> bundle_scope;  // the bundle step running on this thread

const char* const kCounterNames[] = {"add-enter",     "add-return",       "release-enter",
                                     "release-return", "destructor-enter", "destructor-return"};

uint32_t WordOr(uint8_t* base, uint64_t address, uint32_t fallback) {
  return ReadCommittedWord(base, address).value_or(fallback);
}

std::optional<uint32_t> CommittedHalf(uint8_t* base, uint64_t address) {
  if (address > 0xFFFFFFFEull || !IsGuestRangeReadableNow(base, static_cast<uint32_t>(address), 2)) {
    return std::nullopt;
  }
  const auto at = static_cast<uint32_t>(address);
  return static_cast<uint32_t>(GuestByteAt(base, at) << 8 | GuestByteAt(base, at + 1));
}

std::optional<uint32_t> CommittedByte(uint8_t* base, uint64_t address) {
  if (address > 0xFFFFFFFFull || !IsGuestRangeReadableNow(base, static_cast<uint32_t>(address), 1)) {
    return std::nullopt;
  }
  return GuestByteAt(base, static_cast<uint32_t>(address));
}

// The textures of a block's entries (see the block layout in the header).
std::vector<uint32_t> BlockTextures(uint8_t* base, uint32_t block) {
  std::vector<uint32_t> textures;
  const std::optional<uint32_t> size = CommittedHalf(base, uint64_t{block} + 2);
  const std::optional<uint32_t> offset_units = CommittedByte(base, uint64_t{block} + 4);
  const std::optional<uint32_t> count = CommittedByte(base, uint64_t{block} + 5);
  if (!size || !offset_units || !count || *count > 32) return textures;
  const uint32_t offset = 8 * *offset_units;
  if (*size < offset + 8 * *count + 16) return textures;
  for (uint32_t i = 0; i < *count; ++i) {
    const std::optional<uint32_t> v = CommittedHalf(base, uint64_t{block} + offset + 20 + 8 * i);
    if (!v || *size < *v + 20) continue;
    if (const std::optional<uint32_t> texture = ReadCommittedWord(base, uint64_t{block} + 16 + *v)) {
      textures.push_back(*texture);
    }
  }
  return textures;
}

uintptr_t OwnModuleBase() {
  static const auto own = reinterpret_cast<uintptr_t>(OwnModule());
  return own;
}

// The host call stack: module "main" (this module) or "other" and the offset per frame.
void LogHostStack(const char* kind, uint32_t texture, uint32_t frames) {
  void* stack[20] = {};
  const USHORT captured = RtlCaptureStackBackTrace(1, std::min<uint32_t>(frames, 20), stack, nullptr);
  for (USHORT frame = 0; frame < captured && stack[frame] != nullptr; ++frame) {
    MEMORY_BASIC_INFORMATION info{};
    const uintptr_t image =
        VirtualQuery(stack[frame], &info, sizeof(info)) != 0 ? reinterpret_cast<uintptr_t>(info.AllocationBase) : 0;
    const uintptr_t address = reinterpret_cast<uintptr_t>(stack[frame]);
    QZ7_LOG_INFO("{} object={:08X} frame={} module={} image={:016X} rva={:08X}", kind, texture, frame,
                 image == OwnModuleBase() ? "main" : "other", image, static_cast<uint32_t>(address - image));
  }
}

bool ContainsWatched(uint32_t address) {
  if (!any_registered.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(TextureTraceMutex());
  return Tables().watched.contains(address);
}

bool IsRegisteredInstance(uint32_t address) {
  std::lock_guard lock(TextureTraceMutex());
  return Tables().instances.contains(address);
}

bool OwnerReleased() {
  std::lock_guard lock(TextureTraceMutex());
  return Tables().owner_released;
}

// A line of the budget of the phase the trace is in.
bool TakePhaseLine(qz7::LogBudget (&budgets)[2]) { return budgets[OwnerReleased() ? 1 : 0].Take(); }

uint32_t WatchedTexture() {
  std::lock_guard lock(TextureTraceMutex());
  return WatchedTextureLocked();
}

std::string ReadableText(uint8_t* base, uint32_t address, uint32_t max_bytes) {
  return ReadProtectedString(base, address, max_bytes).value_or("unreadable");
}

// The last path part equals the resolved name, in any case.
bool IsResolvedName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  return std::equal(last.begin(), last.end(), std::begin(kResolvedName), std::end(kResolvedName) - 1,
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

[[gnu::noinline]] void TraceOwnerRelease(PPCContext& ctx, uint8_t* base) {
  const uint32_t node = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  std::optional<uint32_t> texture;
  uint32_t slot = 0;
  qz7::GuardHookWork("sub_82DC27B0", [&] {
    const uint32_t watched = WatchedTexture();
    if (watched == 0) return;
    const std::optional<uint32_t> slot_word = ReadCommittedWord(base, uint64_t{node} + 16);
    const std::optional<uint32_t> object = slot_word ? ReadCommittedWord(base, *slot_word) : std::nullopt;
    if (!object || *object != watched) return;
    if (!owner_lines.Take()) return;
    slot = *slot_word;
    texture = object;
    const BundleScope bundle = bundle_scope.Get();
    QZ7_LOG_INFO(
        "QZ7_TEXTURE_OWNER_BEGIN object={:08X} node={:08X} slot={:08X} callback_lr={:08X} bundle={:08X} "
        "bundle_lr={:08X} node_words:{} bundle_words:{}",
        *texture, node, slot, caller, bundle.bundle, bundle.return_address, DumpReadableWords(base, node, 12),
        DumpReadableWords(base, bundle.bundle, 72));
    LogHostStack("QZ7_TEXTURE_OWNER_STACK", *texture, 20);
  });
  __imp__sub_82DC27B0(ctx, base);
  if (!texture) return;
  qz7::GuardHookWork("sub_82DC27B0", [&] {
    const uint32_t slot_after = WordOr(base, slot, 0xFFFFFFFF);
    const std::optional<uint32_t> refs_after = ReadCommittedWord(base, uint64_t{*texture} + 4);
    {
      std::lock_guard lock(TextureTraceMutex());
      Tables().owner_released = true;
      Tables().snapshot_taken = false;
    }
    QZ7_LOG_INFO(
        "QZ7_TEXTURE_OWNER_END object={:08X} slot={:08X} slot_after={:08X} refs_after={} original_return={}",
        *texture, slot, slot_after, refs_after ? static_cast<int64_t>(*refs_after) : -1, ctx.r3.s32);
    DecalSnapshot(base, "bundle-release");
  });
}

uint32_t KeyOf(uint8_t* base, uint32_t object) {
  const std::optional<uint32_t> flags = ReadCommittedWord(base, uint64_t{object} + 4);
  return flags && (*flags & 0x01000000) != 0 ? object - 16 : 0;
}

void LogDecalCache(uint8_t* base, uint32_t renderer, uint32_t descriptor, uint32_t instance, uint32_t caller) {
  if (!IsRegisteredInstance(instance) || !TakePhaseLine(cache_lines)) return;
  const uint32_t parent = WordOr(base, uint64_t{instance} + 8, 0);
  const uint32_t requested = KeyOf(base, descriptor);
  const uint32_t retained = parent != 0 ? KeyOf(base, parent) : 0;
  QZ7_LOG_INFO(
      "QZ7_DECAL_CACHE instance={:08X} renderer={:08X} descriptor={:08X} parent={:08X} requested_key={:08X} "
      "retained_key={:08X} after_owner_release={} caller={:08X} requested_guid:{} retained_guid:{} "
      "requested_words:{} parent_words:{}",
      instance, renderer, descriptor, parent, requested, retained, OwnerReleased(), caller,
      DumpReadableWords(base, requested, 4), DumpReadableWords(base, retained, 4), DumpReadableWords(base, descriptor, 24),
      DumpReadableWords(base, parent, 24));
}

int64_t LookupContext(uint8_t* base, uint32_t source) {
  const std::optional<uint32_t> holder = ReadCommittedWord(base, uint64_t{source} + 4);
  const std::optional<uint32_t> context = holder ? ReadCommittedWord(base, uint64_t{*holder} + 56) : std::nullopt;
  return context ? static_cast<int32_t>(*context) : -1;
}

// Registers the decal when its block holds the target texture; true when it was new.
bool RegisterDecal(const RegisteredDecal& decal) {
  std::lock_guard lock(TextureTraceMutex());
  OwnerTables& tables = Tables();
  if (tables.decals.size() >= kMaxDecals || !tables.decals.try_emplace(decal.decal, decal).second) return false;
  tables.instances.insert(decal.instance);
  tables.watched.insert({decal.decal, decal.instance, decal.block});
  any_registered.store(true, std::memory_order_release);
  return true;
}

void TraceDecalLookup(uint8_t* base, uint32_t decal, uint32_t caller) {
  const std::optional<uint32_t> instance = ReadCommittedWord(base, uint64_t{decal} + 24);
  if (!instance || ReadCommittedWord(base, *instance) != kDecalInstanceTable) return;
  const uint32_t block = WordOr(base, uint64_t{*instance} + 16, 0);
  if (IsRegisteredInstance(*instance) && TakePhaseLine(lookup_lines)) {
    const uint32_t source = WordOr(base, uint64_t{decal} + 16, 0);
    QZ7_LOG_INFO(
        "QZ7_DECAL_LOOKUP decal={:08X} instance={:08X} block={:08X} source={:08X} context={} "
        "after_owner_release={} caller={:08X}",
        decal, *instance, block, source, LookupContext(base, source), OwnerReleased(), caller);
  }
  for (const uint32_t texture : BlockTextures(base, block)) {
    if (!IsTargetTexture(base, texture) || !RegisterDecal({decal, *instance, block, texture})) continue;
    QZ7_LOG_INFO(
        "QZ7_DECAL_REGISTER decal={:08X} instance={:08X} block={:08X} texture={:08X} caller={:08X} decal_words:{} "
        "instance_words:{}",
        decal, *instance, block, texture, caller, DumpReadableWords(base, decal, 8),
        DumpReadableWords(base, *instance, 7));
  }
}

bool NewBuildPair(uint32_t owner, uint32_t block) {
  std::lock_guard lock(TextureTraceMutex());
  OwnerTables& tables = Tables();
  return tables.builds.size() < kMaxBuildPairs && tables.builds.insert({owner, block}).second;
}

void LogBuildInputs(uint8_t* base, uint32_t texture, const PPCContext& entry) {
  const uint32_t override_array = entry.r7.u32;
  const uint32_t override_count = entry.r8.u32;
  uint32_t array = override_array;
  uint32_t count = override_count;
  bool readable = true;
  if (override_array == 0) {
    const std::optional<uint32_t> source_array = ReadCommittedWord(base, uint64_t{entry.r5.u32} + 20);
    const std::optional<uint32_t> source_count = ReadCommittedWord(base, uint64_t{entry.r5.u32} + 16);
    array = source_array.value_or(0);
    count = source_count.value_or(0);
    readable = source_array && source_count && array > 3;
  }
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_BUILD_ARRAY object={:08X} override_array={:08X} override_count={} array={:08X} count={} "
      "readable={}",
      texture, override_array, override_count, array, count, readable);
  if (!readable) return;
  for (uint32_t i = 0; i < std::min<uint32_t>(count, 8); ++i) {
    const std::optional<uint32_t> name = ReadCommittedWord(base, uint64_t{array} + 8 * i);
    const std::optional<uint32_t> reference = ReadCommittedWord(base, uint64_t{array} + 8 * i + 4);
    if (!name || !reference) return;
    QZ7_LOG_INFO(
        "QZ7_TEXTURE_BUILD_INPUT object={:08X} index={} count={} name={:08X} reference={:08X} name_words:{} "
        "reference_words:{}",
        texture, i, count, *name, *reference, DumpReadableWords(base, *name, 16), DumpReadableWords(base, *reference, 16));
  }
}

void TraceTextureBuild(uint8_t* base, const PPCContext& entry, uint32_t caller) {
  const uint32_t owner = entry.r3.u32;
  const std::optional<uint32_t> block = ReadCommittedWord(base, uint64_t{owner} + 4);
  if (!block || CommittedHalf(base, uint64_t{*block} + 2).value_or(0) < 24) return;
  for (const uint32_t texture : BlockTextures(base, *block)) {
    if (!IsTargetTexture(base, texture)) continue;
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

// The first 12-byte row of the manager's table whose first word is not below the key,
// when it holds the key and the object; else 0.
uint32_t ManagerRow(uint8_t* base, uint32_t manager, uint32_t key, uint32_t object) {
  const std::optional<uint32_t> begin = ReadCommittedWord(base, manager);
  const std::optional<uint32_t> end = ReadCommittedWord(base, uint64_t{manager} + 4);
  if (!begin || !end || *end < *begin || *end - *begin > kMaxManagerTableBytes || (*end - *begin) % 12 != 0) return 0;
  uint32_t low = 0;
  uint32_t high = (*end - *begin) / 12;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const std::optional<uint32_t> first = ReadCommittedWord(base, uint64_t{*begin} + 12 * middle);
    if (!first) return 0;
    if (*first < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const uint32_t row = *begin + 12 * low;
  if (low == (*end - *begin) / 12) return 0;
  const bool holds = ReadCommittedWord(base, row) == key && ReadCommittedWord(base, uint64_t{row} + 4) == object;
  return holds ? row : 0;
}

void TraceManagerAcquire(uint8_t* base, uint32_t manager, uint32_t key, uint32_t object, uint32_t caller) {
  if (object == 0) return;
  if (object != WatchedTexture() && !IsTargetTexture(base, object)) return;
  if (!acquire_lines.Take()) return;
  const uint32_t row = ManagerRow(base, manager, key, object);
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_MANAGER_ACQUIRE object={:08X} manager={:08X} key={:08X} caller={:08X} row={:08X} row_words:{}",
      object, manager, key, caller, row, row != 0 ? DumpReadableWords(base, row, 3) : std::string(" null"));
}

int64_t Compartment(uint32_t caller, uint32_t r31, uint32_t r11) {
  int64_t difference = int64_t{r31} - r11;
  if (caller == kRemoveFromQueueTail) {
    difference -= 160;
  } else if (caller != kRemoveFromQueue) {
    return -1;
  }
  if (difference < 0 || difference > kMaxCompartmentOffset || difference % 12 != 0) return -1;
  return difference / 12;
}

void TraceManagerRemove(const PPCContext& ctx, uint8_t* base) {
  const uint32_t words = ctx.r4.u32;
  const uint32_t count = ctx.r5.u32;
  const uint32_t watched = WatchedTexture();
  if (watched == 0 || count < 1 || count > kMaxRemoveWords || !IsGuestRangeReadableNow(base, words, 4ull * count)) {
    return;
  }
  std::optional<uint32_t> index;
  for (uint32_t i = 0; i < count && !index; ++i) {
    if (GuestWordAt(base, words + 4 * i) == watched) index = i;
  }
  if (!index || !remove_lines.Take()) return;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_MANAGER_REMOVE object={:08X} manager={:08X} caller={:08X} queue_r31={:08X} count={} index={} "
      "parent={:08X} compartment={} manager_words:{} queue_words:{}",
      watched, ctx.r3.u32, caller, ctx.r31.u32, count, *index, ctx.r11.u32,
      Compartment(caller, ctx.r31.u32, ctx.r11.u32), DumpReadableWords(base, ctx.r3.u32, 12),
      DumpReadableWords(base, ctx.r31.u32, 16));
}

// The name at r5: all 192 bytes committed and a 0 within them.
std::optional<std::string> ResolveName(uint8_t* base, uint32_t address) {
  if (!IsGuestRangeReadableNow(base, address, 192)) return std::nullopt;
  return ReadProtectedString(base, address, 192);
}

void LogResolveContext(uint8_t* base, uint32_t compartment) {
  uint32_t index = compartment;
  for (uint32_t step = 0; step < 8 && index < kBundles; ++step) {
    const std::optional<uint32_t> bundle = ReadCommittedWord(base, kBundleTable + 4 * index);
    const std::optional<uint32_t> parent = bundle ? ReadCommittedWord(base, uint64_t{*bundle} + 76) : std::nullopt;
    if (!parent) return;
    QZ7_LOG_INFO("QZ7_TEXTURE_RESOLVE_CONTEXT index={} id={} bundle={:08X} parent={} label={} words:{}", step, index,
                 *bundle, *parent, ReadableText(base, *bundle + 128, 96), DumpReadableWords(base, *bundle + 48, 8));
    if (*parent == index) return;
    index = *parent;
  }
}

[[gnu::noinline]] void TraceResolve(PPCContext& ctx, uint8_t* base) {
  const uint32_t compartment = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  std::optional<std::string> name;
  qz7::GuardHookWork("sub_82DC4508", [&] {
    name = ResolveName(base, ctx.r5.u32);
    if (name && !IsResolvedName(*name)) name.reset();
  });
  __imp__sub_82DC4508(ctx, base);
  if (!name) return;
  qz7::GuardHookWork("sub_82DC4508", [&] {
    if (!resolve_lines.Take()) return;
    const uint32_t slot = ctx.r3.u32;
    QZ7_LOG_INFO("QZ7_TEXTURE_RESOLVE name={} compartment={} caller={:08X} slot={:08X} object={:08X} slot_words:{}",
                 *name, compartment, caller, slot, WordOr(base, slot, 0), DumpReadableWords(base, slot, 8));
    LogResolveContext(base, compartment);
  });
}

uint32_t BindingBlock(uint8_t* base, uint32_t binding, uint32_t flags) {
  const uint32_t step = flags - binding - 708;
  if (step != 0 && step != 2 && step != 4 && step != 6) return 0;
  return WordOr(base, uint64_t{binding} + 716 + 2 * step, 0);
}

// Takes the parameter pair; the snapshot is due when the owner was released and none
// was taken since.
std::optional<std::pair<bool, bool>> TakeParameter(uint32_t texture, uint32_t parameter) {
  std::lock_guard lock(TextureTraceMutex());
  OwnerTables& tables = Tables();
  if (texture == 0 || texture != WatchedTextureLocked()) return std::nullopt;
  if (tables.parameters.size() >= kMaxParameterPairs || !tables.parameters.insert({parameter, tables.owner_released}).second) {
    return std::nullopt;
  }
  const bool snapshot = tables.owner_released && !tables.snapshot_taken;
  if (snapshot) tables.snapshot_taken = true;
  return std::pair{tables.owner_released, snapshot};
}

[[gnu::noinline]] void TraceBundleStep(PPCContext& ctx, uint8_t* base) {
  BundleScope& scope = bundle_scope.Get();
  const BundleScope outer = scope;
  scope = {ctx.r3.u32, static_cast<uint32_t>(ctx.lr)};
  __imp__sub_82DCA510(ctx, base);
  scope = outer;
}

[[gnu::noinline]] void TraceDecalCache(PPCContext& ctx, uint8_t* base) {
  const uint32_t renderer = ctx.r3.u32;
  const uint32_t descriptor = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82EC9830(ctx, base);
  if (!any_registered.load(std::memory_order_acquire)) return;
  qz7::GuardHookWork("sub_82EC9830", [&] { LogDecalCache(base, renderer, descriptor, ctx.r3.u32, caller); });
}

[[gnu::noinline]] void TraceDecalLookupCall(PPCContext& ctx, uint8_t* base) {
  const uint32_t decal = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_8301C4F0(ctx, base);
  qz7::GuardHookWork("sub_8301C4F0", [&] { TraceDecalLookup(base, decal, caller); });
}

[[gnu::noinline]] void TraceDecalFree(const PPCContext& ctx, uint8_t* base) {
  const uint32_t address = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  qz7::GuardHookWork("sub_82D6F4A0", [&] {
    if (!ContainsWatched(address) || !free_lines.Take()) return;
    QZ7_LOG_INFO("QZ7_DECAL_FREE address={:08X} caller={:08X} before:{}", address, caller,
                 DumpReadableWords(base, address, 7));
  });
}

[[gnu::noinline]] void TraceTextureBuildCall(PPCContext& ctx, uint8_t* base) {
  const PPCContext entry = ctx;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82EA8058(ctx, base);
  qz7::GuardHookWork("sub_82EA8058", [&] { TraceTextureBuild(base, entry, caller); });
}

[[gnu::noinline]] void TraceManagerAcquireCall(PPCContext& ctx, uint8_t* base) {
  const uint32_t manager = ctx.r3.u32;
  const uint32_t key = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82DC6CD8(ctx, base);
  qz7::GuardHookWork("sub_82DC6CD8", [&] { TraceManagerAcquire(base, manager, key, ctx.r3.u32, caller); });
}

[[gnu::noinline]] void TraceManagerRemoveCall(const PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("sub_82DCAED0", [&] { TraceManagerRemove(ctx, base); });
}

// A reference event of a registered instance before and after the game's function.
[[gnu::noinline]] void TraceInstanceCall(PPCContext& ctx, uint8_t* base, const char* hook, GuestFunction game,
                                         const char* enter, const char* done, bool words_when_nonzero) {
  const uint32_t object = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  bool recorded = false;
  qz7::GuardHookWork(hook, [&] { recorded = RecordDecalEvent(base, object, caller, enter, -1, true); });
  game(ctx, base);
  if (!recorded) return;
  qz7::GuardHookWork(hook, [&] {
    RecordDecalEvent(base, object, caller, done, ctx.r3.s32, words_when_nonzero && ctx.r3.u32 != 0);
  });
}

}  // namespace

extern const bool texture_owner_trace = qz7::EnvPresent(L"QZ7_TEXTURE_OWNER_TRACE");

std::optional<uint32_t> ReadCommittedWord(uint8_t* base, uint64_t address) {
  if (address > 0xFFFFFFFCull) return std::nullopt;
  return ReadGuestWordNow(base, static_cast<uint32_t>(address));
}

std::string DumpReadableWords(uint8_t* base, uint32_t address, uint32_t count) {
  if (address == 0) return " null";
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> word = ReadCommittedWord(base, uint64_t{address} + 4ull * i);
    if (!word) return text + " unreadable";
    text += fmt::format(" +{:X}={:08X}", 4 * i, *word);
  }
  return text;
}

bool RecordDecalEvent(uint8_t* base, uint32_t object, uint32_t caller, const char* operation,
                      int32_t returned_references, bool read_words) {
  if (!texture_owner_trace || !any_registered.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(TextureTraceMutex());
  OwnerTables& tables = Tables();
  if (!tables.instances.contains(object)) return false;
  TextureLifetimeEvent event{qz7::TickCount(), GetCurrentThreadId(), caller, 0, 0, returned_references, operation};
  if (read_words) {
    event.vtable = WordOr(base, object, 0);
    event.observed_references = WordOr(base, uint64_t{object} + 4, 0);
  }
  DecalCounters& counters = tables.counters[object];
  for (size_t i = 0; i < std::size(kCounterNames); ++i) {
    if (std::string_view(operation) == kCounterNames[i]) ++counters.counts[i];
  }
  counters.recent.Append(event);
  return true;
}

void DecalSnapshot(uint8_t* base, const char* phase) {
  if (!texture_owner_trace) return;
  std::vector<RegisteredDecal> decals;
  std::map<uint32_t, DecalCounters> counters;
  {
    std::lock_guard lock(TextureTraceMutex());
    for (const auto& [address, decal] : Tables().decals) decals.push_back(decal);
    counters = Tables().counters;
  }
  for (const auto& [instance, counted] : counters) {
    const uint64_t* n = counted.counts;
    QZ7_LOG_INFO(
        "QZ7_DECAL_TOTAL phase={} object={:08X} add_enter={} add_return={} release_enter={} release_return={} "
        "destructor_enter={} destructor_return={}",
        phase, instance, n[0], n[1], n[2], n[3], n[4], n[5]);
    for (const TextureLifetimeEvent& event : counted.recent.Events()) {
      QZ7_LOG_INFO(
          "QZ7_DECAL_RECENT phase={} object={:08X} tick={} thread={} caller={:08X} operation={} original_return={} "
          "vtable={:08X} observed_refs={}",
          phase, instance, event.tick, event.thread, event.caller, event.operation, event.returned_references,
          event.vtable, event.observed_references);
    }
  }
  for (const RegisteredDecal& decal : decals) {
    const std::optional<uint32_t> slot = ReadCommittedWord(base, uint64_t{decal.decal} + 24);
    QZ7_LOG_INFO(
        "QZ7_DECAL_SNAPSHOT phase={} decal={:08X} instance={:08X} texture={:08X} slot_readable={} slot_now={:08X} "
        "decal_words:{} instance_words:{} block_words:{}",
        phase, decal.decal, decal.instance, decal.texture, slot.has_value(), slot.value_or(0),
        DumpReadableWords(base, decal.decal, 8), DumpReadableWords(base, decal.instance, 7),
        DumpReadableWords(base, decal.block, 7));
  }
}

void BuildStack(uint32_t texture) { LogHostStack("QZ7_TEXTURE_BUILD_STACK", texture, 16); }

void Qz7ObserveTextureParameter(PPCContext& ctx, uint8_t* base, uint32_t texture) {
  if (!texture_owner_trace) return;
  const uint32_t parameter = ctx.r9.u32;
  const std::optional<std::pair<bool, bool>> taken = TakeParameter(texture, parameter);
  if (!taken) return;
  const uint32_t binding = ctx.r28.u32;
  const uint32_t flags = ctx.r31.u32;
  const uint32_t block = BindingBlock(base, binding, flags);
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_PARAMETER object={:08X} owner_released={} binding={:08X} parameter={:08X} matches={} "
      "flags={:08X} block={:08X} entry={:08X} binding_words:{} parameter_words:{} block_words:{}",
      texture, taken->first, binding, parameter, ReadCommittedWord(base, uint64_t{parameter} + 16) == texture, flags,
      block, ctx.r29.u32 - 39, DumpReadableWords(base, binding + 688, 12), DumpReadableWords(base, parameter, 12),
      DumpReadableWords(base, block, 16));
  if (taken->second) DecalSnapshot(base, "first-bind-after-owner-release");
}

// Bundle step: the thread's bundle scope for the duration of the call.
QZ7_HOOK(82DCA510);
void sub_82DCA510(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceBundleStep(ctx, base);
  __imp__sub_82DCA510(ctx, base);
}

// Owner release of the watched texture (r3 node): begin, stack, end and the snapshot.
QZ7_HOOK(82DC27B0);
void sub_82DC27B0(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceOwnerRelease(ctx, base);
  __imp__sub_82DC27B0(ctx, base);
}

// Decal cache: the registered instance it returns.
QZ7_HOOK(82EC9830);
void sub_82EC9830(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceDecalCache(ctx, base);
  __imp__sub_82EC9830(ctx, base);
}

// Decal lookup: registers the decals whose block holds the target texture.
QZ7_HOOK(8301C4F0);
void sub_8301C4F0(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceDecalLookupCall(ctx, base);
  __imp__sub_8301C4F0(ctx, base);
}

// Decal free (r3 address), called from thousands of places: a flag, then an atomic.
QZ7_HOOK(82D6F4A0);
void sub_82D6F4A0(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace && any_registered.load(std::memory_order_acquire)) TraceDecalFree(ctx, base);
  __imp__sub_82D6F4A0(ctx, base);
}

// Texture build: the target texture among the owner's block entries.
QZ7_HOOK(82EA8058);
void sub_82EA8058(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceTextureBuildCall(ctx, base);
  __imp__sub_82EA8058(ctx, base);
}

// Texture manager acquire: the watched or the target texture it hands out.
QZ7_HOOK(82DC6CD8);
void sub_82DC6CD8(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceManagerAcquireCall(ctx, base);
  __imp__sub_82DC6CD8(ctx, base);
}

// Texture manager remove: the watched texture among the r5 words at r4.
QZ7_HOOK(82DCAED0);
void sub_82DCAED0(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) TraceManagerRemoveCall(ctx, base);
  __imp__sub_82DCAED0(ctx, base);
}

// Resolve a texture by name (r5).
QZ7_HOOK(82DC4508);
void sub_82DC4508(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceResolve(ctx, base);
  __imp__sub_82DC4508(ctx, base);
}

// Texture destructor: counted for registered decal instances.
QZ7_HOOK(82EC0788);
void sub_82EC0788(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) {
    return TraceInstanceCall(ctx, base, "sub_82EC0788", __imp__sub_82EC0788, "destructor-enter", "destructor-return",
                             false);
  }
  __imp__sub_82EC0788(ctx, base);
}

// Release of the second kind: counted for registered decal instances.
QZ7_HOOK(82D12248);
void sub_82D12248(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) {
    return TraceInstanceCall(ctx, base, "sub_82D12248", __imp__sub_82D12248, "release-enter", "release-return", true);
  }
  __imp__sub_82D12248(ctx, base);
}
