// Story unlocking: every chapter reads as unlocked, and every level loses the list of
// conditions that would keep it locked.

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "soldier_observer/hooks.h"

namespace {

constexpr uint32_t kLevelAssetType = 0x82C02D1C;
// The game function that adds a newly reached chapter to the stored value.
constexpr uint32_t kChapterMergeBegin = 0x832FEC18;
constexpr uint32_t kChapterMergeEnd = 0x832FECCF;
constexpr uint32_t kAllChapters = 0xFFFFFFFF;

std::mutex ChapterKeysMutex;
std::set<std::string> ChapterKeysLogged;  // guarded by ChapterKeysMutex

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool IsChapterKey(std::string_view key) {
  return key.size() >= 7 && key.substr(0, 6) == "Unlock" && std::all_of(key.begin() + 6, key.end(), IsHexDigit);
}

void ReportAllChapters(PPCContext& ctx, uint8_t* base, GuestAddress key_address) {
  const std::string key = ReadGuestString(base, key_address);
  if (!IsChapterKey(key)) return;
  const uint32_t stored = ctx.r3.u32;
  ctx.r3.u64 = kAllChapters;
  std::lock_guard lock(ChapterKeysMutex);
  if (ChapterKeysLogged.insert(key).second) {
    QZ7_LOG_WARN("QZ7_UNLOCK_MISSIONS chapter key '{}' stored={:08X}; all chapters reported", key, stored);
  }
}

std::string DescribeConditions(uint8_t* base, GuestAddress conditions, uint32_t count) {
  std::string list;
  for (uint32_t i = 0; i < std::min(count, 16u); ++i) {
    const std::optional<uint32_t> condition = ReadGuestWord(base, conditions + 4 * i);
    if (!condition) break;
    list += fmt::format(" '{}'", ReadGuestString(base, *condition));
  }
  return list;
}

// Empties the unlocking conditions of a level asset at `level`, whose first 48 bytes are
// copied at `copy`; false when it is none.
bool UnlockLevel(uint8_t* base, GuestAddress level, const uint8_t* copy) {
  if (qz7::LoadBE32(copy) != kLevelAssetType) return false;
  const uint32_t conditions = qz7::LoadBE32(copy + 16);
  if (conditions < soldier_hooks::kLowestGuestAddress + 4) return false;
  const std::optional<uint32_t> count = ReadGuestWord(base, conditions - 4);
  if (!count || *count < 1 || *count > 63 || !StoreGuestWord(base, conditions - 4, 0)) return false;
  if (soldier_hooks::WarnEnabled()) {
    QZ7_LOG_WARN("QZ7_UNLOCK_MISSIONS level {:08X} '{}' unlocked_by count={}:{} -> 0", level,
                 ReadGuestString(base, qz7::LoadBE32(copy + 8)), *count,
                 DescribeConditions(base, conditions, *count));
  }
  return true;
}

}  // namespace

// Returns the value stored under a key (r4 the key's address).
QZ7_HOOK(82F7C0B0);
void sub_82F7C0B0(PPCContext& ctx, uint8_t* base) {
  const uint32_t key_address = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_82F7C0B0(ctx, base);
  static const bool unlock = qz7::EnvPresent(L"QZ7_UNLOCK_MISSIONS");
  if (!unlock || (caller >= kChapterMergeBegin && caller <= kChapterMergeEnd)) return;
  qz7::GuardHookWork(__func__, [&] { ReportAllChapters(ctx, base, key_address); });
}

void UnlockScan(uint8_t* base) {
  for (;;) {
    uint32_t unlocked = 0;
    soldier_hooks::ForEachGuestChunk(base, 48, [&](const uint8_t* copy, size_t chunk, size_t copied,
                                                   GuestAddress address) {
      for (size_t level = 0; level < chunk && level + 48 <= copied; level += 4) {
        if (UnlockLevel(base, address + static_cast<uint32_t>(level), copy + level)) ++unlocked;
      }
      return true;
    });
    if (unlocked != 0) QZ7_LOG_WARN("QZ7_UNLOCK_MISSIONS pass: {} levels unlocked", unlocked);
    qz7::SleepMilliseconds(30000);
  }
}
