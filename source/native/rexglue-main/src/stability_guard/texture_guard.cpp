#include "stability_guard/stability_guard.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "soldier_observer/soldier_observer.h"
#include "texture_lifetime_trace/texture_lifetime_trace.h"

namespace {

constexpr uint32_t kImageBegin = 0x82A00000;
constexpr uint32_t kImageEnd = 0x843A0000;
constexpr uint32_t kMaterialParameterCall = 0x82E9FE34;
constexpr uint32_t kTypeSlot14 = 56;
constexpr size_t kMaxInvalidPairs = 256;
constexpr size_t kMaxMaterialPairs = 2048;
constexpr uint32_t kLabelBytes = 63;

bool InImage(uint32_t word) { return word >= kImageBegin && word < kImageEnd; }

struct TextureTest {
  bool valid = false;
  uint32_t type_table = 0;  // 0 when unreadable
  uint32_t slot14 = 0;      // 0 when not read
};

// Type tables whose slot 14 was found in the image. The image holds the tables and is
// never released, so a texture with such a table needs one load instead of two (the
// guard runs on every bind of the render thread). Shared without a lock.
class RecentTypeTables {
 public:
  bool Contains(uint32_t table) const {
    for (const std::atomic<uint32_t>& entry : entries_) {
      if (entry.load(std::memory_order_relaxed) == table) return true;
    }
    return false;
  }
  void Add(uint32_t table) {
    const uint32_t slot = next_.fetch_add(1, std::memory_order_relaxed) % std::size(entries_);
    entries_[slot].store(table, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint32_t> entries_[8] = {};
  std::atomic<uint32_t> next_{0};
};

RecentTypeTables recent_type_tables;

// `recent`: a table of RecentTypeTables counts as valid without its slot 14 (then 0).
TextureTest TestTexture(uint8_t* base, uint32_t texture, bool recent = true) {
  TextureTest test;
  // A released object whose page is gone, no-access or guarded reads as nothing.
  const std::optional<uint32_t> type_table = ReadGuestWord(base, texture);
  if (!type_table) return test;
  const uint32_t table = *type_table;
  test.type_table = table;
  if (!InImage(table)) return test;
  if (recent && recent_type_tables.Contains(table)) {
    test.valid = true;
    return test;
  }
  const std::optional<uint32_t> slot = ReadGuestWord(base, uint64_t{table} + kTypeSlot14);
  test.slot14 = slot.value_or(0);
  test.valid = slot && InImage(*slot);
  if (test.valid) recent_type_tables.Add(table);
  return test;
}

const char* BindSource(uint32_t texture, bool valid, bool guard_disabled) {
  if (texture == 0) return "explicit-default";
  if (valid) return "valid-object";
  return guard_disabled ? "invalid-unguarded" : "guard-default";
}

void TraceMaterialBind(PPCContext& ctx, uint8_t* base, bool guard_disabled) {
  static qz7::BoundedKeySet<std::pair<uint32_t, uint32_t>, kMaxMaterialPairs> traced;
  const uint32_t material = ctx.r28.u32;
  const uint32_t texture = ctx.r5.u32;
  if (!traced.InsertNew({material, texture})) return;
  const TextureTest test = texture != 0 ? TestTexture(base, texture, false) : TextureTest{};
  const uint32_t entry = ctx.r29.u32 - 39;
  const std::optional<std::string> label = ReadProtectedString(base, entry, kLabelBytes);
  if (test.valid && label) Qz7ObserveMaterialTexture(ctx, base, texture, *label);
  QZ7_LOG_INFO(
      "QZ7_MATERIAL_BIND material={:08X} context={:08X} slot=0 texture={:08X} source={} srgb={} entry={:08X} "
      "label={} vtable={:08X} fn14={:08X} texture_words:{}",
      material, ctx.r3.u32, texture, BindSource(texture, test.valid, guard_disabled), ctx.r6.u64 & 0xFF, entry,
      label.value_or("unreadable"), test.type_table, test.slot14, DumpGuestWords(base, texture, 20));
}

void LogTextureOrigin(const PPCContext& ctx, uint8_t* base, uint32_t texture) {
  const uint32_t parameter = ctx.r9.u32;
  const uint32_t entry = ctx.r29.u32 - 39;
  const bool matches = parameter != 0 && ReadGuestWord(base, uint64_t{parameter} + 16) == texture;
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
  if (reported.size() >= kMaxInvalidPairs || !reported.insert({texture, caller}).second) return;
  Observe(base, texture, caller, "invalid-material-bind", -1, true);
  QZ7_LOG_WARN(
      "QZ7_TEXTURE_GUARD invalid texture {:08X} (vtable {:08X}, [14] {:08X}) slot={} srgb={} context={:08X} "
      "caller={:08X}, bound default instead (#{})",
      texture, test.type_table, test.slot14, ctx.r4.u32, ctx.r6.u64 & 0xFF, ctx.r3.u32, caller, number);
  if (caller == kMaterialParameterCall) LogTextureOrigin(ctx, base, texture);
}

bool GuardDisabled() {
  static const bool guard_disabled = qz7::EnvPresent(L"QZ7_NO_TEXTURE_GUARD");
  return guard_disabled;
}

void AnnounceGuard() {
  QZ7_LOG_INFO("QZ7_TEXTURE_GUARD hook active, fallback {}", GuardDisabled() ? "disabled" : "enabled");
}

void TraceAndObserve(PPCContext& ctx, uint8_t* base) {
  static const bool material_trace = qz7::EnvPresent(L"QZ7_MATERIAL_BIND_TRACE");
  Qz7ObserveTextureParameter(ctx, base, ctx.r5.u32);
  if (material_trace && ctx.r4.u32 == 0) TraceMaterialBind(ctx, base, GuardDisabled());
}

void ReplaceInvalidTexture(PPCContext& ctx, uint8_t* base, uint32_t caller, const TextureTest& test) {
  static std::atomic<uint32_t> invalid_count{0};
  const uint32_t texture = ctx.r5.u32;
  const uint32_t number = invalid_count.fetch_add(1, std::memory_order_relaxed) + 1;
  ctx.r5.u64 = 0;  // first, so that a failed report still binds the default texture
  qz7::GuardHookWork("sub_82E73440", [&] { ReportInvalidTexture(ctx, base, texture, caller, test, number); });
}

}  // namespace

std::string DumpGuestWords(uint8_t* base, uint32_t address, uint32_t count) {
  if (address == 0) return " null";
  std::string text;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> word = ReadGuestWord(base, uint64_t{address} + 4ull * i);
    text += word ? fmt::format(" +{:X}={:08X}", 4 * i, *word) : fmt::format(" +{:X}=unreadable", 4 * i);
  }
  return text;
}

namespace {

// CopyUntilZero found no 0 byte.
constexpr uint32_t kNoZero = UINT32_MAX;

// Copies the guest bytes [address + from, address + to) into `out` + from; the offset of
// the first 0 byte among them, kNoZero when none came, nothing when a byte could not be
// read now (its page given back since the test).
std::optional<uint32_t> CopyUntilZero(uint8_t* base, uint32_t address, uint32_t from, uint32_t to, char* out) {
  if (!qz7::CopyGuestBytes(base, address + from, out + from, to - from)) return std::nullopt;
  const void* zero = std::memchr(out + from, 0, to - from);
  return zero != nullptr ? static_cast<uint32_t>(static_cast<const char*>(zero) - out) : kNoZero;
}

}  // namespace

std::optional<uint32_t> ReadProtectedChars(uint8_t* base, uint32_t address, uint32_t max_bytes, bool keep_cut,
                                           char* out) {
  if (address < qz7::kGuestFloor) return std::nullopt;
  const auto limit = static_cast<uint32_t>(std::min<uint64_t>(max_bytes, 0x100000000ull - address));
  const uint32_t to_page_end = 0x1000 - (address & 0xFFF);
  const uint32_t first = std::min(limit, to_page_end);
  if (!IsGuestRangeReadable(base, address, first)) return std::nullopt;
  std::optional<uint32_t> length = CopyUntilZero(base, address, 0, first, out);
  if (!length) return std::nullopt;
  if (*length != kNoZero) return length;
  if (first < limit) {  // a longer text must lie in the region of its first page's part
    if (!IsGuestRangeReadable(base, address, limit)) return std::nullopt;
    length = CopyUntilZero(base, address, first, limit, out);
    if (!length) return std::nullopt;
    if (*length != kNoZero) return length;
  }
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

// A live texture costs one or two non-faulting loads and no guarded scope: the guard runs
// on every bind of the render thread.
QZ7_HOOK(82E73440);
void sub_82E73440(PPCContext& ctx, uint8_t* base) {
  [[maybe_unused]] static const bool announced = [] {
    qz7::GuardHookWork("sub_82E73440", AnnounceGuard);
    return true;
  }();
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  if (caller == kMaterialParameterCall) qz7::GuardHookWork(__func__, [&] { TraceAndObserve(ctx, base); });
  const uint32_t texture = ctx.r5.u32;
  if (texture == 0 || GuardDisabled()) {
    __imp__sub_82E73440(ctx, base);
    return;
  }
  const TextureTest test = TestTexture(base, texture);
  if (!test.valid) ReplaceInvalidTexture(ctx, base, caller, test);
  __imp__sub_82E73440(ctx, base);
}
