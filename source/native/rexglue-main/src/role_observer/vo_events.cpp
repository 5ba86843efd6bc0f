/*
 * Intercepts the game's voice-over event dispatcher and runs up to five optional steps before
 * passing the call on. Four of them log; one may replace the parameter key in r4. They all work on
 * the same arguments: r3 the context with the event at +0xDC, r4 the key with its hash at +0x0C,
 * r5 the voice-over class and r6 the actor. Order matters: the first three traces see the key as
 * the caller passed it, while the sender trace comes after the replacement and sees the key the
 * game will get. Names and player roles are looked up late, after cheaper tests have dropped most
 * events.
 */
#include <array>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"
#include "portable/voice_over_names.h"

namespace {

// An event object is accepted only if its first word equals this value.
constexpr uint32_t kEventClass = 0x82A1CAB4;
constexpr uint32_t kPelluHash = 0x0C40910A;
constexpr uint32_t kSenderHash = 0xC6F3092E;
// Both ends are inclusive and are compared with the return address in lr, so the replacement
// applies to calls made from inside this one function.
constexpr uint32_t kRoutedFunctionBegin = 0x82F6F160;
constexpr uint32_t kRoutedFunctionLast = 0x82F6FA83;
constexpr uint32_t kMaxParameterRecords = 16;
constexpr size_t kMaxMissionParameterEntries = 256;

// The members read the environment when the object is built. The hook keeps one static object, so
// a variable changed after the first dispatch has no effect.
struct Switches {
  bool online = qz7::EnvPresent(L"QZ7_ONLINE_VO_TRACE");
  bool ono = qz7::EnvPresent(L"QZ7_ONO_TRACE");
  bool mission = qz7::EnvPresent(L"QZ7_MISSION_VO_TRACE");
  bool route_fix = qz7::EnvPresent(L"QZ7_COOP_ROUTE_FIX");
  bool identity = qz7::EnvPresent(L"QZ7_VO_IDENTITY_TRACE");
};

// The dispatched event object (its class checked) and its name, read through the
// cached range test.
uint32_t EventOf(uint8_t* base, const PPCContext& ctx) {
  // The sum is made in 64 bits so that a bad r3 cannot wrap to a low address: 0xFFFFFF80 + 0xDC
  // stays 0x10000005C instead of becoming 0x5C.
  const uint32_t event = ReadUsableGuestWord(base, uint64_t{ctx.r3.u32} + 0xDC).value_or(0);
  // An unreadable word is an empty optional, which equals no class value, so it also gives 0.
  return ReadUsableGuestWord(base, event) == kEventClass ? event : 0;
}
std::string EventName(uint8_t* base, uint32_t event) {
  return event != 0 ? ReadGuestText(base, ReadUsableGuestWord(base, uint64_t{event} + 8).value_or(0)) : std::string();
}

// The event and its name through the own process's memory read, for the parameter traces.
struct ProcessEvent {
  // An event of 0 means no valid event; the name address and the head then stay zero too.
  uint32_t event = 0;
  uint32_t name_address = 0;
  char head[4] = {};
};
ProcessEvent ReadProcessEvent(uint8_t* base, const PPCContext& ctx) {
  ProcessEvent read;
  const uint32_t event = ReadUsableGuestWordOrZero(base, ctx.r3.u32 + 0xDC);
  // The sum above is made in 32 bits and may have wrapped. This test throws such a result away
  // before it is used.
  if (ctx.r3.u32 > 0xFFFFFFFFu - 0xDC || ReadUsableGuestWordOrZero(base, event) != kEventClass) return read;
  read.event = event;
  read.name_address = ReadUsableGuestWordOrZero(base, event + 8);
  const uint32_t head = ReadUsableGuestWordOrZero(base, read.name_address);
  // The first character is in the word's top byte: 0x47656E65 shifted by 24 gives 0x47, "G", and
  // the whole word gives "Gene". One word read is enough to sort out most events without fetching
  // the full name.
  for (int i = 0; i < 4; ++i) read.head[i] = static_cast<char>(head >> (24 - 8 * i));
  return read;
}
bool HeadIs(const ProcessEvent& event, std::string_view head) {
  // The length is given because the four characters have no terminating zero.
  return std::string_view(event.head, 4) == head;
}

const char* RoleOf(uint32_t actor, bool found, uint32_t human, uint32_t partner) {
  // Zero is sorted out first, since a soldier that was not found is also 0 and would match an
  // actor of 0.
  if (!found || actor == 0) return "other";
  if (actor == human) return "human";
  return actor == partner ? "partner" : "other";
}

std::string_view KeyName(uint32_t hash) {
  switch (hash) {
    case 0x0C40910A:
      return "PELLU";
    case 0x677CD87E:
      return "SP_AlphaPlayer";
    case 0xC6F3092E:
      return "Sender";
    case 0xE497AC62:
      return "SP_BravoPlayer";
    default:
      return "unknown";
  }
}

void TraceGrenadeEvent(uint8_t* base, const PPCContext& ctx) {
  static qz7::LogBudget lines(64);
  const std::string name = EventName(base, EventOf(base, ctx));
  std::string lower = name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The name is tested before the budget is touched, so other events do not use up the 64 lines.
  if (lower.find("grenade") == std::string::npos || !lines.Take()) return;
  QZ7_LOG_WARN("QZ7_ONLINE_VO_EVENT event={} actor={:08X} key_hash={:08X} context={:08X}", name, ctx.r6.u32,
               ReadUsableGuestWord(base, uint64_t{ctx.r4.u32} + 0x0C).value_or(0), ctx.r3.u32);
}

void TraceOnoParameter(uint8_t* base, const PPCContext& ctx) {
  static std::atomic<uint32_t> OnoParameterLogCount[2][4];
  const ProcessEvent event = ReadProcessEvent(base, ctx);
  if (event.event == 0 || (!HeadIs(event, "Gene") && !HeadIs(event, "Frie"))) return;
  const std::string name = ReadGuestStringChecked(base, event.name_address);
  const int kind = OnoParameterKind(name);
  const uint32_t actor = ctx.r6.u32;
  // The kind indexes the second dimension of the counter array, so OnoParameterKind must stay
  // under 4; negative means the event is not one of these.
  if (kind < 0 || actor == 0) return;
  uint32_t human = 0;
  uint32_t partner = 0;
  // The lookup can succeed for an actor that is neither soldier, so the actor is compared here as
  // well.
  if (!HumanAndPartnerForActor(base, actor, human, partner) || (actor != human && actor != partner)) return;
  const int role = actor == human ? 0 : 1;
  // Each pair of role and kind has its own 32 lines, at most 256 in total, so a frequent kind
  // cannot crowd out a rare one.
  if (OnoParameterLogCount[role][kind].fetch_add(1, std::memory_order_relaxed) >= 32) return;
  const uint32_t key_hash = ReadUsableGuestWordOrZero(base, ctx.r4.u32 + 0x0C);
  QZ7_LOG_WARN(
      "QZ7_ONO_PARAMETER event={} kind={} context={:08X} key={:08X} key_hash={:08X} sender={} actor={:08X} role={} "
      "vo_class={:08X} human={:08X} partner={:08X} bravo={} lr={:08X}",
      name, kind, ctx.r3.u32, ctx.r4.u32, key_hash, key_hash == kSenderHash, actor, role == 0 ? "human" : "partner",
      ctx.r5.u32, human, partner, BravoMode.load(std::memory_order_relaxed) != 0, static_cast<uint32_t>(ctx.lr));
}

// Mission event names such as "OS_04_01" or "DL-D_04_05_01": the first "_" at index 2
// to 5, followed by a digit or "-".
bool IsMissionEventName(std::string_view name) {
  const size_t underscore = name.find('_');
  // "OS_04_01" passes with the underscore at 2 and "DL-D_04_05_01" with it at 4. "Friendly_Hit"
  // has it at 8 and fails, and "OS_" fails because nothing follows.
  if (underscore == std::string_view::npos || underscore < 2 || underscore > 5 || underscore + 1 >= name.size()) {
    return false;
  }
  const char next = name[underscore + 1];
  return (next >= '0' && next <= '9') || next == '-';
}

// The same (actor, key, event) at most once a second.
bool MissionParameterDue(uint32_t actor, uint32_t key_hash, uint32_t event) {
  static std::mutex mutex;
  static std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint64_t> MissionParameterTable;
  const uint64_t now = qz7::TickCount();
  std::lock_guard lock(mutex);
  // The table is emptied as a whole once it holds 257 entries. The cost is that a repeat within
  // the second may be logged once more.
  if (MissionParameterTable.size() > kMaxMissionParameterEntries) MissionParameterTable.clear();
  const auto [entry, inserted] = MissionParameterTable.try_emplace({actor, key_hash, event}, now);
  // The stored time moves only when a line is due. A parameter sent without pause is therefore
  // logged again at 1000 ms, rather than being held back for as long as it repeats.
  if (!inserted && now - entry->second <= 999) return false;
  entry->second = now;
  return true;
}

void TraceMissionParameter(uint8_t* base, const PPCContext& ctx) {
  static qz7::LogBudget lines(2048);
  const ProcessEvent event = ReadProcessEvent(base, ctx);
  if (HeadIs(event, "Frie") || HeadIs(event, "Gene") || HeadIs(event, "Enem")) return;
  const std::string name = ReadGuestStringChecked(base, event.name_address);
  if (name.empty() || !IsMissionEventName(name)) return;
  const uint32_t key_hash = ReadUsableGuestWordOrZero(base, ctx.r4.u32 + 0x0C);
  const uint32_t actor = ctx.r6.u32;
  // The repeat test comes first so that suppressed repeats do not spend the line budget.
  if (!MissionParameterDue(actor, key_hash, event.event) || !lines.Take()) return;
  uint32_t human = 0;
  uint32_t partner = 0;
  const bool found = FindHumanAndPartnerSoldiers(base, human, partner);
  const auto voice = [&](uint32_t soldier) { return soldier != 0 ? SoldierVoiceObject(base, soldier) : 0; };
  QZ7_LOG_WARN(
      "QZ7_MISSION_VO_PARAMETER event={} key={} key_hash={:08X} actor={:08X} role={} vo_class={:08X} actor_vo={:08X} "
      "human={:08X} partner={:08X} human_vo={:08X} partner_vo={:08X} bravo={} lr={:08X}",
      name, KeyName(key_hash), key_hash, actor, RoleOf(actor, found, human, partner), ctx.r5.u32, voice(actor), human,
      partner, voice(human), voice(partner), BravoMode.load(std::memory_order_relaxed) != 0,
      static_cast<uint32_t>(ctx.lr));
}

bool IsRoutedParameterEvent(std::string_view name) {
  // The comparison is exact, including case: "Os_04" matches, "OS_04" does not.
  static constexpr std::array<std::string_view, 6> kEvents{"OS_04_01", "Os_04",    "Os_05",
                                                           "OS_05_00", "OS_04_02", "OS_04_03"};
  for (const std::string_view event : kEvents) {
    if (name == event) return true;
  }
  return false;
}

// In Bravo mode, a PELLU key of the routed function's events is replaced by the event's
// own parameter record with the same two hashes, when exactly one record has them.
void FixRoutedParameter(uint8_t* base, PPCContext& ctx) {
  static qz7::LogBudget lines(64);
  const uint32_t key = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  if (BravoMode.load(std::memory_order_relaxed) == 0 || caller < kRoutedFunctionBegin || caller > kRoutedFunctionLast) {
    return;
  }
  const std::optional<uint32_t> key_hash = ReadUsableGuestWord(base, uint64_t{key} + 0x0C);
  // An unreadable key gives an empty optional, which differs from the hash and ends here.
  if (key_hash != kPelluHash) return;
  const uint32_t event = EventOf(base, ctx);
  const std::string name = EventName(base, event);
  if (!IsRoutedParameterEvent(name)) return;
  const std::optional<uint32_t> table = ReadUsableGuestWord(base, uint64_t{event} + 0x10);
  if (!table) return;
  // The record count is the word just before the table. The test for 4 keeps the subtraction from
  // wrapping on a tiny address.
  const uint32_t count = *table >= 4 ? ReadUsableGuestWord(base, uint64_t{*table} - 4).value_or(0) : 0;
  // More than 16 records is taken as a bad count and the call is left alone, instead of searching
  // the first 16.
  if (count > kMaxParameterRecords || !IsUsableGuestRange(base, *table, 4ull * count) ||
      !IsUsableGuestRange(base, key, 16)) {
    return;
  }
  const uint32_t key_first = ReadUsableGuestWord(base, uint64_t{key} + 0x08).value_or(0);
  const uint32_t key_second = ReadUsableGuestWord(base, uint64_t{key} + 0x0C).value_or(0);
  uint32_t match = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const std::optional<uint32_t> record = ReadUsableGuestWord(base, uint64_t{*table} + 4 * i);
    if (!record || !IsUsableGuestRange(base, *record, 16)) continue;
    // Both hash words must agree. The same record listed twice still counts as one match, because
    // addresses are compared below.
    if (ReadUsableGuestWord(base, uint64_t{*record} + 0x0C).value_or(0) != key_second ||
        ReadUsableGuestWord(base, uint64_t{*record} + 0x08).value_or(0) != key_first) {
      continue;
    }
    if (match != 0 && match != *record) return;  // two different records: ambiguous
    match = *record;
  }
  // Without a match, or when the caller already passed the event's own record, r4 stays as it is.
  if (match == 0 || match == key) return;
  ctx.r4.u64 = match;
  if (lines.Take()) {
    QZ7_LOG_WARN("QZ7_COOP_PARAMETER event={} key={:08X}->{:08X} hash={:08X} actor={:08X}; original value", name, key,
                 match, *key_hash, ctx.r6.u32);
  }
}

void TraceSender(uint8_t* base, const PPCContext& ctx) {
  static qz7::LogBudget lines(128);
  if (ReadUsableGuestWord(base, uint64_t{ctx.r4.u32} + 0x0C) != kSenderHash) return;
  const std::string name = EventName(base, EventOf(base, ctx));
  // These are exact names, so other events of the same families are not logged.
  if (name != "Friendly_ONO_Wounded_Crawl" && name != "Friendly_Hit" && name != "General_Hit") return;
  if (!lines.Take()) return;
  uint32_t human = 0;
  uint32_t partner = 0;
  const bool resolved = FindHumanAndPartnerSoldiers(base, human, partner);
  QZ7_LOG_WARN(
      "QZ7_VO_SENDER event={} context={:08X} actor={:08X} vo_class={:08X} human={:08X} partner={:08X} resolved={} "
      "bravo={} lr={:08X}",
      name, ctx.r3.u32, ctx.r6.u32, ctx.r5.u32, human, partner, resolved,
      BravoMode.load(std::memory_order_relaxed) != 0, static_cast<uint32_t>(ctx.lr));
}

}  // namespace

// The voice-over event dispatcher.
QZ7_HOOK(82E5D630);
void sub_82E5D630(PPCContext& ctx, uint8_t* base) {
  // Each step has a guard of its own. The game's dispatcher is called after them with the same
  // context, so a change to r4 reaches it.
  static const Switches switches;
  qz7::GuardHookWork(__func__, [&] { if (switches.online) TraceGrenadeEvent(base, ctx); });
  qz7::GuardHookWork(__func__, [&] { if (switches.ono) TraceOnoParameter(base, ctx); });
  qz7::GuardHookWork(__func__, [&] { if (switches.mission) TraceMissionParameter(base, ctx); });
  qz7::GuardHookWork(__func__, [&] { if (switches.route_fix) FixRoutedParameter(base, ctx); });
  qz7::GuardHookWork(__func__, [&] { if (switches.identity) TraceSender(base, ctx); });
  __imp__sub_82E5D630(ctx, base);
}
