// The decals of the owner trace: the decals whose blocks hold the target texture, the
// reference counts of their instances (with the reference add, which feeds the lifetime
// history too), the snapshots, the phase before and after the owner release, and the
// texture parameters bound after it.

#include <windows.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"

namespace {

// The first word of an object in a decal's instance slot must equal this, or TraceDecalLookup
// ignores the object.
constexpr uint32_t kDecalInstanceTable = 0x82A2CFD8;
// Bounds the other tables too: 32 decals give at most 32 instances, 32 counters and 96 watched
// addresses.
constexpr size_t kMaxDecals = 32;
// A parameter can fill two of these places, one for each phase.
constexpr size_t kMaxParameterPairs = 64;

// Guest addresses as they were at registration. They are not refreshed, so DecalSnapshot reads the
// decal's slot again to show what it holds later.
struct RegisteredDecal {
  uint32_t decal;
  uint32_t instance;
  uint32_t block;
  uint32_t texture;
};

// Under TextureTraceMutex().
struct DecalTables {
  // The phase of the trace: it selects the line budget and is half of each parameter pair.
  bool owner_released = false;
  bool snapshot_taken = false;
  std::unordered_map<uint32_t, RegisteredDecal> decals;
  std::set<uint32_t> instances;
  // The decal, instance and block addresses together, which the free hook tests. Reference events
  // are matched against the instances alone.
  std::set<uint32_t> watched;
  std::map<uint32_t, DecalCounters> counters;
  std::set<std::pair<uint32_t, bool>> parameters;
};

// The line budgets of the decal lines; the cache and lookup lines have one before and
// one after the owner release.
qz7::LogBudget cache_lines[2] = {qz7::LogBudget(16), qz7::LogBudget(16)};
qz7::LogBudget lookup_lines[2] = {qz7::LogBudget(16), qz7::LogBudget(16)};
qz7::LogBudget free_lines(64);

// Call it with TextureTraceMutex() held and keep the reference no longer than the lock.
DecalTables& Tables() {
  static DecalTables tables;
  return tables;
}

// Set once the first decal is registered: until then the hot hooks skip the mutex.
std::atomic<bool> any_registered{false};

// The order is fixed: an index here is the index in DecalCounters::counts, and DecalSnapshot
// prints n[0] to n[5] under the same names.
const char* const kCounterNames[] = {"add-enter",     "add-return",       "release-enter",
                                     "release-return", "destructor-enter", "destructor-return"};

// The acquire load pairs with the release store in RegisterDecal. As long as no decal is
// registered, a call costs one atomic load and no lock.
bool ContainsWatched(uint32_t address) {
  if (!any_registered.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(TextureTraceMutex());
  return Tables().watched.contains(address);
}

bool IsRegisteredInstance(uint32_t address) {
  std::lock_guard lock(TextureTraceMutex());
  return Tables().instances.contains(address);
}

// Takes the lock for one read, so the phase may already have changed when the caller uses the
// answer, or between two calls for the same line.
bool OwnerReleased() {
  std::lock_guard lock(TextureTraceMutex());
  return Tables().owner_released;
}

// A line of the budget of the phase the trace is in.
bool TakePhaseLine(qz7::LogBudget (&budgets)[2]) { return budgets[OwnerReleased() ? 1 : 0].Take(); }

// The key lies 16 bytes below the object, and only when bit 24 of the word at object + 4 is set.
// Object 40001010 with flags 01000003 gives 40001000; a clear bit or an unreadable word gives 0.
uint32_t KeyOf(uint8_t* base, uint32_t object) {
  const std::optional<uint32_t> flags = ReadGuestWord(base, uint64_t{object} + 4);
  return flags && (*flags & 0x01000000) != 0 ? object - 16 : 0;
}

void LogDecalCache(uint8_t* base, uint32_t renderer, uint32_t descriptor, uint32_t instance, uint32_t caller) {
  // The instance is tested first, so that calls for unregistered instances use up none of the 16
  // lines of a phase.
  if (!IsRegisteredInstance(instance) || !TakePhaseLine(cache_lines)) return;
  const uint32_t parent = ReadGuestWordOrZero(base, uint64_t{instance} + 8);
  const uint32_t requested = KeyOf(base, descriptor);
  // A parent of 0 keeps the key 0 instead of reading a flag word at address 4.
  const uint32_t retained = parent != 0 ? KeyOf(base, parent) : 0;
  QZ7_LOG_INFO(
      "QZ7_DECAL_CACHE instance={:08X} renderer={:08X} descriptor={:08X} parent={:08X} requested_key={:08X} "
      "retained_key={:08X} after_owner_release={} caller={:08X} requested_guid:{} retained_guid:{} "
      "requested_words:{} parent_words:{}",
      instance, renderer, descriptor, parent, requested, retained, OwnerReleased(), caller,
      DumpReadableWords(base, requested, 4), DumpReadableWords(base, retained, 4), DumpReadableWords(base, descriptor, 24),
      DumpReadableWords(base, parent, 24));
}

// Follows source + 4 to a holder and reads the word at holder + 56. The result is -1 when either
// read fails, and also when the word itself is FFFFFFFF, because it is sign-extended.
int64_t LookupContext(uint8_t* base, uint32_t source) {
  const std::optional<uint32_t> holder = ReadGuestWord(base, uint64_t{source} + 4);
  const std::optional<uint32_t> context = holder ? ReadGuestWord(base, uint64_t{*holder} + 56) : std::nullopt;
  return context ? static_cast<int32_t>(*context) : -1;
}

// Registers the decal when its block holds the target texture; true when it was new.
bool RegisterDecal(const RegisteredDecal& decal) {
  std::lock_guard lock(TextureTraceMutex());
  DecalTables& tables = Tables();
  // The decal's address is the key, so a decal counts as new only once, even if its block holds
  // several matching textures; the first one is kept. A full table refuses every new decal.
  if (tables.decals.size() >= kMaxDecals || !tables.decals.try_emplace(decal.decal, decal).second) return false;
  tables.instances.insert(decal.instance);
  tables.watched.insert({decal.decal, decal.instance, decal.block});
  // Stored after the tables are filled, so a hook that sees the flag and then takes the mutex
  // finds the decal in them.
  any_registered.store(true, std::memory_order_release);
  return true;
}

// Runs after the game's lookup, so the slot at decal + 24 is read as that call left it. From there
// the instance's word at + 16 leads to the block whose textures are tested.
void TraceDecalLookup(uint8_t* base, uint32_t decal, uint32_t caller) {
  const std::optional<uint32_t> instance = ReadGuestWord(base, uint64_t{decal} + 24);
  // An unreadable first word is an empty optional, which differs from the constant, so such an
  // instance is turned away as well.
  if (!instance || ReadGuestWord(base, *instance) != kDecalInstanceTable) return;
  const uint32_t block = ReadGuestWordOrZero(base, uint64_t{*instance} + 16);
  // Comes before the registration below: the call that first registers an instance logs a register
  // line, and lookup lines begin with a later call.
  if (IsRegisteredInstance(*instance) && TakePhaseLine(lookup_lines)) {
    const uint32_t source = ReadGuestWordOrZero(base, uint64_t{decal} + 16);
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

// Here `flags` is an address inside the binding, not a bit mask. It must be binding + 708, 710,
// 712 or 714, which select the words at binding + 716, 720, 724 and 728. For binding + 712 the
// step is 4 and the word is at 716 + 8 = 724. An address below binding + 708 wraps to a large step
// and gives 0, like any other mismatch.
uint32_t BindingBlock(uint8_t* base, uint32_t binding, uint32_t flags) {
  const uint32_t step = flags - binding - 708;
  if (step != 0 && step != 2 && step != 4 && step != 6) return 0;
  return ReadGuestWordOrZero(base, uint64_t{binding} + 716 + 2 * step);
}

// Takes the parameter pair; the snapshot is due when the owner was released and none
// was taken since.
std::optional<std::pair<bool, bool>> TakeParameter(uint32_t texture, uint32_t parameter) {
  std::lock_guard lock(TextureTraceMutex());
  DecalTables& tables = Tables();
  // Texture 0 is turned away by itself, so it cannot match a watched texture of 0.
  if (texture == 0 || texture != WatchedTextureLocked()) return std::nullopt;
  // A pair seen before in the same phase, or a full set, ends here; such a call cannot make the
  // snapshot due.
  if (tables.parameters.size() >= kMaxParameterPairs || !tables.parameters.insert({parameter, tables.owner_released}).second) {
    return std::nullopt;
  }
  const bool snapshot = tables.owner_released && !tables.snapshot_taken;
  // Claimed under the same lock as the test, so when two threads bind at once only one of them
  // takes the snapshot.
  if (snapshot) tables.snapshot_taken = true;
  return std::pair{tables.owner_released, snapshot};
}

// The arguments and the caller are saved first because the game's function may overwrite the
// registers; afterwards r3 is the instance it returned.
[[gnu::noinline]] void TraceDecalCache(PPCContext& ctx, uint8_t* base) {
  const uint32_t renderer = ctx.r3.u32;
  const uint32_t descriptor = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82EC9830(ctx, base);
  if (!any_registered.load(std::memory_order_acquire)) return;
  qz7::GuardHookWork("sub_82EC9830", [&] { LogDecalCache(base, renderer, descriptor, ctx.r3.u32, caller); });
}

// Unlike the other decal hooks this one does not test any_registered: decals are registered here,
// so that test would keep the flag false for good.
[[gnu::noinline]] void TraceDecalLookupCall(PPCContext& ctx, uint8_t* base) {
  const uint32_t decal = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_8301C4F0(ctx, base);
  qz7::GuardHookWork("sub_8301C4F0", [&] { TraceDecalLookup(base, decal, caller); });
}

// Only logs; the hook calls the game's free afterwards, so the words in the line are those from
// before it.
[[gnu::noinline]] void TraceDecalFree(const PPCContext& ctx, uint8_t* base) {
  const uint32_t address = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  qz7::GuardHookWork("sub_82D6F4A0", [&] {
    // The budget is asked last, so that frees of unwatched addresses leave it untouched.
    if (!ContainsWatched(address) || !free_lines.Take()) return;
    QZ7_LOG_INFO("QZ7_DECAL_FREE address={:08X} caller={:08X} before:{}", address, caller,
                 DumpReadableWords(base, address, 7));
  });
}

// The lifetime history and the decal counts of a reference add.
[[gnu::noinline]] void TraceAddReference(PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  bool decal = false;
  bool tracked = false;
  qz7::GuardHookWork("sub_82EC07F8", [&] {
    // The -1 marks an event recorded before the call, when there is no returned count yet.
    decal = RecordDecalEvent(base, object, caller, "add-enter", -1, true);
    tracked = Observe(base, object, caller, "add-enter", -1, false);
  });
  __imp__sub_82EC07F8(ctx, base);
  // Each history gets its return event only if it took the enter event, so an instance registered
  // while the call runs does not gain a return without an enter.
  if (!tracked && !decal) return;
  qz7::GuardHookWork("sub_82EC07F8", [&] {
    if (tracked) Observe(base, object, caller, "add-return", ctx.r3.s32, false);
    if (decal) RecordDecalEvent(base, object, caller, "add-return", ctx.r3.s32, true);
  });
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
    // With `words_when_nonzero` unset, or after a return of 0, the object's memory is not read
    // again; the event then carries only the call's own data.
    RecordDecalEvent(base, object, caller, done, ctx.r3.s32, words_when_nonzero && ctx.r3.u32 != 0);
  });
}

}  // namespace

// Starts the second phase and makes one more snapshot due. The next parameter pair that is new in
// this phase triggers it, through TakeParameter.
void MarkOwnerReleased() {
  std::lock_guard lock(TextureTraceMutex());
  Tables().owner_released = true;
  Tables().snapshot_taken = false;
}

// True means that the object is a registered instance and the event was stored; the callers use
// this to decide whether to record the matching return event.
bool RecordDecalEvent(uint8_t* base, uint32_t object, uint32_t caller, const char* operation,
                      int32_t returned_references, bool read_words) {
  if (!texture_owner_trace || !any_registered.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(TextureTraceMutex());
  DecalTables& tables = Tables();
  if (!tables.instances.contains(object)) return false;
  TextureLifetimeEvent event{qz7::TickCount(), GetCurrentThreadId(), caller, 0, 0, returned_references, operation};
  if (read_words) {
    event.vtable = ReadGuestWordOrZero(base, object);
    event.observed_references = ReadGuestWordOrZero(base, uint64_t{object} + 4);
  }
  // The entry is created by the first event, so a registered instance without events has no total
  // line in a snapshot.
  DecalCounters& counters = tables.counters[object];
  for (size_t i = 0; i < std::size(kCounterNames); ++i) {
    // Compares the text, not the pointer. An operation outside kCounterNames would still enter the
    // recent events but raise no count.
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
    // The tables are copied under the lock and logged after it is released, so the hooks on other
    // threads do not wait for guest reads and log lines.
    std::lock_guard lock(TextureTraceMutex());
    for (const auto& [address, decal] : Tables().decals) decals.push_back(decal);
    counters = Tables().counters;
  }
  for (const auto& [instance, counted] : counters) {
    // The indices follow kCounterNames. A call still inside the game's function shows as a
    // difference, for example add_enter=5 beside add_return=4.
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
    // The slot as it is now, to compare with the instance kept at registration. The separate
    // readable flag tells an unreadable slot from one that holds 0.
    const std::optional<uint32_t> slot = ReadGuestWord(base, uint64_t{decal.decal} + 24);
    QZ7_LOG_INFO(
        "QZ7_DECAL_SNAPSHOT phase={} decal={:08X} instance={:08X} texture={:08X} slot_readable={} slot_now={:08X} "
        "decal_words:{} instance_words:{} block_words:{}",
        phase, decal.decal, decal.instance, decal.texture, slot.has_value(), slot.value_or(0),
        DumpReadableWords(base, decal.decal, 8), DumpReadableWords(base, decal.instance, 7),
        DumpReadableWords(base, decal.block, 7));
  }
}

// Apart from the texture, the inputs come from the guest registers r9, r28, r29 and r31, so the
// call must sit where these still hold the binding code's values.
void Qz7ObserveTextureParameter(PPCContext& ctx, uint8_t* base, uint32_t texture) {
  if (!texture_owner_trace) return;
  const uint32_t parameter = ctx.r9.u32;
  const std::optional<std::pair<bool, bool>> taken = TakeParameter(texture, parameter);
  if (!taken) return;
  const uint32_t binding = ctx.r28.u32;
  const uint32_t flags = ctx.r31.u32;
  const uint32_t block = BindingBlock(base, binding, flags);
  // `matches` is false both when the word at parameter + 16 is another texture and when it cannot
  // be read.
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_PARAMETER object={:08X} owner_released={} binding={:08X} parameter={:08X} matches={} "
      "flags={:08X} block={:08X} entry={:08X} binding_words:{} parameter_words:{} block_words:{}",
      texture, taken->first, binding, parameter, ReadGuestWord(base, uint64_t{parameter} + 16) == texture, flags,
      block, ctx.r29.u32 - 39, DumpReadableWords(base, binding + 688, 12), DumpReadableWords(base, parameter, 12),
      DumpReadableWords(base, block, 16));
  // TakeParameter has released the mutex by now, and DecalSnapshot takes it again for its copy.
  if (taken->second) DecalSnapshot(base, "first-bind-after-owner-release");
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
  // Must come before the game's call, since the block's contents cannot be relied on once it is
  // freed.
  if (texture_owner_trace && any_registered.load(std::memory_order_acquire)) TraceDecalFree(ctx, base);
  __imp__sub_82D6F4A0(ctx, base);
}

// Reference add: the lifetime history and the decal counts.
QZ7_HOOK(82EC07F8);
void sub_82EC07F8(PPCContext& ctx, uint8_t* base) {
  // Either switch is enough because two histories share this hook; with only the material switch
  // on, RecordDecalEvent returns false and the decal counts stay as they are.
  if (material_bind_trace || texture_owner_trace) return TraceAddReference(ctx, base);
  __imp__sub_82EC07F8(ctx, base);
}

// Texture destructor: counted for registered decal instances.
QZ7_HOOK(82EC0788);
void sub_82EC0788(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) {
    // The last argument is false, so the object's words are read before the destructor but not
    // after it.
    return TraceInstanceCall(ctx, base, "sub_82EC0788", __imp__sub_82EC0788, "destructor-enter", "destructor-return",
                             false);
  }
  __imp__sub_82EC0788(ctx, base);
}

// Release of the second kind: counted for registered decal instances.
QZ7_HOOK(82D12248);
void sub_82D12248(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) {
    // The last argument is true, so the words are read again after a release, unless it returned
    // 0.
    return TraceInstanceCall(ctx, base, "sub_82D12248", __imp__sub_82D12248, "release-enter", "release-return", true);
  }
  __imp__sub_82D12248(ctx, base);
}
