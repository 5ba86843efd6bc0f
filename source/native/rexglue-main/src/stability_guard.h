#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <string>

// Rendering stability guards: textures that are no longer textures never reach the
// game's bind.

// " +{offset}={word}" for `count` big-endian words from `address` on (" +{offset}=unreadable"
// for a word that cannot be read); " null" for address 0.
std::string DumpGuestWords(uint8_t* base, uint32_t address, uint32_t count);

// Texture bind: a texture argument that is not a live texture object is replaced by 0
// (the game's default texture) unless QZ7_NO_TEXTURE_GUARD exists; with
// QZ7_MATERIAL_BIND_TRACE the binds made while materials are set up are traced.
void sub_82E73440(PPCContext& ctx, uint8_t* base);
