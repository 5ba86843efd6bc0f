#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Voice-over of the role swap: the voice select and rebind, the speaker identity, the
// IsAI answer, the one-liner package and play traces and the voice-over event
// dispatcher, with the bounded guest readers they share.

// Up to 64 printable characters (32..126) at the address, each in [0x40000000,
// 0xE0000000) and readable; no NUL needed.
std::string ReadGuestText(uint8_t* base, uint32_t address);
// A NUL-terminated printable string copied in whole 64-byte chunks by copies that cannot
// fault, at most 512 bytes; empty when a chunk leaves [0x40000000, 0xE0000000) or cannot
// be read whole, for a byte outside 32..126 and without a NUL.
std::string ReadGuestStringChecked(uint8_t* base, uint32_t address);

// The voice select running on this thread (0 outside one).
uint32_t VoiceSelectSoldier();
uint32_t VoiceSelectPlayer();
// True while the voice rebind re-runs the game's voice select on this thread.
bool InVoiceRebind();

// What the one-liner package choice settled on, filled by the voice rebind.
struct OnoPackageRecord {
  uint32_t actor = 0;
  uint32_t component = 0;
  uint32_t name_hash = 0;
  uint32_t cached_value = 0;
};
// The record of the package choice in progress on this thread; null outside one.
OnoPackageRecord* ActiveOnoPackageRecord();
void SetActiveOnoPackageRecord(OnoPackageRecord* record);

// The soldiers the online voice select chose "Alpha" for: soldier -> player, voice
// owner and the player's alpha bit then, with the rebinds since whose voice failed its
// validation (a rebind runs while fewer than 3 failed).
struct VoiceCacheEntry {
  uint32_t player = 0;
  uint32_t voice_owner = 0;
  bool alpha = false;
  uint8_t failed_rebinds = 0;
};
struct VoiceSelectionCache {
  std::mutex mutex;
  std::map<uint32_t, VoiceCacheEntry> entries;
  std::set<uint32_t> rebinding;  // voice objects whose rebind runs: one at a time per object
};
extern VoiceSelectionCache VoiceCache;

// The human and partner soldiers for a voice-over actor through this thread's 200 ms
// cache: refreshed (whatever the search finds) when stale; when fresh, only an actor of
// the cache is looked up again. False when the actor cannot be one of them.
bool HumanAndPartnerForActor(uint8_t* base, uint32_t actor, uint32_t& human, uint32_t& partner);

// QZ7_VO_GAMESTATE_SWAP (the mission game-state swap, also required by the co-op
// dialogue routing) and QZ7_VO_SOURCE_SWAP, each read once.
bool VoGameStateSwapEnabled();
bool VoSourceSwapEnabled();

// A copy of one readable stretch of guest memory.
struct GuestRegion {
  uint32_t start = 0;
  std::vector<uint8_t> bytes;
};
// Copies of the readable stretches within `radius` (at most 0x200000) of a plausible
// centre, clipped to [0x40000000, 0xE0000000), in ascending order.
std::vector<GuestRegion> SnapshotGuestRegions(uint8_t* base, uint32_t centre, uint32_t radius);
// What a search for the counterpart event saw.
struct RouteSearch {
  uint32_t matches = 0;
  uint32_t regions = 0;
  uint64_t bytes = 0;
};
// The one dialogue event named `counterpart` within 2 MiB of the source event, confirmed
// against live memory; 0 when there is none or more than one.
uint32_t FindRouteEvent(uint8_t* base, uint32_t source, std::string_view counterpart, RouteSearch* search = nullptr);

// Voice select (r3 soldier, r4 player) and voice rebind (r3 actor).
void sub_83323F50(PPCContext& ctx, uint8_t* base);
void sub_83321E20(PPCContext& ctx, uint8_t* base);
// Voice-over property, speaker identity and one-liner package choice.
void sub_83356FA0(PPCContext& ctx, uint8_t* base);
void sub_83350AB0(PPCContext& ctx, uint8_t* base);
void sub_83357CC8(PPCContext& ctx, uint8_t* base);
// The play request's two entries (wave in r4, wave in r5).
void sub_82E247F8(PPCContext& ctx, uint8_t* base);
void sub_832AC558(PPCContext& ctx, uint8_t* base);
// Voice-over event dispatcher.
void sub_82E5D630(PPCContext& ctx, uint8_t* base);
// Co-op dialogue event (r4 the event): in Bravo mode the pair's other side.
void sub_82E581C8(PPCContext& ctx, uint8_t* base);
// Mission game-state property (r5 the request): in Bravo mode the other player property.
void sub_8335AE00(PPCContext& ctx, uint8_t* base);
// Conversation start (r5 speaker array, r7 count): in Bravo mode the human's and the
// partner's entries trade places.
void sub_82E56538(PPCContext& ctx, uint8_t* base);
