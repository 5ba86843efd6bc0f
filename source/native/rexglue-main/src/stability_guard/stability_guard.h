#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <optional>
#include <string>

// Rendering stability guards: textures that are no longer textures never reach the
// game's bind.

// " +{offset}={word}" for `count` big-endian words from `address` on (" +{offset}=unreadable"
// for a word that cannot be read); " null" for address 0.
std::string DumpGuestWords(uint8_t* base, uint32_t address, uint32_t count);

// The C string at the address (0x10000 or more) whose 0 lies within its first
// `max_bytes` bytes, all of them in one readable region below 2^32; nothing otherwise.
// With `keep_cut`, a string without a 0 in its `max_bytes` readable bytes is those bytes.
std::optional<std::string> ReadProtectedString(uint8_t* base, uint32_t address, uint32_t max_bytes,
                                               bool keep_cut = false);
// The same into `out` (room for `max_bytes`), without allocating: the text's length.
std::optional<uint32_t> ReadProtectedChars(uint8_t* base, uint32_t address, uint32_t max_bytes, bool keep_cut,
                                           char* out);

// Texture bind: a texture argument that is not a live texture object is replaced by 0
// (the game's default texture) unless QZ7_NO_TEXTURE_GUARD exists; with
// QZ7_MATERIAL_BIND_TRACE the binds made while materials are set up are traced.
void sub_82E73440(PPCContext& ctx, uint8_t* base);

// Wait, HUD and gate traces (always on, info level, bounded).
void sub_83234888(PPCContext& ctx, uint8_t* base);  // wait message
void sub_834A4560(PPCContext& ctx, uint8_t* base);  // HUD wait event
void sub_83227438(PPCContext& ctx, uint8_t* base);  // wait id
void sub_83497DF0(PPCContext& ctx, uint8_t* base);  // HUD selection
void sub_830A54C0(PPCContext& ctx, uint8_t* base);  // HUD text dispatch
void sub_8349E4C0(PPCContext& ctx, uint8_t* base);  // HUD property
void sub_83227B30(PPCContext& ctx, uint8_t* base);  // wait localisation
void sub_832D87F8(PPCContext& ctx, uint8_t* base);  // gate wait event
void sub_832D8550(PPCContext& ctx, uint8_t* base);  // gate wait tick
