/*
 * Intercepts three voice-over functions of the game: a property query, the naming of a speaker,
 * and the choice of a one-liner package. The query hook can overwrite the IsAI answer in Bravo
 * mode; the other two only trace. All three save the arguments they need before the game's
 * function runs and read its results afterwards. The package hook also publishes a record for its
 * thread while the game's function runs, and puts the former one back before logging. The lookup
 * of the human and partner soldiers, with a short cache per thread, serves the one-liner traces.
 */
#include <array>
#include <atomic>
#include <map>
#include <string_view>
#include <tuple>

#include "toolkit/bounded_table.h"
#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"

namespace {

constexpr uint32_t kPlayerClass = 0x82A3F850;
constexpr uint32_t kOtherPlayerClass = 0x82A576F0;
constexpr uint32_t kPropertyHashes = 0x841BE838;
// This is the word for "IsAI" in the table at kPropertyHashes: index 21 of the names below,
// 0x841BE838 + 4 * 21 = 0x841BE88C. The names must keep their order, because their index gives the
// address.
constexpr uint32_t kIsAiHash = 0x841BE88C;
constexpr uint64_t kHumanPartnerCacheMs = 200;
constexpr size_t kMaxPackageEntries = 64;
constexpr size_t kMaxTraceKeys = 4096;

constexpr std::array<std::string_view, 24> VoPropertyNames{
    "Person",          "Health",           "NormalizedHealth", "Position",        "TeamId",         "CurrentWeapon",
    "CurrentVehicle",  "ManDownTime",      "LastHealthChange", "IsDead",          "IsManDown",      "GetClosestTeammate",
    "GetClosestEnemy", "ClosestAttacker",  "ClosestShooter",   "Attackers",       "Shooters",       "TotalEnemies",
    "IsInCover",       "IsHeadShot",       "Partner",          "IsAI",            "Killer",         "WasAgonizing"};

struct HumanPartnerCache {
  uint32_t human = 0;
  uint32_t partner = 0;
  uint64_t tick = 0;  // 0: never filled
};
qz7::ThreadSlot<HumanPartnerCache> human_partner_cache;

// The comparison covers all three fields, so a change in any one makes a new trace line.
struct OnoPackage {
  uint32_t package;
  uint32_t name_hash;
  uint32_t component;
  bool operator==(const OnoPackage&) const = default;
};
// Made on the thread's first package line, released when the thread ends.
qz7::ThreadSlot<std::map<uint32_t, OnoPackage>> OnoPackageTable;

std::string PropertyName(uint8_t* base, uint32_t hash) {
  if (hash != 0) {
    for (uint32_t i = 0; i < VoPropertyNames.size(); ++i) {
      // An unreadable word is an empty optional and matches nothing, so the hash falls through to
      // its numeric name.
      if (ReadUsableGuestWord(base, kPropertyHashes + 4 * i) == hash) return std::string(VoPropertyNames[i]);
    }
  }
  return fmt::format("hash_{:08X}", hash);
}

struct PropertyPlayer {
  uint32_t player = 0;
  bool is_player = false;
  // 255 means not read. It must not be taken for a set flag, so is_player has to be tested before
  // these two are used.
  uint8_t bot = 255;
  uint8_t pai = 255;
};

PropertyPlayer PlayerOfSoldier(uint8_t* base, uint32_t soldier) {
  PropertyPlayer found;
  found.player = ReadUsableGuestWordOrZero(base, uint64_t{soldier} + 0xCC);
  // The range reaches the last byte used, +0x348, which is why the reads after it can go without
  // their own tests.
  if (!IsUsableGuestRange(base, found.player, 0x349)) return found;
  const uint32_t type = GuestWordAt(base, found.player);
  if (type != kPlayerClass && type != kOtherPlayerClass) return found;
  found.is_player = true;
  found.bot = GuestByteAt(base, found.player + 0x324);
  found.pai = GuestByteAt(base, found.player + 0x348);
  return found;
}

void TracePropertyAnswer(uint8_t* base, uint32_t caller, uint32_t soldier, uint32_t hash, uint32_t handled,
                         uint32_t value_record, const PropertyPlayer& player, const char* tag) {
  using Key = std::tuple<uint32_t, uint32_t, uint32_t>;
  static qz7::BoundedTable<Key, uint32_t> table(kMaxTraceKeys);
  const uint32_t type = ReadUsableGuestWordOrZero(base, uint64_t{value_record} + 0x28);
  const uint32_t data = ReadUsableGuestWordOrZero(base, value_record);
  bool log = false;
  bool filled = false;
  {
    std::lock_guard lock(table.mutex());
    const auto slot = table.FindOrInsert({caller, soldier, hash});
    filled = slot.filled;
    // The size already includes a key inserted just now. The entry that brings the table to 4096
    // is stored but not logged, and from then on changes to known keys are not logged either.
    const bool room = table.size() <= kMaxTraceKeys - 1;
    if (slot.inserted) {
      *slot.value = data;
      log = room;
    } else if (slot.value != nullptr && room && (type == 0 || type == 1) && *slot.value != data) {
      *slot.value = data;
      log = true;
    }
  }
  if (filled) QZ7_LOG_WARN("QZ7_VOPROP table full ({} keys); trace stopped", kMaxTraceKeys);
  if (!log) return;
  QZ7_LOG_WARN(
      "QZ7_VOPROP {} soldier={:08X} player={:08X} bot={} pai={} handled={} type={} data={:08X}{} lr={:08X}",
      PropertyName(base, hash), soldier, player.player, player.bot, player.pai, handled, type, data, tag, caller);
}

void TraceSpeaker(uint32_t object, const std::string& requested, uint32_t override_word, uint32_t hash,
                  uint32_t caller) {
  static qz7::BoundedTable<uint32_t, std::string> table(kMaxTraceKeys);
  bool log = false;
  bool filled = false;
  {
    std::lock_guard lock(table.mutex());
    const auto slot = table.FindOrInsert(object);
    filled = slot.filled;
    // One line for each object, and another whenever it is given a different name; the same name
    // again is silent.
    if (slot.value != nullptr && (slot.inserted || *slot.value != requested)) {
      *slot.value = requested;
      log = true;
    }
  }
  if (filled) QZ7_LOG_WARN("QZ7_VOICE speaker table full ({} keys); trace stopped", kMaxTraceKeys);
  if (log) {
    QZ7_LOG_WARN("QZ7_VOICE speaker object={:08X} name='{}' override={:08X} hash={:08X} lr={:08X}", object, requested,
                 override_word, hash, caller);
  }
}

// Puts this thread's package record back on every way out.
class PackageScope {
 public:
  // The former record is read before the new one is set, so nested scopes unwind to the outer
  // record.
  explicit PackageScope(OnoPackageRecord* record) : previous_(ActiveOnoPackageRecord()) {
    SetActiveOnoPackageRecord(record);
  }
  ~PackageScope() { SetActiveOnoPackageRecord(previous_); }
  // A copy would put the former record back a second time, possibly over a newer one.
  PackageScope(const PackageScope&) = delete;
  PackageScope& operator=(const PackageScope&) = delete;

 private:
  OnoPackageRecord* previous_;
};

void TracePackage(const OnoPackageRecord& record, bool human, uint32_t package, uint32_t caller) {
  static qz7::LogBudget lines(128);
  const OnoPackage now{package, record.name_hash, record.component};
  std::map<uint32_t, OnoPackage>& table = OnoPackageTable.Get();
  const auto found = table.find(record.actor);
  if (found != table.end() && found->second == now) return;
  table[record.actor] = now;
  // This also drops the entry just added when the 65th actor arrives. The next choice for each
  // actor is then logged again even if unchanged.
  if (table.size() > kMaxPackageEntries) table.clear();
  if (!lines.Take()) return;
  QZ7_LOG_WARN(
      "QZ7_ONO_PACKAGE actor={:08X} role={} component={:08X} name_hash={:08X} cached_before={:08X} package={:08X} "
      "bravo={} lr={:08X}",
      record.actor, human ? "human" : "partner", record.component, record.name_hash, record.cached_value, package,
      BravoMode.load(std::memory_order_relaxed) != 0, caller);
}

}  // namespace

// Looks the pair up at most every 200 ms for actors that are neither soldier. With the cache
// filled at 1000, a stranger at 1150 gets false and one at 1200 causes a new lookup. On false the
// two outputs are not written.
bool HumanAndPartnerForActor(uint8_t* base, uint32_t actor, uint32_t& human, uint32_t& partner) {
  HumanPartnerCache& cache = human_partner_cache.Get();
  const uint64_t now = qz7::TickCount();
  if (cache.tick == 0 || now - cache.tick >= kHumanPartnerCacheMs) {
    FindHumanAndPartnerSoldiers(base, cache.human, cache.partner);
    // Tick 0 is kept for "never filled", so a real count of 0 is stored as 1.
    cache.tick = now != 0 ? now : 1;
    human = cache.human;
    partner = cache.partner;
    // True here means only that a lookup was made, not that the actor is one of the two; callers
    // must compare it themselves.
    return true;
  }
  if (actor != cache.human && actor != cache.partner) return false;
  // A hit in the cache is not trusted for the answer: the pair is looked up again, so the outputs
  // are current.
  return FindHumanAndPartnerSoldiers(base, human, partner);
}

// The voice-over property query (r5 the name, r6 the soldier, r7 the value).
QZ7_HOOK(83356FA0);
void sub_83356FA0(PPCContext& ctx, uint8_t* base) {
  static const bool isai_swap = qz7::EnvPresent(L"QZ7_VO_ISAI_SWAP");
  uint32_t hash = 0;
  qz7::GuardHookWork(__func__, [&] { hash = ReadUsableGuestWordOrZero(base, uint64_t{ctx.r5.u32} + 0x0C); });
  const uint32_t soldier = ctx.r6.u32;
  const uint32_t value_record = ctx.r7.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  __imp__sub_83356FA0(ctx, base);
  // Saved now because the guest call below may use r3 for its own argument.
  const uint32_t handled = ctx.r3.u32;
  qz7::GuardHookWork(__func__, [&] {
    const PropertyPlayer player = PlayerOfSoldier(base, soldier);
    const bool human = player.bot == 0;
    // The answer is replaced only if the game handled the query and the soldier belongs to a
    // recognised player that is either human or has a nonzero pai byte. Other bots keep the game's
    // answer.
    const bool swap = hash != 0 && hash == ReadUsableGuestWordOrZero(base, kIsAiHash) && player.is_player &&
                      handled != 0 && BravoMode.load(std::memory_order_relaxed) != 0 && isai_swap &&
                      (human || player.pai != 0);
    if (swap) {
      qz7::CallGuest(ctx, base, __imp__sub_82E41600, 0, 0x83356FA0, [&](PPCContext& call) {
        call.r3.u64 = value_record;
        // The two sides trade answers: the human (bot 0) is reported as AI with 1, the partner
        // with 0.
        call.r4.u64 = human ? 1 : 0;
        call.r5.u64 = 0;
      });
    }
    if (IsRoleTraceEnabled()) {
      // The value record is read inside this call, after the swap, so the line shows what the
      // caller will receive.
      TracePropertyAnswer(base, caller, soldier, hash, handled, value_record, player, swap ? " (IsAI swapped)" : "");
    }
  });
}

// The speaker identity of a voice package (r3 the package, r4 the speaker name).
QZ7_HOOK(83350AB0);
void sub_83350AB0(PPCContext& ctx, uint8_t* base) {
  static const bool identity_trace = qz7::EnvPresent(L"QZ7_VO_IDENTITY_TRACE") || qz7::EnvPresent(L"QZ7_ONO_TRACE");
  static qz7::LogBudget identity_lines(128);
  const uint32_t object = ctx.r3.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  uint32_t override_word = 0;
  std::string requested;
  qz7::GuardHookWork(__func__, [&] {
    // The override word is read before the game's function and the hash at +0x10 after it, so a
    // line pairs the state on entry with the final hash.
    override_word = ReadUsableGuestWordOrZero(base, uint64_t{object} + 0x14);
    // r4 does not point to the text itself but to a word that holds its address.
    const std::optional<uint32_t> name = ReadUsableGuestWord(base, ctx.r4.u32);
    if (name) requested = ReadGuestText(base, *name);
  });
  __imp__sub_83350AB0(ctx, base);
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t hash = ReadUsableGuestWordOrZero(base, uint64_t{object} + 0x10);
    if (identity_trace && (requested == "Alpha" || requested == "Bravo") && identity_lines.Take()) {
      QZ7_LOG_WARN(
          "QZ7_VO_IDENTITY soldier={:08X} player={:08X} package_object={:08X} requested={} final_hash={:08X} "
          "override={:08X} bravo={} lr={:08X}",
          VoiceSelectSoldier(), VoiceSelectPlayer(), object, requested, hash, override_word,
          BravoMode.load(std::memory_order_relaxed) != 0, caller);
    }
    if (IsRoleTraceEnabled()) TraceSpeaker(object, requested, override_word, hash, caller);
  });
}

// The one-liner package choice (r4 the actor).
QZ7_HOOK(83357CC8);
void sub_83357CC8(PPCContext& ctx, uint8_t* base) {
  static const bool ono_trace = qz7::EnvPresent(L"QZ7_ONO_TRACE");
  const uint32_t actor = ctx.r4.u32;
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  bool traced = false;
  bool human = false;
  if (ono_trace && actor != 0) {
    qz7::GuardHookWork(__func__, [&] {
      uint32_t human_soldier = 0;
      uint32_t partner_soldier = 0;
      // On false the actor is not one of the two as far as the cache knows, and traced stays
      // false.
      if (!HumanAndPartnerForActor(base, actor, human_soldier, partner_soldier)) return;
      traced = actor == human_soldier || actor == partner_soldier;
      human = actor == human_soldier;
    });
  }
  if (!traced) {
    // This path leaves the thread's record untouched, so an outer traced choice on the same thread
    // stays active.
    __imp__sub_83357CC8(ctx, base);
    return;
  }
  // The record must outlive the scope that publishes its address. The inner block ends the scope
  // first, so the pointer is withdrawn before the record is logged or destroyed.
  OnoPackageRecord record{actor};
  {
    PackageScope scope(&record);
    __imp__sub_83357CC8(ctx, base);
  }
  const uint32_t package = ctx.r3.u32;
  qz7::GuardHookWork(__func__, [&] { TracePackage(record, human, package, caller); });
}
