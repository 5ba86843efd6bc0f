// Partner gear assets: the AI customisation record, the game's assets for gear ids, the
// slot-1 requests that make the game load them, and the preload between levels.

#include <rex/kernel.h>

#include <optional>

#include "toolkit/hook_toolkit.h"
#include "qol/qol_fixes.h"
#include "qz7_main_translated.h"
#include "role_observer/role_observer.h"
#include "role_observer/gear.h"
#include "soldier_observer/soldier_observer.h"

namespace {

// Works out which gear ids the partner should wear, finds the game's asset object for each, and
// gets the game to load the ones that are not resident. ResolveGearIds feeds LookupGearAssets, and
// RequestThroughSlot1 triggers a load by briefly placing an id in the customisation record.
// RunPreload chains these steps and retries until nothing is left to request for the current key.
// It is reached through PreloadPartnerBundles, whose caller must hold PartnerGearMutex;
// MaybePreloadPartnerBundles is the entry for the time without soldiers.
constexpr uint32_t kResidencyOwner = 0x20;  // of the player manager

// The record's u32 pairs, the Alpha value first.
constexpr uint32_t kMaskPair = 0x44;
constexpr uint32_t kOutfitPair = 0x4C;
constexpr uint32_t kTattooPair = 0x60;

// The custom id, else the record's value of the role the human does not play.
uint32_t ResolveGearId(uint8_t* base, uint32_t record, uint32_t pair, bool custom, uint32_t custom_id) {
  // A custom id of 0 means no choice for this piece, so it falls back to the record even while a
  // selection is loaded.
  if (custom && custom_id != 0) return custom_id;
  // With bit 0 of BravoMode set the first word of the pair is read, otherwise the second: the
  // outfit comes from record + 0x4C or record + 0x50.
  return ReadUsableGuestWordOrZero(base, record + pair + ((BravoMode.load() & 1) != 0 ? 0 : 4));
}

}  // namespace

const qz7::ThreadWord PartnerGearCallWord;
// Being recursive, it can be taken again by the thread that holds it, so owning it does not rule
// out re-entry. The entry points test InPartnerGearCall() for that before they try the lock.
std::recursive_mutex PartnerGearMutex;

// The record field of each request is the second word of its pair (0x44 + 4 = 0x48 here, likewise
// 0x50 and 0x64), so a change to a pair offset has to be made here too.
const GearRequest kMaskRequest{0x18, kMaskSlotClass, 0x48, __imp__sub_832F34A0, "mask"};
const GearRequest kOutfitRequest{0x20, kOutfitSlotClass, 0x50, __imp__sub_832F43C0, "outfit"};
const GearRequest kTattooRequest{0x14, kTattooSlotClass, 0x64, __imp__sub_832F35C8, "tattoo"};

uint32_t GuestCalls::Call(GuestFunction function, uint8_t* base, uint32_t stack,
                          std::initializer_list<uint32_t> arguments) const {
  const PPCContext done = qz7::CallGuest(ctx_, base, function, 0, hook_, [&](PPCContext& call) {
    call.r1.u64 = stack;
    // Stepping the pointer relies on r3, r4, r5 and so on lying next to each other in PPCContext;
    // {slot, asset, partner} lands in r3, r4 and r5.
    PPCRegister* reg = &call.r3;
    for (const uint32_t argument : arguments) (reg++)->u64 = argument;
  });
  return done.r3.u32;
}

uint32_t GetAiCustomizeRecord(const GuestCalls& calls, uint8_t* base) {
  return calls.Call(__imp__sub_832EB590, base, calls.StackBelow(512), {});
}

uint32_t LookupGearAsset(const GuestCalls& calls, uint8_t* base, uint32_t stack, uint32_t id, bool& resident) {
  const uint32_t asset = calls.Call(__imp__sub_832F1FE0, base, stack, {id});
  // Stays false when the manager, its owner word or the asset is missing, so callers see an
  // unknown state as not loaded.
  resident = false;
  const std::optional<uint32_t> manager = ReadUsableGuestWord(base, kPlayerManagerGlobal);
  const uint32_t owner = manager ? ReadUsableGuestWordOrZero(base, *manager + kResidencyOwner) : 0;
  if (owner != 0 && asset != 0) {
    resident = calls.Call(__imp__sub_82EEB0A8, base, stack, {owner, ReadUsableGuestWordOrZero(base, asset + 8)}) != 0;
  }
  return asset;
}

GearAssets LookupGearAssets(const GuestCalls& calls, uint8_t* base, uint32_t stack, const GearIds& ids) {
  GearAssets assets;
  for (auto [id, asset] :
       {std::pair{ids.outfit, &assets.outfit}, {ids.tattoo, &assets.tattoo}, {ids.mask, &assets.mask}}) {
    asset->asset = LookupGearAsset(calls, base, stack, id, asset->resident);
  }
  return assets;
}

GearIds ResolveGearIds(uint8_t* base, uint32_t record) {
  // Loaded once, so the three ids and the loaded flag come from the same snapshot.
  const PartnerGearSelection selection = PartnerEquipment.Load();
  return GearIds{ResolveGearId(base, record, kOutfitPair, selection.loaded, selection.outfit),
                 ResolveGearId(base, record, kTattooPair, selection.loaded, selection.tattoo),
                 ResolveGearId(base, record, kMaskPair, selection.loaded, selection.mask)};
}

void RequestThroughSlot1(const GuestCalls& calls, uint8_t* base, uint32_t stack, uint32_t record,
                         const GearRequest& request, uint32_t id, bool logged) {
  const uint32_t slot =
      ReadUsableGuestWordOrZero(base, ReadUsableGuestWordOrZero(base, kGearSlotManagerGlobal) + request.slot_offset);
  // The object must carry the expected class word and the number 1 at +4 before the game's getter
  // is run on it.
  if (slot == 0 || ReadUsableGuestWordOrZero(base, slot) != request.slot_class ||
      ReadUsableGuestWordOrZero(base, slot + 4) != 1) {
    if (logged) QZ7_LOG_WARN("QZ7_AI_OUTFIT slot 1 {} object missing ({:08X})", request.label, slot);
    return;
  }
  const uint32_t field = record + request.field_offset;
  const std::optional<uint32_t> kept = ReadUsableGuestWord(base, field);
  // The getter receives only the slot object, so the wanted id has to stand in the record while it
  // runs. If the old value cannot be read, nothing is written, because it could not be put back.
  if (!kept || !StoreGuestWord(base, field, id)) return;
  calls.Call(request.getter, base, stack, {slot});
  // Put back straight after the call: ResolveGearId reads this same field when BravoMode is off
  // and would otherwise take the temporary id for the record's own.
  StoreGuestWord(base, field, *kept);
  if (logged) {
    QZ7_LOG_WARN("QZ7_AI_OUTFIT requested Alpha {} {:08X} through slot 1 object {:08X}", request.label, id, slot);
  }
}

// The first request passes at once, the second to eighth need 4 s since the last one granted, and
// later ones 15 s. With ausruestung_ladefix at 0 the eighth is the last. A refusal changes neither
// the count nor the tick.
bool RequestLimiter::Allow() {
  const uint64_t now = qz7::TickCount();
  if (Qz7Qol().ausruestung_ladefix == 0 && requests_ > 7) return false;
  const uint64_t interval = requests_ < 8 ? 4000 : 15000;
  if (requests_ != 0 && now - last_tick_ < interval) return false;
  last_tick_ = now;
  ++requests_;
  return true;
}

// Preload between levels.

namespace {

constexpr uint64_t kPreloadTickMs = 250;
constexpr GuestAddress kStickReadHook = 0x83A568F0;  // the caller of the preload
constexpr uint64_t kPreloadRetryMs = 2000;
// The attempts of one key whose lines are logged (the "all loaded" line always is): an
// asset that never becomes resident would have every attempt log.
constexpr uint32_t kLoggedAttempts = 3;

// Guarded by PartnerGearMutex.
struct PreloadState {
  // Tells "no key yet" apart from a real key that happens to be 0.
  bool key_valid = false;
  uint64_t key = 0;
  bool all_loaded = false;
  uint64_t next_attempt = 0;
  uint32_t attempts = 0;
};
PreloadState preload;

std::atomic<uint64_t> next_preload_tick{0};
const bool local_coop_switch = LocalCoopSwitch();  // read once at load: the stick read runs every frame
// Starts true so that the first pass without soldiers records the current LookGeneration as its
// baseline.
std::atomic<bool> soldiers_seen_last{true};
std::atomic<uint32_t> look_revision_without_soldiers{0};

void RunPreload(const GuestCalls& calls, uint8_t* base, uint64_t now, uint64_t key,
                const PartnerGearSelection& selection, bool mission, bool swapped) {
  // A new key resets the attempts and the wait, so its first attempt runs at once; a known key
  // waits for its retry tick, or for good once all is loaded.
  if (!preload.key_valid || key != preload.key) {
    preload = PreloadState{true, key, false, 0, 0};
  } else if (preload.all_loaded || now < preload.next_attempt) {
    return;
  }
  // Set before the early returns below, so an attempt that finds no slot manager or record also
  // waits 2 s and counts towards the logged ones.
  preload.next_attempt = now + kPreloadRetryMs;
  const bool logged = ++preload.attempts <= kLoggedAttempts;
  if (ReadUsableGuestWordOrZero(base, kGearSlotManagerGlobal) == 0) return;
  const uint32_t stack = calls.StackBelow(512);
  const uint32_t record = GetAiCustomizeRecord(calls, base);
  if (record == 0) return;
  const GearIds ids = ResolveGearIds(base, record);
  const auto [outfit, tattoo, mask] = LookupGearAssets(calls, base, stack, ids);
  const bool outfit_resident = outfit.resident;
  const bool tattoo_resident = tattoo.resident;
  const bool mask_resident = mask.resident;
  // In a mission look the outfit is not requested, and a missing one then does not hold back "all
  // loaded".
  const bool outfit_requested = !outfit_resident && outfit && !mission;
  if (outfit_requested) RequestThroughSlot1(calls, base, stack, record, kOutfitRequest, ids.outfit, logged);
  const bool mask_wanted = mask && !mask_resident;
  const char* status = "requested";
  // The last branch is reached only when no piece was requested. A piece without an asset counts
  // as settled, since there is nothing to ask for and retrying would never end.
  if (!tattoo_resident && tattoo) {
    RequestThroughSlot1(calls, base, stack, record, kTattooRequest, ids.tattoo, logged);
    if (mask_wanted) RequestThroughSlot1(calls, base, stack, record, kMaskRequest, ids.mask, logged);
  } else if (mask_wanted) {
    RequestThroughSlot1(calls, base, stack, record, kMaskRequest, ids.mask, logged);
  } else if (!outfit_requested) {
    preload.all_loaded = true;
    status = "all loaded";
  }
  if (!logged && !preload.all_loaded) return;
  QZ7_LOG_WARN("QZ7_QOL_GEAR_PRELOAD swapped={} f6={} mission={} outfit={:08X}:{} tattoo={:08X}:{} mask={:08X}:{} {}",
               swapped, selection.loaded, mission, ids.outfit, outfit_resident, ids.tattoo, tattoo_resident, ids.mask,
               mask_resident, status);
}

bool OnMainGuestThread() {
  const rex::system::XThread* thread = rex::system::XThread::GetCurrentThread();
  return thread != nullptr && thread->is_guest_thread() && thread->is_main_thread();
}

}  // namespace

PreloadWait PreloadPartnerBundles(const GuestCalls& calls, uint8_t* base, uint64_t now) {
  const bool swapped = (BravoMode.load() & 1) != 0;
  const bool mission = InMissionLook();
  const PartnerGearSelection selection = PartnerEquipment.Load();
  const uint64_t key = PreloadKey(selection, mission, swapped);
  RunPreload(calls, base, now, key, selection, mission, swapped);
  // The largest tick stands for "no further attempt", which leaves a key change as the preload's
  // only reason to run again.
  return PreloadWait{key, preload.all_loaded ? ~0ull : preload.next_attempt};
}

namespace {

// Out of line, so the stick reads between attempts do not pay for its frame.
[[gnu::noinline]] void AttemptPreload(PPCContext& ctx, uint8_t* base, uint64_t now, uint64_t due) {
  if (InPartnerGearCall()) return;
  // Claims the tick: if another thread has moved it since the caller read due, the exchange fails
  // and this call leaves. It is claimed before the checks below, so a pass they turn away also
  // uses up its 250 ms.
  if (!next_preload_tick.compare_exchange_strong(due, now + kPreloadTickMs, std::memory_order_relaxed)) return;
  qz7::GuardHookWork("MaybePreloadPartnerBundles", [&] {
    if (!OnMainGuestThread()) return;
    uint32_t human = 0;
    uint32_t partner = 0;
    const bool soldiers = FindHumanAndPartnerSoldiers(base, human, partner);
    if (!soldiers && soldiers_seen_last.load()) look_revision_without_soldiers.store(LookGeneration.load());
    soldiers_seen_last.store(soldiers);
    // Losing the soldiers is not enough; LookGeneration must also move on. If it was 5 when they
    // disappeared, nothing is preloaded until it differs from 5.
    if (soldiers || LookGeneration.load() == look_revision_without_soldiers.load()) return;
    // Only tried, so the stick read never waits for a gear check; a missed pass is made up at a
    // later tick.
    std::unique_lock gear(PartnerGearMutex, std::try_to_lock);
    if (!gear.owns_lock()) return;
    const PartnerGearCallScope scope;
    PreloadPartnerBundles(GuestCalls(ctx, kStickReadHook), base, now);
  });
}

}  // namespace

void MaybePreloadPartnerBundles(PPCContext& ctx, uint8_t* base) {
  if (Qz7Qol().ausruestung_ladefix == 0 || local_coop_switch || LocalCoopDetected.load() != 0) return;
  const uint64_t now = qz7::TickCount();
  const uint64_t due = next_preload_tick.load(std::memory_order_relaxed);
  // due is handed on as the value the exchange expects, so it must be the one tested here and not
  // a fresh load.
  if (now >= due) AttemptPreload(ctx, base, now, due);
}
