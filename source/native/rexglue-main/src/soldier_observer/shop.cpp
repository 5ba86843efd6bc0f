// Shop, cosmetics and profile hooks: buyable cosmetics, and traces of purchases, profile
// writes, profile key lookups and the shop screens.

#include <algorithm>
#include <cctype>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "soldier_observer/hooks.h"

namespace {

constexpr uint32_t kPurchaseItemStateReturn = 0x833032B8;
constexpr uint32_t kProfileStoreItemStateReturn = 0x83303348;
constexpr uint32_t kProfileRecordsGlobal = 0x8413870C;
constexpr uint32_t kBankKeyGlobal = 0x84080A64;
constexpr uint32_t kBuyableState = 4;
constexpr uint32_t kStateField = 0xC;

std::mutex BuyableItemsMutex;
std::set<GuestAddress> BuyableItemsLogged;  // guarded by BuyableItemsMutex
qz7::BoundedKeySet<std::string, 8192> SeenProfileKeys;
std::atomic<uint64_t> LastItemStateKey{0};
std::atomic<uint64_t> LastScreenStateKey{0};

bool ProfileWriteTraceSwitch() { return qz7::EnvPresent(L"QZ7_PROFILE_WRITE_TRACE"); }

void MakeCosmeticBuyable(PPCContext& ctx, uint8_t* base, GuestAddress item) {
  if (item > 0xFFFFFFD4u || !IsGuestRangeReadable(base, item, 44)) return;
  const uint32_t state = ctx.r3.u32;
  const uint32_t unlocks = GuestWordAt(base, item + 28);
  if (state == 8 && unlocks >= soldier_hooks::kLowestGuestAddress + 4 && ReadGuestWordOrZero(base, unlocks - 4) != 0) {
    return;
  }
  if ((state & kStateField) == kBuyableState) return;
  const uint32_t name_address = GuestWordAt(base, item + 8);
  if (!IsGuestRangeReadable(base, name_address, 8)) return;
  const std::string name = ReadGuestString(base, name_address);
  if (!IsCosmeticAssetPath(name)) return;
  const uint32_t buyable = (state & ~kStateField) | kBuyableState;
  ctx.r3.u64 = buyable;
  std::lock_guard lock(BuyableItemsMutex);
  if (BuyableItemsLogged.insert(item).second) {
    QZ7_LOG_WARN("QZ7_COSMETICS_BUYABLE '{}' state={:X} -> {:X} cost={}", name, state, buyable,
                 GuestWordAt(base, item + 32));
  }
}

// Where a purchase keeps the bank balance: the shop's profile record and the bank key.
struct Bank {
  bool keyed = false;     // the shop and the key pointer passed their checks
  bool readable = false;  // the record is one the game can read from
  uint32_t record = 0;
  uint32_t key = 0;
};

Bank FindBank(uint8_t* base, GuestAddress shop) {
  Bank bank;
  const std::optional<uint32_t> index = shop >= 0xFFFC ? ReadGuestWord(base, shop + 4) : std::nullopt;
  if (!index) return bank;
  bank.record = ReadGuestWordOrZero(base, kProfileRecordsGlobal) + *index * 0xE20 + 0x190;
  bank.key = ReadGuestWordOrZero(base, kBankKeyGlobal);
  bank.keyed = bank.key != 0;
  bank.readable = bank.keyed && bank.record >= soldier_hooks::kLowestGuestAddress;
  return bank;
}

// The balance as the game reads it, through the stored-value hook on a copy of the
// registers; -1 when there is none to read.
int32_t ReadBank(const PPCContext& ctx, uint8_t* base, const Bank& bank) {
  if (!bank.readable) return -1;
  PPCContext read = ctx;
  read.r3.u64 = bank.record;
  read.r4.u64 = bank.key;
  read.r5.u64 = 0;
  sub_82F7C0B0(read, base);
  return read.r3.s32;
}

void LogPurchase(uint8_t* base, const Bank& bank, GuestAddress item, int32_t before, int32_t after, uint8_t result) {
  const std::string key = bank.keyed ? ReadGuestString(base, bank.key) : std::string();
  const bool item_readable = IsGuestRangeReadable(base, item, 36);
  const uint32_t cost = item_readable ? GuestWordAt(base, item + 32) : 0;
  const std::string name = item_readable ? ReadGuestString(base, GuestWordAt(base, item + 8)) : "?";
  QZ7_LOG_WARN("QZ7_SHOP purchase '{}' cost={} key='{}' bank {} -> {} result={}", name, cost, key, before, after,
               result);
}

void TraceShopScreen(const char* hook, bool trace, const PPCContext& ctx, uint8_t* base) {
  if (!trace) return;
  const GuestAddress screen = ctx.r3.u32;
  const bool readable = screen <= 0xFFFFFF78u && IsGuestRangeReadable(base, screen, 136);
  QZ7_LOG_WARN("QZ7_SHOP_UI {} this={:08X} +128={:08X} +132={:08X} +60={:08X} lr={:08X}", hook, screen,
               readable ? GuestWordAt(base, screen + 128) : 0, readable ? GuestWordAt(base, screen + 132) : 0,
               readable ? GuestWordAt(base, screen + 60) : 0, static_cast<uint32_t>(ctx.lr));
}

// True when the signature differs from the previous line's.
bool NewSignature(std::atomic<uint64_t>& last, uint64_t signature) { return last.exchange(signature) != signature; }

}  // namespace

bool CosmeticsBuyableSwitch() { return qz7::EnvStartsWithOne(L"QZ7_COSMETICS_BUYABLE", 4); }

bool IsCosmeticAssetPath(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  const std::string_view path(lower);
  return path.starts_with("qz7_customization/masks/") || path.starts_with("qz7_customization/outfits/") ||
         path.starts_with("qz7_customization/tattoos/");
}

// The state of a shop item (r4 the item; r3 on return the state).
QZ7_HOOK(83301E48);
void sub_83301E48(PPCContext& ctx, uint8_t* base) {
  const GuestAddress item = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_83301E48(ctx, base);
  static const bool buyable = CosmeticsBuyableSwitch();
  if (!buyable || caller == kPurchaseItemStateReturn || caller == kProfileStoreItemStateReturn) return;
  qz7::GuardHookWork(__func__, [&] { MakeCosmeticBuyable(ctx, base, item); });
}

// Buys a shop item (r3 the shop context, r4 the item).
QZ7_HOOK(83303230);
void sub_83303230(PPCContext& ctx, uint8_t* base) {
  const GuestAddress item = ctx.r4.u32;
  Bank bank;
  qz7::GuardHookWork(__func__, [&] { bank = FindBank(base, ctx.r3.u32); });
  const int32_t before = ReadBank(ctx, base, bank);
  __imp__sub_83303230(ctx, base);
  const int32_t after = ReadBank(ctx, base, bank);
  qz7::GuardHookWork(__func__, [&] { LogPurchase(base, bank, item, before, after, ctx.r3.u8); });
}

// Writes a profile value (r3 the container, r4 the key, r5 the value).
QZ7_HOOK(82F7E2B8);
void sub_82F7E2B8(PPCContext& ctx, uint8_t* base) {
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] {
    if (!trace || !ReadGuestWord(base, ctx.r4.u32)) return;
    QZ7_LOG_WARN("QZ7_PROFILE_WRITE key='{}' value={} container={:08X} lr={:08X}", ReadGuestString(base, ctx.r4.u32),
                 ctx.r5.s32, ctx.r3.u32, static_cast<uint32_t>(ctx.lr));
  });
  __imp__sub_82F7E2B8(ctx, base);
}

// A shop screen handler.
QZ7_HOOK(834D14C8);
void sub_834D14C8(PPCContext& ctx, uint8_t* base) {
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] { TraceShopScreen("sub_834D14C8", trace, ctx, base); });
  __imp__sub_834D14C8(ctx, base);
}

// A shop screen handler.
QZ7_HOOK(834D1650);
void sub_834D1650(PPCContext& ctx, uint8_t* base) {
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] { TraceShopScreen("sub_834D1650", trace, ctx, base); });
  __imp__sub_834D1650(ctx, base);
}

// A shop screen handler.
QZ7_HOOK(834D2960);
void sub_834D2960(PPCContext& ctx, uint8_t* base) {
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] { TraceShopScreen("sub_834D2960", trace, ctx, base); });
  __imp__sub_834D2960(ctx, base);
}

// A shop screen handler.
QZ7_HOOK(834DD438);
void sub_834DD438(PPCContext& ctx, uint8_t* base) {
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] { TraceShopScreen("sub_834DD438", trace, ctx, base); });
  __imp__sub_834DD438(ctx, base);
}

// A shop screen handler.
QZ7_HOOK(834DD5C8);
void sub_834DD5C8(PPCContext& ctx, uint8_t* base) {
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] { TraceShopScreen("sub_834DD5C8", trace, ctx, base); });
  __imp__sub_834DD5C8(ctx, base);
}

// The item state on the shop screen (r4 the item id; r3 on return the state).
QZ7_HOOK(834C95B8);
void sub_834C95B8(PPCContext& ctx, uint8_t* base) {
  const uint32_t id = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_834C95B8(ctx, base);
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] {
    const uint64_t signature = (ctx.r3.u64 & 0xF) | ((uint64_t{id} << 32) ^ (uint64_t{caller} << 4));
    if (!trace || !NewSignature(LastItemStateKey, signature)) return;
    QZ7_LOG_WARN("QZ7_SHOP_UI item id={:08X} -> state {} lr={:08X}", id, ctx.r3.s32, caller);
  });
}

// The shop screen's state (r3 on return).
QZ7_HOOK(834D83E8);
void sub_834D83E8(PPCContext& ctx, uint8_t* base) {
  const uint32_t r4 = ctx.r4.u32;
  const uint32_t r5 = ctx.r5.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_834D83E8(ctx, base);
  static const bool trace = ProfileWriteTraceSwitch();
  qz7::GuardHookWork(__func__, [&] {
    const uint64_t signature = (ctx.r3.u64 & 0xFF) | ((uint64_t{r4} << 32) ^ (uint64_t{r5} << 8));
    if (!trace || !NewSignature(LastScreenStateKey, signature)) return;
    QZ7_LOG_WARN("QZ7_SHOP_UI state r4={:08X} r5={:08X} -> {} lr={:08X}", r4, r5, ctx.r3.s32, caller);
  });
}

// Looks up a profile key in a key map (r4 the map, r5 the key).
QZ7_HOOK(82F7A610);
void sub_82F7A610(PPCContext& ctx, uint8_t* base) {
  static const bool trace = qz7::EnvPresent(L"QZ7_PROFILE_KEYS");
  qz7::GuardHookWork(__func__, [&] {
    const std::optional<uint32_t> key_address = trace ? ReadGuestWord(base, ctx.r5.u32) : std::nullopt;
    if (!key_address) return;
    const std::string key = ReadGuestString(base, *key_address);
    const uint32_t caller = static_cast<uint32_t>(ctx.lr);
    if (key.empty() || !SeenProfileKeys.InsertNew(fmt::format("{}@{:08X}", key, caller))) return;
    QZ7_LOG_WARN("QZ7_PROFILE_KEY '{}' map={:08X} lr={:08X}", key, ctx.r4.u32, caller);
  });
  __imp__sub_82F7A610(ctx, base);
}
