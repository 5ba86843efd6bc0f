/*
 * Checks the texture argument of one hooked guest bind before the game's own code receives it. The
 * hook passes the guest registers to the guard, which reads the object's first word and one slot
 * of the table it points to, and sets r5 to 0 when either fails the image range test. The original
 * function then runs with whatever r5 holds. Optional tracing and bounded reports sit beside this
 * path and keep their state in function-local statics. The dump and string helpers outside the
 * namespace read guest memory through range tests.
 */
#include "stability_guard.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "hook_toolkit.h"
#include "qz7_main_translated.h"
#include "soldier_observer.h"
#include "texture_lifetime_trace.h"

namespace {

constexpr uint32_t kImageBegin = 0x82A00000;
constexpr uint32_t kImageEnd = 0x843A0000;
// Compared with the return address in lr. The code relies on r28, r29 and r9 as material, entry
// and parameter only for binds from this call.
constexpr uint32_t kMaterialParameterCall = 0x82E9FE34;
// Byte offset of slot 14 in a table of 4-byte words: 14 * 4 = 56.
constexpr uint32_t kTypeSlot14 = 56;
constexpr size_t kMaxInvalidPairs = 256;
constexpr size_t kMaxMaterialPairs = 2048;
constexpr uint32_t kLabelBytes = 63;

bool InImage(uint32_t word) { return word >= kImageBegin && word < kImageEnd; }

// The word through the cached range test: a released object on a decommitted page reads
// as nothing instead of faulting.
std::optional<uint32_t> ReadWord(uint8_t* base, uint64_t address) {
  // The address is 64-bit so that a sum past the top of guest memory is refused instead of
  // wrapping to a low address: 0xFFFFFFF8 + 8 gives 0x100000000 and reads as nothing.
  if (address > 0xFFFFFFFCull) return std::nullopt;
  return ReadGuestWord(base, static_cast<uint32_t>(address));
}

struct TextureTest {
  bool valid = false;
  uint32_t type_table = 0;  // 0 when unreadable
  uint32_t slot14 = 0;      // 0 when not read
};

TextureTest TestTexture(uint8_t* base, uint32_t texture) {
  TextureTest test;
  const std::optional<uint32_t> table = ReadWord(base, texture);
  if (!table) return test;
  test.type_table = *table;
  // Tested before the table is followed, so an arbitrary first word is not used as a pointer. The
  // word stays in type_table for the log.
  if (!InImage(*table)) return test;
  const std::optional<uint32_t> slot = ReadWord(base, uint64_t{*table} + kTypeSlot14);
  test.slot14 = slot.value_or(0);
  test.valid = slot && InImage(*slot);
  return test;
}

const char* BindSource(uint32_t texture, bool valid, bool guard_disabled) {
  // Must come first: texture 0 is never tested and arrives with valid false, so it would otherwise
  // be labelled invalid.
  if (texture == 0) return "explicit-default";
  if (valid) return "valid-object";
  return guard_disabled ? "invalid-unguarded" : "guard-default";
}

void TraceMaterialBind(PPCContext& ctx, uint8_t* base, bool guard_disabled) {
  static qz7::BoundedKeySet<std::pair<uint32_t, uint32_t>, kMaxMaterialPairs> traced;
  const uint32_t material = ctx.r28.u32;
  const uint32_t texture = ctx.r5.u32;
  if (!traced.InsertNew({material, texture})) return;
  const TextureTest test = texture != 0 ? TestTexture(base, texture) : TextureTest{};
  const uint32_t entry = ctx.r29.u32 - 39;
  const std::optional<std::string> label = ReadProtectedString(base, entry, kLabelBytes);
  if (test.valid && label) Qz7ObserveMaterialTexture(ctx, base, texture, *label);
  // Runs before the guard changes r5, so the line shows the texture the game passed, and source
  // tells what the guard is about to do with it.
  QZ7_LOG_INFO(
      "QZ7_MATERIAL_BIND material={:08X} context={:08X} slot=0 texture={:08X} source={} srgb={} entry={:08X} "
      "label={} vtable={:08X} fn14={:08X} texture_words:{}",
      material, ctx.r3.u32, texture, BindSource(texture, test.valid, guard_disabled), ctx.r6.u64 & 0xFF, entry,
      label.value_or("unreadable"), test.type_table, test.slot14, DumpGuestWords(base, texture, 20));
}

// The texture comes as an argument because r5 is already 0 here. r9 counts as the parameter only
// if its word at +16 equals the texture; an unreadable word compares unequal.
void LogTextureOrigin(const PPCContext& ctx, uint8_t* base, uint32_t texture) {
  const uint32_t parameter = ctx.r9.u32;
  const uint32_t entry = ctx.r29.u32 - 39;
  const bool matches = parameter != 0 && ReadWord(base, uint64_t{parameter} + 16) == texture;
  QZ7_LOG_WARN(
      "QZ7_TEXTURE_ORIGIN material={:08X} entry={:08X} parameter={:08X} parameter_matches={} texture={:08X} "
      "material_tail:{} entry_words:{} parameter_words:{} texture_words:{}",
      ctx.r28.u32, entry, parameter, matches, texture, DumpGuestWords(base, ctx.r28.u32 + 688, 12),
      DumpGuestWords(base, entry, 10), matches ? DumpGuestWords(base, parameter, 8) : std::string(" not proven"),
      DumpGuestWords(base, texture, 20));
}

// Reports an invalid (texture, caller) pair the first time, at most 256 pairs. The set's
// mutex is taken before the lifetime trace's own.
void ReportInvalidTexture(const PPCContext& ctx, uint8_t* base, uint32_t texture, uint32_t caller,
                          const TextureTest& test, uint32_t number) {
  static std::mutex mutex;
  static std::set<std::pair<uint32_t, uint32_t>> reported;
  std::lock_guard lock(mutex);
  // The size test comes first, so a full set takes no further pairs. One texture bound from two
  // callers gives two reports.
  if (reported.size() >= kMaxInvalidPairs || !reported.insert({texture, caller}).second) return;
  Observe(base, texture, caller, "invalid-material-bind", -1, true);
  // The number counts every replaced bind, including those not reported, so it can jump between
  // lines.
  QZ7_LOG_WARN(
      "QZ7_TEXTURE_GUARD invalid texture {:08X} (vtable {:08X}, [14] {:08X}) slot={} srgb={} context={:08X} "
      "caller={:08X}, bound default instead (#{})",
      texture, test.type_table, test.slot14, ctx.r4.u32, ctx.r6.u64 & 0xFF, ctx.r3.u32, caller, number);
  if (caller == kMaterialParameterCall) LogTextureOrigin(ctx, base, texture);
}

void GuardTextureBind(PPCContext& ctx, uint8_t* base, uint32_t caller) {
  static const bool guard_disabled = qz7::EnvPresent(L"QZ7_NO_TEXTURE_GUARD");
  static const bool material_trace = qz7::EnvPresent(L"QZ7_MATERIAL_BIND_TRACE");
  static std::atomic<uint32_t> invalid_count{0};
  [[maybe_unused]] static const bool announced = [] {
    QZ7_LOG_INFO("QZ7_TEXTURE_GUARD hook active, fallback {}", guard_disabled ? "disabled" : "enabled");
    return true;
  }();
  const uint32_t texture = ctx.r5.u32;
  // Done ahead of the early return below, so null textures and a disabled guard are still
  // observed.
  if (caller == kMaterialParameterCall) {
    Qz7ObserveTextureParameter(ctx, base, texture);
    if (material_trace && ctx.r4.u32 == 0) TraceMaterialBind(ctx, base, guard_disabled);
  }
  if (texture == 0 || guard_disabled) return;
  const TextureTest test = TestTexture(base, texture);
  if (test.valid) return;
  const uint32_t number = invalid_count.fetch_add(1, std::memory_order_relaxed) + 1;
  ctx.r5.u64 = 0;  // first, so that a failed report still binds the default texture
  ReportInvalidTexture(ctx, base, texture, caller, test, number);
}

}  // namespace

std::string DumpGuestWords(uint8_t* base, uint32_t address, uint32_t count) {
  if (address == 0) return " null";
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> word = ReadWord(base, uint64_t{address} + 4ull * i);
    text += word ? fmt::format(" +{:X}={:08X}", 4 * i, *word) : fmt::format(" +{:X}=unreadable", 4 * i);
  }
  return text;
}

std::optional<uint32_t> ReadProtectedChars(uint8_t* base, uint32_t address, uint32_t max_bytes, bool keep_cut,
                                           char* out) {
  if (address < qz7::kGuestFloor) return std::nullopt;
  // Shortened at the top of guest memory: address 0xFFFFFFF0 with max_bytes 63 gives 16.
  const auto limit = static_cast<uint32_t>(std::min<uint64_t>(max_bytes, 0x100000000ull - address));
  // Testing only up to the page end first lets a short string just before an unreadable page
  // succeed. At 0x82B00FF0 that is 16 bytes; the full limit is tested only if no 0 came among
  // them.
  const uint32_t to_page_end = 0x1000 - (address & 0xFFF);
  uint32_t readable = std::min(limit, to_page_end);
  if (!IsGuestRangeReadable(base, address, readable)) return std::nullopt;
  for (uint32_t i = 0; i < limit; ++i) {
    if (i == readable) {  // the rest must lie in the same region
      if (!IsGuestRangeReadable(base, address, limit)) return std::nullopt;
      readable = limit;
    }
    const char c = static_cast<char>(GuestByteAt(base, address + i));
    // The length excludes the 0, which is not written to out.
    if (c == '\0') return i;
    out[i] = c;
  }
  // A limit shortened by the end of guest memory does not count as a cut string.
  if (keep_cut && limit == max_bytes) return limit;
  return std::nullopt;
}

std::optional<std::string> ReadProtectedString(uint8_t* base, uint32_t address, uint32_t max_bytes, bool keep_cut) {
  std::string text(max_bytes, '\0');
  const std::optional<uint32_t> length = ReadProtectedChars(base, address, max_bytes, keep_cut, text.data());
  if (!length) return std::nullopt;
  text.resize(*length);
  return text;
}

QZ7_HOOK(82E73440);
void sub_82E73440(PPCContext& ctx, uint8_t* base) {
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  qz7::GuardHookWork(__func__, [&] { GuardTextureBind(ctx, base, caller); });
  // Called outside the guarded work and after it, so the bind sees the replaced r5.
  __imp__sub_82E73440(ctx, base);
}
