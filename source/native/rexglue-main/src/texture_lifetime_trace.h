#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <string_view>

// Texture lifetime, payload and owner traces. Each does nothing unless its own switch
// exists (QZ7_MATERIAL_BIND_TRACE, QZ7_TEXTURE_OWNER_TRACE).

// Records one reference event of a texture object; true when the object is tracked.
bool Observe(uint8_t* base, uint32_t object, uint32_t caller, std::string_view operation, int64_t returned_references,
             bool log_all);
// Starts following a texture that a material binds, under the material's label.
void Qz7ObserveMaterialTexture(PPCContext& ctx, uint8_t* base, uint32_t texture, std::string_view label);
// A texture parameter bound while a material's parameters are applied.
void Qz7ObserveTextureParameter(PPCContext& ctx, uint8_t* base, uint32_t texture);
