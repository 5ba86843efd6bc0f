// The owner release of the watched texture and the texture manager's acquire and remove
// of it, with the bundle step that gives an owner release its bundle.

#include <mutex>
#include <optional>
#include <string>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"
#include "texture_lifetime_trace/owner.h"
#include "toolkit/thread_slot.h"

namespace {

// Whole 12-byte rows only are accepted, so this allows up to 8192 rows, or 98304 bytes.
constexpr uint32_t kMaxManagerTableBytes = 98315;
constexpr uint32_t kMaxRemoveWords = 8192;
// This and the next are return addresses; Compartment uses them to tell from which place the
// remove was called.
constexpr uint32_t kRemoveFromQueue = 0x82E840D8;
constexpr uint32_t kRemoveFromQueueTail = 0x82E8406C;
// With rows of 12 bytes the highest index that passes is 204, since 204 * 12 = 2448.
constexpr uint32_t kMaxCompartmentOffset = 2459;

qz7::LogBudget owner_lines(16);
qz7::LogBudget acquire_lines(32);
qz7::LogBudget remove_lines(8);

// Both fields are 0 while no bundle step runs on the thread; the owner line then shows its bundle
// words as null.
struct BundleScope {
  uint32_t bundle = 0;
  uint32_t return_address = 0;
};

qz7::ThreadSlot<BundleScope> bundle_scope;  // the bundle step running on this thread

// Locks the mutex itself, so it must not be called with the mutex held. A result of 0 means that
// nothing is watched yet.
uint32_t WatchedTexture() {
  std::lock_guard lock(TextureTraceMutex());
  return WatchedTextureLocked();
}

// Logs in two halves around the original. The first sets texture only for a release of the watched
// object that got a log line, and the second runs only then, so each end line has its begin line.
[[gnu::noinline]] void TraceOwnerRelease(PPCContext& ctx, uint8_t* base) {
  const uint32_t node = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  std::optional<uint32_t> texture;
  uint32_t slot = 0;
  qz7::GuardHookWork("sub_82DC27B0", [&] {
    const uint32_t watched = WatchedTexture();
    if (watched == 0) return;
    // Two steps lead to the texture: the node's word at +16 is the address of a slot, and the slot
    // holds the object.
    const std::optional<uint32_t> slot_word = ReadGuestWord(base, uint64_t{node} + 16);
    const std::optional<uint32_t> object = slot_word ? ReadGuestWord(base, *slot_word) : std::nullopt;
    if (!object || *object != watched) return;
    // Taken after the match, so releases of other textures do not use up the budget.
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
    // Read again after the original to show what it left in the slot; FFFFFFFF is printed when the
    // slot cannot be read.
    const uint32_t slot_after = ReadGuestWord(base, slot).value_or(0xFFFFFFFF);
    const std::optional<uint32_t> refs_after = ReadGuestWord(base, uint64_t{*texture} + 4);
    MarkOwnerReleased();
    QZ7_LOG_INFO(
        "QZ7_TEXTURE_OWNER_END object={:08X} slot={:08X} slot_after={:08X} refs_after={} original_return={}",
        *texture, slot, slot_after, refs_after ? static_cast<int64_t>(*refs_after) : -1, ctx.r3.s32);
    DecalSnapshot(base, "bundle-release");
  });
}

// The first 12-byte row of the manager's table whose first word is not below the key,
// when it holds the key and the object; else 0.
uint32_t ManagerRow(uint8_t* base, uint32_t manager, uint32_t key, uint32_t object) {
  const std::optional<uint32_t> begin = ReadGuestWord(base, manager);
  const std::optional<uint32_t> end = ReadGuestWord(base, uint64_t{manager} + 4);
  // An unreadable, reversed or oversized table, or one that does not divide into whole rows, gives
  // 0 before any row is read.
  if (!begin || !end || *end < *begin || *end - *begin > kMaxManagerTableBytes || (*end - *begin) % 12 != 0) return 0;
  // Binary search for the lower bound, which needs rows in ascending order of their first word.
  // With keys 10, 20, 20, 30 and key 20 it tries rows 2, 1 and 0 and ends at row 1, the first of
  // the equals.
  uint32_t low = 0;
  uint32_t high = (*end - *begin) / 12;
  while (low < high) {
    const uint32_t middle = low + (high - low) / 2;
    const std::optional<uint32_t> first = ReadGuestWord(base, uint64_t{*begin} + 12 * middle);
    if (!first) return 0;
    if (*first < key) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  const uint32_t row = *begin + 12 * low;
  // The search ended past the last row: the table is empty or its keys are all below the one
  // sought.
  if (low == (*end - *begin) / 12) return 0;
  const bool holds = ReadGuestWord(base, row) == key && ReadGuestWord(base, uint64_t{row} + 4) == object;
  return holds ? row : 0;
}

void TraceManagerAcquire(uint8_t* base, uint32_t manager, uint32_t key, uint32_t object, uint32_t caller) {
  if (object == 0) return;
  // The watched object is compared first because IsTargetTexture may have to hash a page.
  if (object != WatchedTexture() && !IsTargetTexture(base, object)) return;
  if (!acquire_lines.Take()) return;
  const uint32_t row = ManagerRow(base, manager, key, object);
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_MANAGER_ACQUIRE object={:08X} manager={:08X} key={:08X} caller={:08X} row={:08X} row_words:{}",
      object, manager, key, caller, row, row != 0 ? DumpReadableWords(base, row, 3) : std::string(" null"));
}

int64_t Compartment(uint32_t caller, uint32_t r31, uint32_t r11) {
  // Signed 64-bit, so an r31 below r11 gives a negative difference that is refused below, not a
  // large positive one.
  int64_t difference = int64_t{r31} - r11;
  if (caller == kRemoveFromQueueTail) {
    // From this call place r31 is 160 bytes further on: a difference of 184 becomes 24, which is
    // compartment 2.
    difference -= 160;
  } else if (caller != kRemoveFromQueue) {
    return -1;
  }
  if (difference < 0 || difference > kMaxCompartmentOffset || difference % 12 != 0) return -1;
  return difference / 12;
}

// Uses r11 and r31 as the guest caller left them, so it has to run before the original.
void TraceManagerRemove(const PPCContext& ctx, uint8_t* base) {
  const uint32_t words = ctx.r4.u32;
  const uint32_t count = ctx.r5.u32;
  const uint32_t watched = WatchedTexture();
  // The whole array, at most 32768 bytes, is tested once here; the loop below then reads its words
  // without a test of its own.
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

[[gnu::noinline]] void TraceBundleStep(PPCContext& ctx, uint8_t* base) {
  BundleScope& scope = bundle_scope.Get();
  // Bundle steps can nest: the outer scope is put back afterwards, so a release later in the outer
  // step is logged with the right bundle.
  const BundleScope outer = scope;
  scope = {ctx.r3.u32, static_cast<uint32_t>(ctx.lr)};
  __imp__sub_82DCA510(ctx, base);
  scope = outer;
}

[[gnu::noinline]] void TraceManagerAcquireCall(PPCContext& ctx, uint8_t* base) {
  // The arguments are saved because r3 holds the texture handed out once the original has
  // returned.
  const uint32_t manager = ctx.r3.u32;
  const uint32_t key = ctx.r4.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82DC6CD8(ctx, base);
  qz7::GuardHookWork("sub_82DC6CD8", [&] { TraceManagerAcquire(base, manager, key, ctx.r3.u32, caller); });
}

[[gnu::noinline]] void TraceManagerRemoveCall(const PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("sub_82DCAED0", [&] { TraceManagerRemove(ctx, base); });
}

}  // namespace

// Bundle step: the thread's bundle scope for the duration of the call.
QZ7_HOOK(82DCA510);
void sub_82DCA510(PPCContext& ctx, uint8_t* base) {
  // The tracing helper runs the original itself, hence the return; the owner release and acquire
  // hooks follow the same pattern.
  if (texture_owner_trace) return TraceBundleStep(ctx, base);
  __imp__sub_82DCA510(ctx, base);
}

// Owner release of the watched texture (r3 node): begin, stack, end and the snapshot.
QZ7_HOOK(82DC27B0);
void sub_82DC27B0(PPCContext& ctx, uint8_t* base) {
  if (texture_owner_trace) return TraceOwnerRelease(ctx, base);
  __imp__sub_82DC27B0(ctx, base);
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
  // No return here: the helper only reads, and the original must still run.
  if (texture_owner_trace) TraceManagerRemoveCall(ctx, base);
  __imp__sub_82DCAED0(ctx, base);
}
