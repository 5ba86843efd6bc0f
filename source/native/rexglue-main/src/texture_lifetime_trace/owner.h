#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "texture_lifetime_trace/texture_lifetime_trace.h"

// The texture owner and decal trace (QZ7_TEXTURE_OWNER_TRACE): the watched texture, the
// decals whose blocks hold the target texture, and the moments the texture's owner
// releases it. A block: the half-word at +2 is its size, 8 x the byte at +4 the offset
// of its entries, the byte at +5 their count (at most 32); entry i's half-word at
// offset + 20 + 8 i is v, and the texture is the word at +16 + v.

// The reference events of one registered decal instance: add-enter, add-return,
// release-enter, release-return, destructor-enter and destructor-return, and the most
// recent events.
struct DecalCounters {
  uint64_t counts[6] = {};
  LifetimeRing<128> recent;
};

// " +{offset}={word}" for up to `count` words read with ReadGuestWord; the first that
// cannot be read ends the text with " unreadable"; " null" for address 0.
std::string DumpReadableWords(uint8_t* base, uint32_t address, uint32_t count);
// The big-endian half-word at a guest address whose two bytes are readable now.
std::optional<uint32_t> CommittedHalf(uint8_t* base, uint64_t address);
// The textures of a block's entries.
std::vector<uint32_t> BlockTextures(uint8_t* base, uint32_t block);
// Logs up to `frames` (at most 20) host frames of the calling thread under `kind`.
void LogHostStack(const char* kind, uint32_t texture, uint32_t frames);
// The owner of the watched texture released it: the decal lines count in the second
// phase, and the next new parameter bind takes a snapshot.
void MarkOwnerReleased();
// Logs the registered decals and the counters of their instances, under `phase`.
void DecalSnapshot(uint8_t* base, const char* phase);
// Logs the host call stack of a texture build (16 frames).
void BuildStack(uint32_t texture);

void sub_82DCA510(PPCContext& ctx, uint8_t* base);  // bundle step
void sub_82DC27B0(PPCContext& ctx, uint8_t* base);  // owner release
void sub_82EC9830(PPCContext& ctx, uint8_t* base);  // decal cache
void sub_8301C4F0(PPCContext& ctx, uint8_t* base);  // decal lookup
void sub_82D6F4A0(PPCContext& ctx, uint8_t* base);  // decal free
void sub_82EA8058(PPCContext& ctx, uint8_t* base);  // texture build
void sub_82DC6CD8(PPCContext& ctx, uint8_t* base);  // texture manager acquire
void sub_82DCAED0(PPCContext& ctx, uint8_t* base);  // texture manager remove
void sub_82DC4508(PPCContext& ctx, uint8_t* base);  // resolve a texture by name
void sub_82EC0788(PPCContext& ctx, uint8_t* base);  // texture destructor
void sub_82D12248(PPCContext& ctx, uint8_t* base);  // release of the second kind
