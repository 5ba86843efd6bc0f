/*
 * Empty bodies that record nothing; a caller of Observe always hears that the object is untracked.
 */
#include "texture_lifetime_trace.h"

bool Observe(uint8_t*, uint32_t, uint32_t, std::string_view, int64_t, bool) { return false; }

void Qz7ObserveMaterialTexture(PPCContext&, uint8_t*, uint32_t, std::string_view) {}

void Qz7ObserveTextureParameter(PPCContext&, uint8_t*, uint32_t) {}
