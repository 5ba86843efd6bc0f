/*
 * Tracks selected guest texture objects from their first matching material bind and logs their
 * reference changes, destruction and fetch words. Qz7ObserveMaterialTexture puts an object into
 * the tracked table, and Observe ignores objects that are not there. An event goes into the
 * object's ring and, with payload tracing on, continues to ObservePayload, which reads a fetch
 * constant and hashes the page it points at. A payload equal to the target's leads to
 * ArmWriterWatch, which sets the watched object. The tables are shared between threads under
 * TextureTraceMutex, which this code does not hold while it logs or calls the guest.
 */
#include "texture_lifetime_trace/texture_lifetime_trace.h"

#include <rex/kernel.h>
#include <rex/memory.h>
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <iterator>
#include <optional>
#include <unordered_map>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "texture_lifetime_trace/owner.h"

namespace {

constexpr uint32_t kMaterialParameterCall = 0x82E9FE34;
constexpr uint32_t kTextureBind = 0x82E73440;
constexpr uint32_t kTexture2dTable = 0x82A26788;
// The size words a tracked texture may have: 512x256 and 256x128 when split as the tracking line
// prints them.
constexpr uint32_t kSizeWords[] = {0x02000100, 0x01000080};
constexpr size_t kMaxTracked = 128;
constexpr size_t kMaxPayloadKeys = 512;
constexpr uint32_t kMaxPayloadsPerKey = 32;
constexpr uint64_t kPayloadInterval = 250;
constexpr uint32_t kMaxProbed = 16;
constexpr uint32_t kMaxArms = 128;
constexpr uint32_t kHoldProbeStack = 256;
// Keeps bits 12 to 28 of a fetch constant's word 1, the 4096-byte page; the low bits hold other
// fields such as the format.
constexpr uint32_t kPhysicalMask = 0x1FFFF000;
constexpr uint32_t kPageBytes = 4096;

// Read once at load into plain globals, so the switched-off hooks test a byte each.
const bool payload_trace = qz7::EnvPresent(L"QZ7_TEXTURE_PAYLOAD_TRACE");
// Unlike the other switches here, this one changes guest state: HoldTexture adds a reference to
// the texture.
const bool hold_probe = qz7::EnvPresent(L"QZ7_TEXTURE_HOLD_PROBE");
// Either this switch or the copy trace is enough for ArmWriterWatch to claim an arm and set the
// watched object.
const bool writer_watch = qz7::EnvPresent(L"QZ7_TEXTURE_WRITER_WATCH");
const bool copy_trace = qz7::EnvPresent(L"QZ7_TEXTURE_COPY_TRACE");

// Every lifetime event line (whole rings included) of the process.
qz7::LogBudget lifetime_lines(8192);

// What was last seen at one fetch constant of one object. The field last means something only once
// logged is above 0, and observed tells a tick of 0 from no look at all.
struct PayloadState {
  bool observed = false;
  uint64_t tick = 0;
  FetchPayload last{};
  uint32_t logged = 0;
};

// Under TextureTraceMutex().
struct LifetimeTables {
  // Keyed by guest object address. Entries are never erased, so an address that the guest uses
  // again goes on in the same ring.
  std::unordered_map<uint32_t, LifetimeRing<64>> tracked;
  // Keyed by the object in the high 32 bits and the fetch constant's address in the low 32 bits.
  std::unordered_map<uint64_t, PayloadState> payloads;
  uint32_t probed = 0;
  uint32_t first_armed = 0;
  // The start value has its low 12 bits set, so it can equal no page-aligned address and the first
  // claim passes.
  uint32_t last_armed_physical = 0xFFFFFFFF;
  uint32_t arms = 0;
  // Stays 0 until ClaimArm succeeds; WatchedTextureLocked hands it out.
  uint32_t watched = 0;
};

// Built on first use, so a hook does not depend on the order in which globals are initialised.
LifetimeTables& Tables() {
  static LifetimeTables tables;
  return tables;
}

// The last armed watchpoint. These four are atomics outside the trace mutex, so
// LastTexturePayloadWatch can read them without taking a lock.
std::atomic<uint64_t> watch_native_physical{0};
std::atomic<uint64_t> watch_native_alias{0};
std::atomic<uint64_t> watch_descriptor{0};
std::atomic<uint32_t> watch_physical{0};

void LogLifetimeEvent(uint32_t object, const TextureLifetimeEvent& event) {
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_LIFETIME object={:08X} tick={} thread={} op={} caller={:08X} vtable={:08X} observed_refs={} "
      "returned_refs={}",
      object, event.tick, event.thread, event.operation, event.caller, event.vtable, event.observed_references,
      event.returned_references);
}

// FNV-1a: xor with the byte first, then multiply, modulo 2^64. A length of 0 gives the start
// value.
uint64_t Fnv1a64(const uint8_t* bytes, size_t length) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < length; ++i) hash = (hash ^ bytes[i]) * 0x100000001B3ull;
  return hash;
}

// Null while there is no kernel state, so callers test the result before using it.
rex::memory::Memory* RuntimeMemory() {
  rex::system::KernelState* kernel = rex::system::KernelState::shared();
  return kernel != nullptr ? kernel->memory() : nullptr;
}

bool IsTargetPayload(const FetchPayload& payload) {
  const TargetTextureValues& target = TargetTexture();
  // The readable test comes first because the hash is filled in only for a page that was read.
  return payload.page_readable && payload.page_fnv64 == target.page_fnv64 &&
         payload.words[2] == target.fetch_word2 && (payload.words[1] & 0x3F) == target.format;
}

// The object's word at +92 or +144 that points at the payload's page.
std::optional<uint32_t> PayloadDescriptor(uint8_t* base, uint32_t object, uint32_t physical) {
  // These are word 1 of the two fetch constants that Observe reads at +88 and +140: 88 + 4 = 92
  // and 140 + 4 = 144.
  for (const uint32_t offset : {92u, 144u}) {
    const uint64_t at = uint64_t{object} + offset;
    // The 64-bit sum does not wrap, and the limit leaves room for a whole word below 4 GiB. The
    // result is the address of the word, not its value.
    if (at <= 0xFFFFFFFCull && (ReadGuestWordOrZero(base, at) & kPhysicalMask) == physical)
      return static_cast<uint32_t>(at);
  }
  return std::nullopt;
}

// The first object that gets here is the only one ever armed, once per physical page,
// at most 128 times.
bool ClaimArm(uint32_t object, uint32_t physical) {
  // Test and claim share one lock, so two threads cannot both take the same arm.
  std::lock_guard lock(TextureTraceMutex());
  LifetimeTables& tables = Tables();
  if (tables.first_armed == 0) tables.first_armed = object;
  // Only the page armed last is compared: pages A, A, B, A take three arms, with the second A
  // refused.
  if (tables.first_armed != object || tables.arms >= kMaxArms || tables.last_armed_physical == physical) return false;
  tables.watched = object;
  tables.last_armed_physical = physical;
  ++tables.arms;
  return true;
}

void SetHexVariable(const wchar_t* name, uint32_t value) {
  // Eight hex digits and the terminating zero.
  wchar_t text[9];
  swprintf(text, std::size(text), L"%08X", value);
  SetEnvironmentVariableW(name, text);
}

// Hands the page and the descriptor address over through the process environment, as eight-digit
// hex text.
void PublishCopyTarget(uint32_t object, uint32_t physical, uint32_t descriptor) {
  SetHexVariable(L"QZ7_TEXTURE_COPY_TARGET", physical);
  SetHexVariable(L"QZ7_TEXTURE_COPY_DESCRIPTOR", descriptor);
  QZ7_LOG_INFO("QZ7_TEXTURE_COPY_TARGET object={:08X} physical={:08X}", object, physical);
}

void ArmPayloadWatchpoint(uint8_t* base, uint32_t object, uint32_t physical, uint32_t descriptor) {
  rex::memory::Memory* memory = RuntimeMemory();
  if (memory == nullptr) return;
  // The same guest page is passed on under two host addresses: through the physical mapping here
  // and through the virtual mapping below.
  const auto native_physical = reinterpret_cast<uintptr_t>(memory->physical_membase() + (physical & 0x1FFFFFFF));
  // Physical page 01234000 becomes guest address A1234000. The heap found for that address
  // supplies the extra host offset, or 0 when there is no heap.
  const uint32_t alias = physical | 0xA0000000;
  const rex::memory::BaseHeap* heap = memory->LookupHeap(alias);
  const auto native_alias =
      reinterpret_cast<uintptr_t>(memory->virtual_membase() + alias + (heap != nullptr ? heap->host_address_offset() : 0));
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_WRITER_ARM object={:08X} physical={:08X} native_physical={:016X} native_alias={:016X} "
      "descriptor={:08X}",
      object, physical, native_physical, native_alias, descriptor);
  Qz7TexturePayloadWatchpoint(native_physical, native_alias, reinterpret_cast<uintptr_t>(qz7::GuestToHost(base, descriptor)),
                              physical);
}

// One extra reference on the texture, never released: it keeps the object alive for the
// rest of the process. At most 16 objects.
void HoldTexture(const PPCContext& ctx, uint8_t* base, uint32_t texture) {
  {
    // The count is taken before the guest call and the lock is dropped again at the end of this
    // block: Observe below locks the same non-recursive mutex.
    std::lock_guard lock(TextureTraceMutex());
    if (Tables().probed >= kMaxProbed) return;
    ++Tables().probed;
  }
  // The call works from a const context and its result comes back in a separate one, so the
  // registers of the hooked code stay as they were.
  const PPCContext done = qz7::CallGuest(ctx, base, __imp__sub_82EC07F8, kHoldProbeStack, kTextureBind,
                                         [&](PPCContext& call) { call.r3.u64 = texture; });
  const int32_t returned = done.r3.s32;
  QZ7_LOG_WARN(
      "QZ7_TEXTURE_HOLD_PROBE object={:08X} original_addref_return={} scope=process-diagnostic-only max_objects=16",
      texture, returned);
  // The added reference enters the object's own history, so that the later counts can be explained
  // from the log; log_all prints the ring at this point.
  Observe(base, texture, kMaterialParameterCall, "probe-addref", returned, true);
}

bool IsTracked(uint32_t object) {
  std::lock_guard lock(TextureTraceMutex());
  return Tables().tracked.contains(object);
}

// Out of line, so the switched-off hooks keep a small frame.
[[gnu::noinline]] void TraceRelease(PPCContext& ctx, uint8_t* base) {
  // Object and caller are saved now because the original overwrites r3 with its result.
  const uint32_t object = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  bool tracked = false;
  // Recorded before the original runs, while the object still has its reference; -1 stands for no
  // return value yet.
  qz7::GuardHookWork("sub_82E76348", [&] { tracked = Observe(base, object, caller, "release-enter", -1, false); });
  __imp__sub_82E76348(ctx, base);
  // An object that was untracked on entry gets no return event, so every release-return has its
  // release-enter.
  if (!tracked) return;
  qz7::GuardHookWork("sub_82E76348", [&] {
    // A result of 0 asks for the whole ring, since this was the last reference.
    Observe(base, object, caller, "release-return", ctx.r3.s32, ctx.r3.u32 == 0);
  });
}

[[gnu::noinline]] void TraceDestroy(const PPCContext& ctx, uint8_t* base) {
  const uint32_t object = ctx.r3.u32;
  const auto caller = static_cast<uint32_t>(ctx.lr);
  // Runs ahead of the original destroy, so the vtable and reference words are read before it
  // changes them.
  qz7::GuardHookWork("sub_82E75D70", [&] { Observe(base, object, caller, "destroy-enter", -1, true); });
}

[[gnu::noinline]] void TraceGpuBind(PPCContext& ctx, uint8_t* base) {
  const uint32_t slot = ctx.r4.u32;
  const uint32_t data = ctx.r5.u32;
  // Fetch constants are 24 bytes each, starting 1152 bytes into the device: slot 3 lies at 1152 +
  // 72 = 1224. Computed now because the call may change r3 and r4.
  const uint32_t fetch = ctx.r3.u32 + 24 * slot + 1152;
  uint32_t object = 0;
  if (slot < 32 && data != 0) {
    qz7::GuardHookWork("sub_82CB5EF0", [&] {
      // The data pointer lies inside the object, at +60 or +112, so both candidate starts are
      // looked up. If neither is tracked, object stays 0 and only the original runs.
      if (IsTracked(data - 60)) {
        object = data - 60;
      } else if (IsTracked(data - 112)) {
        object = data - 112;
      }
    });
  }
  __imp__sub_82CB5EF0(ctx, base);
  if (object == 0) return;
  // Read after the original, so the words are those the slot holds once the bind is done.
  qz7::GuardHookWork("sub_82CB5EF0", [&] { ObservePayload(base, object, fetch, "gpu-bind", true); });
}

}  // namespace

// Guards the tables for the other trace code as well. It is not recursive: do not call Observe,
// ObservePayload or IsTracked with it held.
std::mutex& TextureTraceMutex() {
  static std::mutex mutex;
  return mutex;
}

// The caller must hold TextureTraceMutex. The result is 0 until a payload has been armed.
uint32_t WatchedTextureLocked() { return Tables().watched; }

// The extern gives this const external linkage, which a namespace-scope const would otherwise
// lack.
extern const bool material_bind_trace = qz7::EnvPresent(L"QZ7_MATERIAL_BIND_TRACE");

// Returns whether the object is tracked, which TraceRelease uses to decide on its second event. A
// returned_references of -1 means that there is no result to report.
bool Observe(uint8_t* base, uint32_t object, uint32_t caller, const char* operation, int32_t returned_references,
             bool log_all) {
  if (!material_bind_trace) return false;
  // Events are copied here under the lock and logged after it, so slow logging does not block
  // other threads.
  std::vector<TextureLifetimeEvent> to_log;
  uint32_t vtable = 0;
  {
    std::lock_guard lock(TextureTraceMutex());
    const auto found = Tables().tracked.find(object);
    if (found == Tables().tracked.end()) return false;
    const TextureLifetimeEvent event{qz7::TickCount(),
                                     GetCurrentThreadId(),
                                     caller,
                                     ReadGuestWordOrZero(base, object),
                                     ReadGuestWordOrZero(base, uint64_t{object} + 4),
                                     returned_references,
                                     operation};
    LifetimeRing<64>& ring = found->second;
    ring.Append(event);
    vtable = event.vtable;
    // With payload tracing each event is printed once as it comes. Without it the whole ring is
    // printed for each of the first four events, 1 + 2 + 3 + 4 = 10 lines, and after that only
    // when log_all asks.
    if (payload_trace) {
      to_log.push_back(event);
    } else if (log_all || ring.size() < 5) {
      to_log = ring.Events();
    }
  }
  for (const TextureLifetimeEvent& event : to_log) {
    if (lifetime_lines.Take()) LogLifetimeEvent(object, event);
  }
  // The offsets +88 and +140 are used only for an object with this vtable. ObservePayload takes
  // the mutex itself, so this must stay outside the locked block.
  if (payload_trace && vtable == kTexture2dTable) {
    ObservePayload(base, object, object + 88, operation, false);
    ObservePayload(base, object, object + 140, operation, false);
  }
  return true;
}

void Qz7ObserveMaterialTexture(PPCContext& ctx, uint8_t* base, uint32_t texture, std::string_view label) {
  if (texture == 0 || !material_bind_trace || label != "Diffuse_Map") return;
  const std::optional<uint32_t> size_word = ReadGuestWord(base, texture + 20);
  // Besides selecting the textures, this keeps the dimensions below right: the mask 0x180 is
  // enough for the heights 256 and 128 only.
  if (!size_word || (*size_word != kSizeWords[0] && *size_word != kSizeWords[1])) return;
  // An unreadable word is an empty optional, which compares unequal and ends here too.
  if (ReadGuestWord(base, texture) != kTexture2dTable) return;
  const uint32_t references = ReadGuestWordOrZero(base, texture + 4);
  {
    std::lock_guard lock(TextureTraceMutex());
    LifetimeTables& tables = Tables();
    // A texture that is already in the table returns here, so the lines below run once per object
    // address.
    if (tables.tracked.size() >= kMaxTracked || !tables.tracked.try_emplace(texture).second) return;
  }
  QZ7_LOG_INFO("QZ7_TEXTURE_LIFETIME tracking object={:08X} dimensions={}x{} vtable={:08X} observed_refs={}", texture,
               *size_word >> 16, *size_word & 0x180, kTexture2dTable, references);
  // Must follow the insertion, because Observe drops events of objects that are not in the table.
  Observe(base, texture, kMaterialParameterCall, "first-material-bind", -1, false);
  // A count of 0 or above 0xFFFFF is not taken as a live reference count, and no reference is
  // added to such an object.
  if (hold_probe && references >= 1 && references <= 0xFFFFF) HoldTexture(ctx, base, texture);
}

// False means no usable fetch constant: unreadable words or a type field other than 2. True may
// still come with page_readable false, so callers must test that before using the hash.
bool ReadFetchPayload(uint8_t* base, uint32_t fetch, FetchPayload& payload) {
  // Clears what the caller passed in, so no old words or hash survive an early return.
  payload = FetchPayload{};
  if (!qz7::CopyGuestBytes(base, fetch, payload.words, sizeof(payload.words))) return false;
  // Guest words are big-endian. A word 1 of 01234052 then splits into page 01234000 and format 18.
  for (uint32_t& word : payload.words) word = __builtin_bswap32(word);
  if ((payload.words[0] & 3) != 2) return false;
  const uint32_t physical = payload.words[1] & kPhysicalMask;
  rex::memory::Memory* memory = physical != 0 ? RuntimeMemory() : nullptr;
  if (memory == nullptr) return true;
  const uint8_t* page = memory->physical_membase() + (physical & 0x1FFFFFFF);
  // Hashed from a copy: the page can be given back between its test and the reading.
  uint8_t bytes[kPageBytes];
  if (qz7::IsRangeCommittedReadable(page, kPageBytes) && CopyFaultTolerant(bytes, page, kPageBytes)) {
    payload.page_fnv64 = Fnv1a64(bytes, kPageBytes);
    payload.page_readable = true;
  }
  return true;
}

void ObservePayload(uint8_t* base, uint32_t object, uint32_t fetch, const char* reason, bool rate_limited) {
  if (!payload_trace) return;
  // The same object seen through +88, +140 and a GPU slot gives separate keys, each with its own
  // limit and last payload.
  const uint64_t key = uint64_t{object} << 32 | fetch;
  const uint64_t now = qz7::TickCount();
  PayloadState* state = nullptr;
  {
    std::lock_guard lock(TextureTraceMutex());
    auto& payloads = Tables().payloads;
    auto found = payloads.find(key);
    if (found == payloads.end()) {
      if (payloads.size() >= kMaxPayloadKeys) return;
      found = payloads.emplace(key, PayloadState{}).first;
    }
    // The pointer is used after the lock is dropped; unordered_map keeps its elements in place
    // when it grows.
    state = &found->second;  // entries are never removed
    if (state->logged >= kMaxPayloadsPerKey) return;
    // Only rate-limited calls wait: after a look at tick 1000 one at 1249 is skipped and one at
    // 1250 goes on. Other calls pass, but still move the tick.
    if (rate_limited && state->observed && now - state->tick < kPayloadInterval) return;
    state->observed = true;
    state->tick = now;
  }
  FetchPayload payload;
  if (!ReadFetchPayload(base, fetch, payload)) return;
  // Comes before the test for an unchanged payload, so arming is tried even when there is nothing
  // new to log.
  ArmWriterWatch(base, object, payload);
  {
    std::lock_guard lock(TextureTraceMutex());
    // The logged count is needed because a fresh entry's last is only a default value, not a
    // payload that was seen.
    if (state->logged > 0 && state->last == payload) return;
    state->last = payload;
    ++state->logged;
  }
  const uint32_t* words = payload.words;
  QZ7_LOG_INFO(
      "QZ7_TEXTURE_PAYLOAD object={:08X} tick={} reason={} fetch={:08X} words={:08X},{:08X},{:08X},{:08X},{:08X},"
      "{:08X} physical={:08X} format={} page_readable={} page_fnv64={:016X}",
      object, now, reason, fetch, words[0], words[1], words[2], words[3], words[4], words[5], words[1] & kPhysicalMask,
      words[1] & 0x3F, payload.page_readable, payload.page_fnv64);
}

void ArmWriterWatch(uint8_t* base, uint32_t object, const FetchPayload& payload) {
  if ((!writer_watch && !copy_trace) || !IsTargetPayload(payload)) return;
  const uint32_t physical = payload.words[1] & kPhysicalMask;
  const std::optional<uint32_t> descriptor = PayloadDescriptor(base, object, physical);
  // The claim comes last because it uses up one of the arms and sets the watched object; a payload
  // without a descriptor costs nothing.
  if (!descriptor || !ClaimArm(object, physical)) return;
  if (copy_trace) PublishCopyTarget(object, physical, *descriptor);
  if (writer_watch) ArmPayloadWatchpoint(base, object, physical, *descriptor);
}

bool IsTargetTexture(uint8_t* base, uint32_t object) {
  const TargetTextureValues& target = TargetTexture();
  // Two word reads rule out other textures before a whole page is copied and hashed. The object
  // need not be tracked.
  if (ReadGuestWordOrZero(base, object) != target.type_table ||
      ReadGuestWordOrZero(base, uint64_t{object} + 20) != target.size_word) {
    return false;
  }
  FetchPayload payload;
  return ReadFetchPayload(base, object + 88, payload) && payload.page_readable &&
         payload.page_fnv64 == target.page_fnv64;
}

TexturePayloadWatch LastTexturePayloadWatch() {
  return {watch_native_physical.load(), watch_native_alias.load(), watch_descriptor.load(), watch_physical.load()};
}

// C linkage keeps the name unmangled, so the function can be found by its plain name.
extern "C" void Qz7TexturePayloadWatchpoint(uint64_t native_physical, uint64_t native_alias, uint64_t descriptor,
                                            uint32_t physical) {
  watch_native_physical.store(native_physical);
  watch_native_alias.store(native_alias);
  watch_descriptor.store(descriptor);
  watch_physical.store(physical);
}

// Reference release; a release to 0 logs the object's whole history.
QZ7_HOOK(82E76348);
void sub_82E76348(PPCContext& ctx, uint8_t* base) {
  // TraceRelease calls the original itself; going on to the line below would release the object
  // twice.
  if (material_bind_trace) return TraceRelease(ctx, base);
  __imp__sub_82E76348(ctx, base);
}

// Destroy: the object's whole history first.
QZ7_HOOK(82E75D70);
void sub_82E75D70(PPCContext& ctx, uint8_t* base) {
  // TraceDestroy only records, so control goes on to the original in both cases.
  if (material_bind_trace) TraceDestroy(ctx, base);
  __imp__sub_82E75D70(ctx, base);
}

// GPU texture bind (r3 device, r4 fetch slot, r5 texture data): the payload of a
// tracked object, at most every 250 ms per fetch constant.
QZ7_HOOK(82CB5EF0);
void sub_82CB5EF0(PPCContext& ctx, uint8_t* base) {
  if (material_bind_trace && payload_trace) return TraceGpuBind(ctx, base);
  __imp__sub_82CB5EF0(ctx, base);
}
