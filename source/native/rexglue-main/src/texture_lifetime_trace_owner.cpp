/*
 * Reads the owner trace's switch at load; its two observers do nothing, and no object counts as a
 * decal.
 */
#include "hook_toolkit.h"
#include "texture_lifetime_trace.h"

extern const bool texture_owner_trace = qz7::EnvPresent(L"QZ7_TEXTURE_OWNER_TRACE");

bool RecordDecalEvent(uint8_t*, uint32_t, uint32_t, const char*, int32_t, bool) { return false; }

void Qz7ObserveTextureParameter(PPCContext&, uint8_t*, uint32_t) {}
