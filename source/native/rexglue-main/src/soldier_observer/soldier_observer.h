#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/guest_access.h"

// Guest strings and object names, game arrays built in the guest heap, the search of
// guest memory for an asset by name, and diagnostic dumps of game objects (the words,
// ranges and the readability test are in guest_access.h).

// The printable C string (4 to 96 bytes of 32..126) at the address, or empty.
std::string ReadGuestString(uint8_t* base, GuestAddress address);
// ReadGuestString of the name pointer at object + 8, or empty.
std::string ReadObjectName(uint8_t* base, GuestAddress object);
// A new game array (count word before the first element) in the guest system heap:
// the address of its first element, or 0 when the heap refuses. Never freed.
GuestAddress BuildGuestArray(uint8_t* base, const std::vector<uint32_t>& values);
// The objects whose name pointer points at a copy of `name` in guest memory, in the
// order their strings were found (at most 8 strings are looked at).
std::vector<GuestAddress> FindAssetsByName(uint8_t* base, std::string_view name);

// One log line with the object's words and the names they point to.
void DumpObject(uint8_t* base, std::string_view label, GuestAddress address, uint32_t words);
// DumpObject of the object and, `depth` levels down, of the objects in the game arrays
// its words point to; `visited` is shared by the calls of one dump (at most 400).
void DumpTree(uint8_t* base, std::string_view label, GuestAddress address, int depth, std::set<GuestAddress>& visited);

// The first object FindAssetsByName finds, or 0.
GuestAddress FindFirstAssetByName(uint8_t* base, std::string_view name);

// Look state of the customize-data applies, shared by the character-look hooks and the
// partner-gear code.
// This thread's scavenge customize apply: `inside` while it runs the game's apply of a
// scavenge customize data, `soldier` the soldier whose data it applies. Both live in one
// thread-block slot.
struct ScavengeScope {
  bool inside = false;
  GuestAddress soldier = 0;
};
ScavengeScope CurrentScavengeScope();
void SetScavengeScope(ScavengeScope scope);
// The last customize data applied to a mission entity was a scavenge one.
extern std::atomic<bool> ScavengeCustomizeActive;
// The current level is a scavenge level.
extern std::atomic<bool> ScavengeLevel;
// The last scavenge customize data was a mask variant.
extern std::atomic<bool> ScavengeMaskVariant;
// Counts the look-relevant changes.
extern std::atomic<uint32_t> LookGeneration;

// Mission customize apply: swaps the Alpha and Bravo mission looks of scavenge data in
// Bravo mode and publishes the look state above.
void sub_8311B0E0(PPCContext& ctx, uint8_t* base);
// AI socket list build: inside a scavenge apply in Bravo mode, the sockets of Bravo's
// mission meshes also serve Alpha's.
void sub_831593F0(PPCContext& ctx, uint8_t* base);
// Traces of the body and asset selections inside a scavenge apply.
void sub_83179468(PPCContext& ctx, uint8_t* base);
void sub_830DF688(PPCContext& ctx, uint8_t* base);

// Read-only scans, run as detached threads: `start` is a heap block holding the guest
// memory base (a new uint8_t*), which the thread frees. Each sleeps first (30 s and
// 60 s), then logs what one walk of guest memory finds: every unlock asset, and the
// character asset paths with the part pairs and the unlock assets that own them.
uint32_t ScanUnlocks(void* start);
uint32_t ScanCharacterParts(void* start);

// Story unlocking (QZ7_UNLOCK_MISSIONS). The game's read of a stored value by key: a
// chapter-progress key ("Unlock" and hex digits) reads as all chapters unlocked, except
// for the game function that adds a newly reached chapter.
void sub_82F7C0B0(PPCContext& ctx, uint8_t* base);
// Thread body, never returns: every 30 s empties the unlocking conditions of each level
// asset in guest memory.
void UnlockScan(uint8_t* base);

// Look swap (QZ7_LOOK_SWAP). For a player or partner spawn template of a level variant,
// with `name` its own name: once both templates of the variant are known, in Bravo mode
// the player wears Bravo's head, body, mask and voice and the partner Alpha's. Every
// word written is recorded per variant and undone when the mode changes, restored where
// intact when the game reloads the data, and forgotten with templates the game replaced.
void MaybeSwapLook(uint8_t* base, GuestAddress spawn_template, std::string_view name);
// The look part is listed in QZ7_LOOK_PARTS (default "head,mask,voice").
bool LookPartEnabled(std::string_view part);

// Customize-data apply: with the look swap, the swap is in place before the game builds
// a soldier's look from a player or partner customize data, and other copies of those
// data carry the current mode's heads and masks in new arrays; a scavenge apply marks
// the thread (its ScavengeScope) around the game's function.
void sub_8313DE78(PPCContext& ctx, uint8_t* base);

// Spawner observation. The last observed spawn template with a name was a front-end one.
extern std::atomic<bool> FrontEndSpawn;
// The last counted player spawn used the tutorial template.
extern std::atomic<bool> TutorialSpawn;
// Player spawns outside the front end.
extern std::atomic<uint32_t> PlayerSpawnCount;
// Called with each object the two observed functions receive: counts player spawns,
// keeps the front-end state, swaps looks, gives the AI soldier's shader the partner
// gear's texture slots, swaps identities (QZ7_ROLE_SWAP), dumps customisation data
// (QZ7_SKIN_DUMP) and starts the story-unlock and unlock-scan threads once.
void ObserveSpawner(GuestAddress object, uint32_t caller, uint8_t* base);
void sub_83F33C50(PPCContext& ctx, uint8_t* base);
void sub_84005168(PPCContext& ctx, uint8_t* base);

// Client visual trace (QZ7_SOLDIER_TRACE): the visual packets a soldier component
// receives whose assets are character meshes, with the binds, outfit clears and outfit
// applies made while one is handled on the same thread (or while a scavenge customize
// data is active), each with the component's visual state before and after.
void sub_830064E8(PPCContext& ctx, uint8_t* base);
void sub_830A0CC0(PPCContext& ctx, uint8_t* base);
void sub_83004BD0(PPCContext& ctx, uint8_t* base);
// The game's client outfit apply; direct callers set r3 (the visual component), r4 (the
// outfit info) and a usable r1, and get exactly the game's apply.
void sub_83006B38(PPCContext& ctx, uint8_t* base);

// Shop, cosmetics and profile hooks. QZ7_COSMETICS_BUYABLE of at most three characters
// beginning with "1".
bool CosmeticsBuyableSwitch();
// The name (any letter case) is a path below qz7_customization/masks/, outfits/ or tattoos/.
bool IsCosmeticAssetPath(std::string_view name);
// Shop item state: with the switch, masks, outfits and tattoos are buyable.
void sub_83301E48(PPCContext& ctx, uint8_t* base);
// Purchase trace with the bank balance before and after.
void sub_83303230(PPCContext& ctx, uint8_t* base);
// Traces with QZ7_PROFILE_WRITE_TRACE: profile value writes and the shop screens.
void sub_82F7E2B8(PPCContext& ctx, uint8_t* base);
void sub_834D14C8(PPCContext& ctx, uint8_t* base);
void sub_834D1650(PPCContext& ctx, uint8_t* base);
void sub_834D2960(PPCContext& ctx, uint8_t* base);
void sub_834DD438(PPCContext& ctx, uint8_t* base);
void sub_834DD5C8(PPCContext& ctx, uint8_t* base);
void sub_834C95B8(PPCContext& ctx, uint8_t* base);
void sub_834D83E8(PPCContext& ctx, uint8_t* base);
// Trace with QZ7_PROFILE_KEYS: each profile key the game looks up, once per caller.
void sub_82F7A610(PPCContext& ctx, uint8_t* base);
