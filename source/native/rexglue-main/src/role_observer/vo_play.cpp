/*
 * Wraps two game functions that take a voice-over play request and logs what was asked for and
 * whether it was accepted. Both hooks go through ObservePlayRequest: before the game's function
 * runs, the observers copy registers and guest memory into records on the stack, and after it
 * returns the log functions add the result and write the lines. An observer that gives up leaves
 * its record in a state the log functions skip. Environment variables choose the traces, and
 * per-thread tables hold back repeats.
 */
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"
#include "portable/voice_over_names.h"

namespace {

// Return addresses compared with the link register. Registers r21, r24 and r25 are read as
// conversation, clip and track only when the call came from one of these two places.
constexpr uint32_t kRequestFromDispatcher = 0x82E5EC30;
constexpr uint32_t kWaveRequestFromDispatcher = 0x82E5EC40;
constexpr uint32_t kPlayerManager = 0x841350DC;
constexpr uint32_t kPlayerClass = 0x82A3F850;
constexpr size_t kMaxLogEntries = 128;
constexpr uint64_t kRepeatMs = 1000;

struct OnoPlayRecord {
  uint32_t actor = 0;
  uint32_t wave = 0;
  uint32_t track = 0;
  uint32_t clip = 0;
  uint32_t conversation = 0;
  uint32_t vo_class = 0;
  uint32_t caller = 0;
  uint32_t human = 0;
  uint32_t partner = 0;
  // Role is 0 for the human and 1 for the partner. Role and kind index OnoPlayLogCount, so a
  // record with either still at -1 is not logged.
  int role = -1;
  int kind = -1;
  bool bravo = false;
  std::string wave_name;
};

// An empty wave_name marks a record with nothing to log.
struct MissionPlayRecord {
  uint32_t actor = 0;
  uint32_t wave = 0;
  uint32_t track = 0;
  uint32_t clip = 0;
  uint32_t conversation = 0;
  uint32_t caller = 0;
  std::string wave_name;
};

using PlayKey = std::tuple<uint32_t, uint32_t, uint32_t>;  // clip, wave, actor
// The last request that passed the filter. Held-back repeats don't move the tick, so a steady
// stream still passes once a second.
struct PlayLogged {
  bool accepted;
  uint64_t tick;
};
using PlayLogTable = std::map<PlayKey, PlayLogged>;
// Made on the thread's first play line, released when the thread ends.
qz7::ThreadSlot<PlayLogTable> OnoPlayLogTable;
// Kept apart from the other table, so that a line of one trace can't hold back the other's line
// for the same key.
qz7::ThreadSlot<PlayLogTable> MissionPlayLogTable;

// Indexed by role, then kind, and shared by all threads; a kind must stay below 4.
std::atomic<uint32_t> OnoPlayLogCount[2][4];

bool MissionTrace() {
  static const bool on = qz7::EnvPresent(L"QZ7_MISSION_VO_TRACE");
  return on;
}
bool OnlineTrace() {
  static const bool on = qz7::EnvPresent(L"QZ7_ONLINE_VO_TRACE");
  return on;
}

// The track's value: the word at the word its +8 points to.
std::optional<uint32_t> TrackValue(uint8_t* base, uint32_t track) {
  // Widened before the addition, so a track of 0xFFFFFFFC doesn't wrap round to address 4.
  const std::optional<uint32_t> link = ReadUsableGuestWord(base, uint64_t{track} + 8);
  return link ? ReadUsableGuestWord(base, *link) : std::nullopt;
}

// The value lies 4 past the actor: 0x40001004 gives 0x40001000. Smaller values give 0 instead of
// wrapping.
uint32_t ActorOfValue(uint32_t value) { return value >= 4 ? value - 4 : 0; }

std::string WaveName(uint8_t* base, uint32_t wave) {
  return ReadGuestStringChecked(base, ReadUsableGuestWordOrZero(base, wave + 8));
}

// One line per key and accept state per second on this thread.
bool PassesRepeatFilter(PlayLogTable& table, const PlayKey& key, bool accepted) {
  // Dropping the whole table bounds its size; the cost is that a recent repeat may pass early.
  if (table.size() > kMaxLogEntries) table.clear();
  const uint64_t now = qz7::TickCount();
  const auto found = table.find(key);
  // After an accepted play at tick 5000, another at 5400 is held back and one at 6000 passes. A
  // refused play at 5400 passes at once and replaces the entry.
  if (found != table.end() && found->second.accepted == accepted && now - found->second.tick < kRepeatMs) return false;
  table[key] = {accepted, now};
  return true;
}

void ObserveOnoPlay(const PPCContext& ctx, uint8_t* base, uint32_t wave, OnoPlayRecord& record) {
  static const bool ono_trace = qz7::EnvPresent(L"QZ7_ONO_TRACE");
  static qz7::LogBudget unresolved_lines(8);
  if (!ono_trace) return;
  const uint32_t track = ctx.r25.u32;
  const std::optional<uint32_t> value = TrackValue(base, track);
  // A value of 4 would mean actor 0, so it is turned away too.
  if (!value || *value <= 4) return;
  const uint32_t actor = *value - 4;
  record.actor = actor;
  if (!HumanAndPartnerForActor(base, actor, record.human, record.partner)) return;
  if (actor != record.human && actor != record.partner) return;
  record.role = actor == record.human ? 0 : 1;
  const uint32_t name_pointer = ReadUsableGuestWordOrZero(base, wave + 8);
  record.wave_name = ReadGuestStringChecked(base, name_pointer);
  record.kind = OnoPathKind(record.wave_name);
  if (record.kind >= 0) {
    record.wave = wave;
    record.track = track;
    record.clip = ctx.r24.u32;
    record.conversation = ctx.r21.u32;
    record.vo_class = ReadUsableGuestWordOrZero(base, track + 0x0C);
    record.caller = static_cast<uint32_t>(ctx.lr);
    record.bravo = BravoMode.load(std::memory_order_relaxed) != 0;
  } else if (record.wave_name.empty() && unresolved_lines.Take()) {
    // Reached only for a name that couldn't be read; a readable name of no known kind is passed
    // over silently.
    QZ7_LOG_WARN("QZ7_ONO_UNRESOLVED actor={:08X} wave={:08X} name_pointer={:08X}; no valid asset path", actor, wave,
                 name_pointer);
  }
}

void ObserveMissionPlay(const PPCContext& ctx, uint8_t* base, uint32_t wave, MissionPlayRecord& record) {
  if (!MissionTrace() && !OnlineTrace()) return;
  std::string name = WaveName(base, wave);
  // The online trace also takes names outside the mission paths, provided their voice is known.
  if (!IsMissionVoPath(name) && (!OnlineTrace() || VoPathRole(name) == "unknown")) return;
  record.track = ctx.r25.u32;
  // An unreadable track leaves actor 0, and the play is still recorded.
  record.actor = ActorOfValue(TrackValue(base, record.track).value_or(0));
  record.wave_name = std::move(name);
  record.wave = wave;
  record.clip = ctx.r24.u32;
  record.conversation = ctx.r21.u32;
  record.caller = static_cast<uint32_t>(ctx.lr);
}

void LogOnoPlay(const OnoPlayRecord& record, bool accepted) {
  if (record.role < 0 || record.kind < 0) return;
  // Filtered before counting, so repeats don't use up the 32 lines of their role and kind.
  if (!PassesRepeatFilter(OnoPlayLogTable.Get(), {record.clip, record.wave, record.actor}, accepted)) return;
  if (OnoPlayLogCount[record.role][record.kind].fetch_add(1, std::memory_order_relaxed) >= 32) return;
  const bool human = record.role == 0;
  const std::string_view voice = VoPathRole(record.wave_name);
  // With bravo off, the human should sound like Alpha and the partner like Bravo; with it on, the
  // two trade.
  const std::string_view expected = human == record.bravo ? "Bravo" : "Alpha";
  const bool mismatch = voice != "unknown" && voice != expected;
  QZ7_LOG_WARN(
      "QZ7_ONO_PLAY kind={} actor={:08X} role={} human={:08X} partner={:08X} vo_class={:08X} conversation={:08X} "
      "track={:08X} clip={:08X} wave={:08X} wave_name={} wave_voice={} expected={} candidate_mismatch={} accepted={} "
      "bravo={} lr={:08X}",
      record.kind, record.actor, human ? "human" : "partner", record.human, record.partner, record.vo_class,
      record.conversation, record.track, record.clip, record.wave, record.wave_name, voice, expected, mismatch,
      accepted, record.bravo, record.caller);
}

void LogMissionView(uint8_t* base, const MissionPlayRecord& record, bool accepted) {
  static qz7::LogBudget lines(2048);
  if (!lines.Take()) return;
  uint32_t human = 0;
  uint32_t partner = 0;
  // Without an actor the search is skipped, and the role below becomes "other" rather than
  // matching a human of 0.
  const bool found = record.actor != 0 && FindHumanAndPartnerSoldiers(base, human, partner);
  if (!found) human = partner = 0;
  const char* role = !found ? "other" : record.actor == human ? "human" : record.actor == partner ? "partner" : "other";
  const bool bravo = BravoMode.load(std::memory_order_relaxed) != 0;
  std::string_view expected = "-";
  if (std::string_view(role) == "human") expected = bravo ? "bravo" : "alpha";
  if (std::string_view(role) == "partner") expected = bravo ? "alpha" : "bravo";
  const std::string speaker = MissionVoSpeaker(record.wave_name);
  const bool mismatch = expected != "-" && (speaker == "alpha" || speaker == "bravo") && speaker != expected;
  QZ7_LOG_WARN(
      "QZ7_MISSION_VO_PLAY actor={:08X} role={} speaker={} expected={} speaker_mismatch={} accepted={} wave={:08X} "
      "wave_name={} conversation={:08X} track={:08X} clip={:08X} human={:08X} partner={:08X} bravo={} lr={:08X}",
      record.actor, role, speaker, expected, mismatch, accepted, record.wave, record.wave_name, record.conversation,
      record.track, record.clip, human, partner, bravo, record.caller);
}

// The network view: the listed player whose soldier speaks.
void LogOnlineView(uint8_t* base, const MissionPlayRecord& record, bool accepted) {
  static std::atomic<uint32_t> lines{0};
  // A cheap way out once the limit is reached; the fetch_add below settles it when threads race.
  if (lines.load(std::memory_order_relaxed) >= 192) return;
  const uint32_t list = ReadUsableGuestWordOrZero(base, ReadUsableGuestWordOrZero(base, kPlayerManager) + 0x34);
  if (list == 0) return;
  const uint32_t local = ReadUsableGuestWordOrZero(base, list + 0xB8);
  const uint32_t begin = ReadUsableGuestWordOrZero(base, list + 0x98);
  const uint32_t end = ReadUsableGuestWordOrZero(base, list + 0x9C);
  // The upper bound keeps the 64-byte window within 32 bits: 0xFFFFFFBF + 64 is 0xFFFFFFFF.
  if (begin < 1 || begin > 0xFFFFFFBFu || begin >= end) return;
  // Looks at no more than 16 four-byte entries, however long the list claims to be.
  for (uint64_t at = begin; at < end && at < uint64_t{begin} + 64; at += 4) {
    const uint32_t player = ReadUsableGuestWordOrZero(base, static_cast<uint32_t>(at));
    if (ReadUsableGuestWordOrZero(base, player) != kPlayerClass || SoldierOfPlayer(base, player) != record.actor)
      continue;
    if (lines.fetch_add(1, std::memory_order_relaxed) >= 192) return;
    // The byte at 0x459 must end by 0xE0000000. Flags of 00 can also mean that it wasn't read.
    const uint8_t flags = player >= 0x40000000u && uint64_t{player} + 0x45A <= 0xE0000000u
                              ? qz7::ReadGuestByte(base, player + 0x459).value_or(0)
                              : 0;
    QZ7_LOG_WARN("QZ7_ONLINE_VO actor={:08X} player={:08X} local={} flags={:02X} wave_voice={} accepted={} wave={} "
                 "swapped={}",
                 record.actor, player, player == local, flags, VoPathRole(record.wave_name), accepted,
                 record.wave_name, BravoMode.load(std::memory_order_relaxed) != 0);
    return;
  }
}

void LogMissionPlay(uint8_t* base, const MissionPlayRecord& record, bool accepted) {
  if (record.wave_name.empty()) return;
  if (!PassesRepeatFilter(MissionPlayLogTable.Get(), {record.clip, record.wave, record.actor}, accepted)) return;
  // With both traces on, the online view is written instead of the mission view.
  if (OnlineTrace()) {
    LogOnlineView(base, record, accepted);
  } else {
    LogMissionView(base, record, accepted);
  }
}

void ObservePlayRequest(PPCContext& ctx, uint8_t* base, uint32_t wave, bool from_dispatcher, GuestFunction game) {
  OnoPlayRecord ono;
  MissionPlayRecord mission;
  if (from_dispatcher) {
    // Done before the game's call, which may change the registers and memory read here. For other
    // callers the records keep their defaults and nothing is logged.
    qz7::GuardHookWork("ObservePlayRequest", [&] {
      ObserveOnoPlay(ctx, base, wave, ono);
      ObserveMissionPlay(ctx, base, wave, mission);
    });
  }
  game(ctx, base);
  // Only the low byte of r3 carries the answer, so 0x100 counts as refused.
  const bool accepted = (ctx.r3.u64 & 0xFF) != 0;
  qz7::GuardHookWork("ObservePlayRequest", [&] {
    LogOnoPlay(ono, accepted);
    LogMissionPlay(base, mission, accepted);
  });
}

}  // namespace

// A voice-over play request (r4 the wave).
QZ7_HOOK(82E247F8);
void sub_82E247F8(PPCContext& ctx, uint8_t* base) {
  ObservePlayRequest(ctx, base, ctx.r4.u32, ctx.lr == kRequestFromDispatcher, __imp__sub_82E247F8);
}

// A voice-over play request (r5 the wave).
QZ7_HOOK(832AC558);
// Differs from the hook above in the wave's register and the expected return address.
void sub_832AC558(PPCContext& ctx, uint8_t* base) {
  ObservePlayRequest(ctx, base, ctx.r5.u32, ctx.lr == kWaveRequestFromDispatcher, __imp__sub_832AC558);
}
