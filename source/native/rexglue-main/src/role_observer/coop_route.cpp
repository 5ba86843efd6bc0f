/*
 * Redirects a co-op dialogue event to the event bearing its counterpart name by replacing r4
 * before the original function runs. The hook acts for one call site only: it derives the
 * counterpart from the event's own name and asks a mutex-guarded cache for the target. On a miss,
 * guest memory around the source is copied, the copy is scanned for the class word and each hit is
 * confirmed against live memory. Only a single matching address is accepted; otherwise r4 keeps
 * the game's event.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "toolkit/guest_access.h"
#include "toolkit/guest_regions.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"
#include "portable/voice_over_names.h"

namespace {

constexpr uint32_t kDialogueEventClass = 0x82A1CAB4;
constexpr uint32_t kRoutedCall = 0x82F6F1C4;
// Applies to each side of the source, so one search copies at most 4 MiB. SnapshotGuestRegions
// also refuses a larger radius.
constexpr uint32_t kSearchRadius = 0x200000;
constexpr uint64_t kUsableBegin = 0x40000000;
constexpr uint64_t kUsableEnd = 0xE0000000;
constexpr uint64_t kRetryMs = 1000;
constexpr size_t kMaxRouteEntries = 1024;
constexpr size_t kMaxNameLength = 63;

bool IsDialogueEvent(uint8_t* base, uint32_t event) {
  return ReadUsableGuestWordOrZero(base, event) == kDialogueEventClass;
}

// The word at +8 points to the name. The sum is 64-bit so that an event near the top of the
// address space cannot wrap to a low address.
std::string EventName(uint8_t* base, uint32_t event) {
  return ReadGuestText(base, ReadUsableGuestWordOrZero(base, uint64_t{event} + 8));
}

// The range is tested in 64 bits before the address is narrowed, so neither the sum nor the cast
// can wrap into the usable range.
bool ReadLive(uint8_t* base, uint64_t address, void* out, size_t length) {
  return address >= kUsableBegin && address + length <= kUsableEnd &&
         qz7::CopyGuestBytes(base, static_cast<uint32_t>(address), out, length);
}

// The candidate at `address` still is a dialogue event named exactly `name`.
bool IsLiveMatch(uint8_t* base, uint32_t address, uint32_t name_address, std::string_view name) {
  uint8_t head[12];
  if (!ReadLive(base, address, head, sizeof(head))) return false;
  // The name pointer must equal the one in the snapshot; an event replaced since the copy was
  // taken is rejected.
  if (qz7::LoadBE32(head) != kDialogueEventClass || qz7::LoadBE32(head + 8) != name_address) return false;
  if (name_address < kUsableBegin || uint64_t{name_address} + name.size() + 1 > kUsableEnd) return false;
  std::string text(name.size() + 1, '\0');
  if (!ReadLive(base, name_address, text.data(), text.size())) return false;
  // The extra byte must be the terminator, which rules out longer names: for "OS_04" against
  // "OS_04_00" the byte at index 5 is '_', so it is no match.
  return text[name.size()] == '\0' && std::memcmp(text.data(), name.data(), name.size()) == 0;
}

// A target of 0 with failed_at 0 means that no search has been made yet.
struct RouteEntry {
  uint32_t target = 0;
  uint64_t failed_at = 0;  // tick of the last failed search
  bool failure_logged = false;
};

void LogRouteUnresolved(std::string_view counterpart, uint32_t source, const RouteSearch& search) {
  static qz7::LogBudget lines(64);
  if (!lines.Take()) return;
  QZ7_LOG_WARN("QZ7_COOP_ROUTE unresolved target={} source={:08X} matches={} regions={} bytes={}; original retained",
               counterpart, source, search.matches, search.regions, search.bytes);
}

// The cached target of the source event, searched again when it no longer names the
// counterpart; a failed search is retried after a second and reported once per entry.
uint32_t RouteTarget(uint8_t* base, uint32_t source, const std::string& counterpart) {
  static std::mutex RouteCacheMutex;
  static std::map<std::pair<uint32_t, uint32_t>, RouteEntry> RouteCache;
  static qz7::LogBudget route_lines(512);
  // The name pointer is part of the key, so an address reused for an event with another name gets
  // its own entry.
  const uint32_t name_address = ReadUsableGuestWordOrZero(base, uint64_t{source} + 8);
  std::lock_guard lock(RouteCacheMutex);
  // Only a new key can empty the full cache. This must happen before the reference below is taken,
  // because clear() would leave it dangling.
  if (RouteCache.size() >= kMaxRouteEntries && RouteCache.count({source, name_address}) == 0) {
    RouteCache.clear();
    QZ7_LOG_WARN("QZ7_COOP_ROUTE cache full ({} entries); emptied", kMaxRouteEntries);
  }
  RouteEntry& entry = RouteCache[{source, name_address}];
  // Checked on every call, since the guest can reuse the target's memory after it was cached.
  const bool cached = entry.target != 0 && IsDialogueEvent(base, entry.target) &&
                      EventName(base, entry.target) == counterpart;
  const uint64_t now = qz7::TickCount();
  if (!cached) {
    // Only an entry without a target waits. After a failure at tick 5000, calls up to 5999 return
    // 0 and 6000 searches again; a target gone stale is searched for at once.
    if (entry.target == 0 && entry.failed_at != 0 && now - entry.failed_at < kRetryMs) return 0;
    RouteSearch search;
    entry.target = FindRouteEvent(base, source, counterpart, &search);
    if (entry.target == 0) {
      // 0 is reserved for "never failed", so a failure at tick 0 is stored as 1.
      entry.failed_at = now != 0 ? now : 1;
      if (!entry.failure_logged) LogRouteUnresolved(counterpart, source, search);
      entry.failure_logged = true;
      return 0;
    }
  }
  if (route_lines.Take()) {
    QZ7_LOG_WARN("QZ7_COOP_ROUTE {} -> {} source={:08X} target={:08X}; original conversation",
                 EventName(base, source), counterpart, source, entry.target);
  }
  return entry.target;
}

void TraceDialogue(uint8_t* base, uint32_t event, uint32_t caller) {
  static qz7::LogBudget lines(4096);
  // The 24 bytes cover the owner word at +20 that is read for the line below.
  if (!IsUsableGuestRange(base, event, 24) || GuestWordAt(base, event) != kDialogueEventClass) return;
  const std::string name = EventName(base, event);
  if (name.empty() || !lines.Take()) return;
  QZ7_LOG_WARN("QZ7_COOP_DIALOGUE event={} asset={:08X} owner={:08X} bravo={} gamestate_swap={} source_swap={} "
               "lr={:08X}",
               name, event, GuestWordAt(base, event + 20), BravoMode.load(std::memory_order_relaxed) != 0,
               VoGameStateSwapEnabled() ? 1 : 0, VoSourceSwapEnabled() ? 1 : 0, caller);
}

}  // namespace

std::vector<GuestRegion> SnapshotGuestRegions(uint8_t* base, uint32_t centre, uint32_t radius) {
  std::vector<GuestRegion> regions;
  if (centre < kUsableBegin || centre >= kUsableEnd || radius > kSearchRadius) return regions;
  // Clamped in 64 bits: a centre of 0x40100000 with the full radius gives 0x3FF00000, raised to
  // 0x40000000, and a high end of 0x40300000.
  const uint64_t low = std::max<uint64_t>(uint64_t{centre} - radius, kUsableBegin);
  const uint64_t high = std::min<uint64_t>(uint64_t{centre} + radius, kUsableEnd);
  const uint8_t* host_low = qz7::GuestToHost(base, static_cast<uint32_t>(low));
  WalkReadableRegions(host_low, host_low + (high - low), RegionCut::kClipped,
                      [&](const uint8_t* begin, const uint8_t* end) {
                        GuestRegion region{static_cast<uint32_t>(low + (begin - host_low)),
                                           std::vector<uint8_t>(end - begin)};
                        // A region that can no longer be copied is left out; the others are still
                        // returned.
                        if (qz7::CopyGuestBytes(base, region.start, region.bytes.data(), region.bytes.size())) {
                          regions.push_back(std::move(region));
                        }
                        return true;
                      });
  return regions;
}

uint32_t FindRouteEvent(uint8_t* base, uint32_t source, std::string_view counterpart, RouteSearch* search) {
  RouteSearch seen;
  // Returns before anything is copied and leaves `search` untouched, so the caller keeps its
  // initial values.
  if (counterpart.empty() || counterpart.size() > kMaxNameLength) return 0;
  const std::vector<GuestRegion> regions = SnapshotGuestRegions(base, source, kSearchRadius);
  std::set<uint32_t> matches;
  for (const GuestRegion& region : regions) {
    seen.bytes += region.bytes.size();
    const uint8_t* bytes = region.bytes.data();
    // Starts at the first guest address divisible by 4: a region start ending in 3 gives offset 1.
    // A candidate needs all its 24 bytes within one region.
    for (size_t offset = (4 - region.start % 4) % 4; offset + 24 <= region.bytes.size(); offset += 4) {
      if (qz7::LoadBE32(bytes + offset) != kDialogueEventClass) continue;
      const auto address = static_cast<uint32_t>(region.start + offset);
      if (IsLiveMatch(base, address, qz7::LoadBE32(bytes + offset + 8), counterpart)) matches.insert(address);
    }
  }
  seen.regions = static_cast<uint32_t>(regions.size());
  seen.matches = static_cast<uint32_t>(matches.size());
  if (search != nullptr) *search = seen;
  // Two or more events of the same name are ambiguous and count as not found; the match count
  // still reaches the caller's log line.
  return matches.size() == 1 ? *matches.begin() : 0;
}

// The co-op dialogue event (r4 the event).
QZ7_HOOK(82E581C8);
void sub_82E581C8(PPCContext& ctx, uint8_t* base) {
  static const bool route_fix = qz7::EnvPresent(L"QZ7_COOP_ROUTE_FIX");
  static const bool dialogue_trace = qz7::EnvPresent(L"QZ7_COOP_DIALOGUE_TRACE");
  const uint32_t caller = static_cast<uint32_t>(ctx.lr);
  if (caller == kRoutedCall) {
    // Only the extra work runs inside the guard; the original call stays outside it and is made
    // for every caller.
    qz7::GuardHookWork(__func__, [&] {
      const uint32_t source = ctx.r4.u32;
      if (route_fix && BravoMode.load(std::memory_order_relaxed) != 0 && VoGameStateSwapEnabled() &&
          IsDialogueEvent(base, source)) {
        const std::string counterpart(MissionVoCounterpart(EventName(base, source)));
        const uint32_t target = counterpart.empty() ? 0 : RouteTarget(base, source, counterpart);
        if (target != 0) ctx.r4.u64 = target;
      }
      // Runs after the replacement, so the trace shows the event the game is about to receive.
      if (dialogue_trace) TraceDialogue(base, ctx.r4.u32, caller);
    });
  }
  __imp__sub_82E581C8(ctx, base);
}
