// Co-op lifecycle and voice-over enqueue traces: how the co-op mission events start,
// receive input and exchange messages (QZ7_COOP_LIFECYCLE_TRACE), and which mission
// voice-over events with a counterpart the mission function queues
// (QZ7_VO_IDENTITY_TRACE). Observation only; each line kind at most 128 lines.

#include "role_observer/coop_trace.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "stability_guard/stability_guard.h"
#include "portable/voice_over_names.h"

namespace {

constexpr uint32_t kEventAssetType = 0x82A1CAB4;
constexpr uint32_t kMissionFunctionBegin = 0x82F6F160;
// Inclusive: a return address equal to this value is still traced.
constexpr uint32_t kMissionFunctionLast = 0x82F6FA83;
constexpr uint32_t kCoopMessageCaller = 0x82F710E8;
constexpr uint32_t kNameChars = 64;
constexpr uint32_t kIgnoredMessageKind = 4;
constexpr size_t kMaxSeenEntities = 256;

// Compared whole and case-sensitively. Every entry begins with one of the two prefixes in
// CoopLifecycleTarget; a name with another beginning would need that list extended too.
constexpr std::string_view kLifecycleNames[] = {
    "Os_04",       "OS_04_00",    "OS_04_01",    "OS_04_02",    "OS_04_03",    "OS_08_00",    "OS_08_02",
    "OS_08_03",    "OS_08_04",    "OS_04_01_00", "OS_04_00_01", "OS_08_01_01", "OS_08_01_02", "OS_08_02_01",
    "OS_08_02_02", "OS_08_02_03", "OS_08_02_04", "OS_08_02_05", "OS_08_02_06", "OS_08_02_07", "OS_04_01_00_01"};

// Separate budgets, so a frequent kind of line cannot use up the lines of another.
qz7::LogBudget enqueue_lines(128);
qz7::LogBudget input_lines(128);
qz7::LogBudget message_lines(128);
qz7::LogBudget voice_over_lines(128);

inline bool LifecycleTrace() {
  static const bool on = qz7::EnvPresent(L"QZ7_COOP_LIFECYCLE_TRACE");
  return on;
}
inline bool VoIdentityTrace() {
  static const bool on = qz7::EnvPresent(L"QZ7_VO_IDENTITY_TRACE");
  return on;
}

// The printable start (at most 64 characters) of the C string at a usable address.
std::string ReadEventName(uint8_t* base, uint32_t address) {
  if (!IsUsableGuestRange(base, address, 4)) return {};
  char chars[kNameChars];
  const std::optional<uint32_t> length = ReadProtectedChars(base, address, kNameChars, true, chars);
  if (!length) return {};
  // Bytes from 0x80 up end the name whether char is signed (negative, below 0x20) or unsigned
  // (above 0x7E).
  char* end = std::find_if(chars, chars + *length, [](char c) { return c < 0x20 || c > 0x7E; });
  return std::string(static_cast<const char*>(chars), static_cast<const char*>(end));
}

// The name of an event asset whose name starts with one of the prefixes, or empty.
std::string EventAssetName(uint8_t* base, uint32_t asset, std::initializer_list<std::string_view> prefixes) {
  if (ReadUsableGuestWordOrZero(base, asset) != kEventAssetType) return {};
  const std::string name = ReadEventName(base, ReadUsableGuestWordOrZero(base, uint64_t{asset} + 8));
  for (const std::string_view prefix : prefixes) {
    if (name.starts_with(prefix)) return name;
  }
  return {};
}

// Must be read before the original runs, as its own calls overwrite LR.
uint32_t Caller(const PPCContext& ctx) { return static_cast<uint32_t>(ctx.lr); }

// The event targets of an entity: the asset at (entity + 16) + 16.
std::string EntityTarget(uint8_t* base, uint32_t entity) {
  return CoopLifecycleTarget(
      base, ReadUsableGuestWordOrZero(base, uint64_t{ReadUsableGuestWordOrZero(base, uint64_t{entity} + 16)} + 16));
}

void TraceVoiceOverEnqueue(const PPCContext& ctx, uint8_t* base) {
  const uint32_t asset = ReadUsableGuestWordOrZero(base, uint64_t{ctx.r4.u32} + 0xDC);
  const std::string name = EventAssetName(base, asset, {"GT_1", "OS_0", "Os_0"});
  // Take() comes last so that events filtered out here spend none of the budget.
  if (name.empty() || MissionVoCounterpart(name).empty() || !voice_over_lines.Take()) return;
  QZ7_LOG_WARN("QZ7_VO_ENQUEUE event={} asset={:08X} context={:08X} bravo={} lr={:08X}", name, asset, ctx.r4.u32,
               BravoMode.load() != 0, Caller(ctx));
}

// Runs the original itself, between two guarded blocks, so the caller must not run it again.
// Registers and the target name are taken beforehand because the call may change them.
[[gnu::noinline]] void TracedEnqueue(PPCContext& ctx, uint8_t* base) {
  const uint32_t entity = ctx.r25.u32;
  const uint32_t handle_out = ctx.r5.u32;
  const uint32_t caller = Caller(ctx);
  std::string target;
  qz7::GuardHookWork("sub_82E61968", [&] {
    if (LifecycleTrace())
      target = CoopLifecycleTarget(base, ReadUsableGuestWordOrZero(base, uint64_t{ctx.r4.u32} + 0xDC));
    if (VoIdentityTrace()) TraceVoiceOverEnqueue(ctx, base);
  });
  __imp__sub_82E61968(ctx, base);
  // Empty when the lifecycle trace is off or the asset is not a lifecycle event.
  if (target.empty()) return;
  qz7::GuardHookWork("sub_82E61968", [&] {
    if (!enqueue_lines.Take()) return;
    // The handle is read through r5's saved address only now, after the original has had its
    // chance to store it.
    QZ7_LOG_WARN("QZ7_COOP_LIFECYCLE enqueue target={} entity={:08X} handle_out={:08X} handle={:08X} lr={:08X}", target,
                 entity, handle_out, ReadUsableGuestWordOrZero(base, handle_out), caller);
  });
}

// Called before the original, so the handle and flags show the entity as it was when the input
// arrived.
[[gnu::noinline]] void TraceCoopInput(const PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("sub_82F70C00", [&] {
    const uint32_t entity = ctx.r3.u32;
    const std::string target = EntityTarget(base, entity);
    if (target.empty() || !input_lines.Take()) return;
    QZ7_LOG_WARN("QZ7_COOP_LIFECYCLE input source={} entity={:08X} input={:08X} handle={:08X} flags={:08X} lr={:08X}",
                 target, entity, ReadUsableGuestWordOrZero(base, uint64_t{ctx.r4.u32} + 4),
                 ReadUsableGuestWordOrZero(base, uint64_t{entity} + 28),
                 ReadUsableGuestWordOrZero(base, uint64_t{entity} + 40), Caller(ctx));
  });
}

struct SeenMessage {
  uint32_t hash;
  uint32_t kind;
  uint32_t handle;
  bool operator==(const SeenMessage&) const = default;
};

// True when the message differs from the last one written for the entity on this thread.
bool MessageSeen(uint32_t entity, const SeenMessage& message) {
  // One map per thread, so no lock is needed; the same message seen on two threads can be written
  // twice.
  static qz7::ThreadSlot<std::unordered_map<uint32_t, SeenMessage>> thread_seen;
  std::unordered_map<uint32_t, SeenMessage>& seen = thread_seen.Get();
  // Forgetting everything bounds the memory; the cost is that a repeated message may be written
  // once more.
  if (seen.size() > kMaxSeenEntities) seen.clear();
  const auto found = seen.find(entity);
  // A repeat returns true and the caller drops it. Only the latest message is kept per entity: A,
  // A, B gives two lines, but A, B, A gives three.
  if (found != seen.end() && found->second == message) return true;
  seen[entity] = message;
  return false;
}

struct MessageEntry {
  uint32_t caller;
  uint32_t entity;   // r31
  uint32_t handle;   // r4
  uint32_t message;  // r5
};

[[gnu::noinline]] void TraceCoopMessage(const MessageEntry& entry, uint32_t result, uint8_t* base) {
  // Only the low byte of the result counts: 0x100 is treated as zero and skipped, 0x101 is traced.
  if (entry.caller != kCoopMessageCaller || (result & 0xFF) == 0) return;
  qz7::GuardHookWork("sub_82E55158", [&] {
    if (!IsUsableGuestRange(base, entry.message, 8)) return;
    const uint32_t kind = GuestWordAt(base, entry.message);
    const uint32_t hash = GuestWordAt(base, entry.message + 4);
    // The ignored kind is tested first, so it does not replace the entity's remembered message and
    // make the next repeat look new.
    if (kind == kIgnoredMessageKind || MessageSeen(entry.entity, {hash, kind, entry.handle})) return;
    const std::string target = EntityTarget(base, entry.entity);
    if (target.empty() || !message_lines.Take()) return;
    QZ7_LOG_WARN("QZ7_COOP_LIFECYCLE message source={} entity={:08X} handle={:08X} kind={} hash={:08X} lr={:08X}",
                 target, entry.entity, entry.handle, kind, hash, entry.caller);
  });
}

}  // namespace

std::string CoopLifecycleTarget(uint8_t* base, uint32_t asset) {
  const std::string name = EventAssetName(base, asset, {"OS_0", "Os_0"});
  for (const std::string_view lifecycle : kLifecycleNames) {
    if (name == lifecycle) return name;
  }
  return {};
}

// The voice-over enqueue.
QZ7_HOOK(82E61968);
void sub_82E61968(PPCContext& ctx, uint8_t* base) {
  const uint32_t caller = Caller(ctx);
  // Both traces share this filter. Each path runs the original exactly once, here or in
  // TracedEnqueue.
  if (!(LifecycleTrace() || VoIdentityTrace()) || caller < kMissionFunctionBegin || caller > kMissionFunctionLast) {
    __imp__sub_82E61968(ctx, base);
    return;
  }
  TracedEnqueue(ctx, base);
}

// The co-op event input (r3 the entity).
QZ7_HOOK(82F70C00);
void sub_82F70C00(PPCContext& ctx, uint8_t* base) {
  if (LifecycleTrace()) TraceCoopInput(ctx, base);
  __imp__sub_82F70C00(ctx, base);
}

// The co-op event message.
QZ7_HOOK(82E55158);
void sub_82E55158(PPCContext& ctx, uint8_t* base) {
  if (!LifecycleTrace()) {
    __imp__sub_82E55158(ctx, base);
    return;
  }
  // Captured on entry: the original may overwrite r4 and r5, and r3 holds its result afterwards.
  const MessageEntry entry{Caller(ctx), ctx.r31.u32, ctx.r4.u32, ctx.r5.u32};
  __imp__sub_82E55158(ctx, base);
  TraceCoopMessage(entry, ctx.r3.u32, base);
}
