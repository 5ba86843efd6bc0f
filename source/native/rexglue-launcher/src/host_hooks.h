#pragma once

#include <rex/ppc_context.h>

#include <cstdint>

// The host's hooks of default.xex: the splash skip, the module unload and the export
// lookup trace. Their messages go to the category "core" at info level.

// The game's next-executable function: with splash_ueberspringen on, the first call
// marks the splash as done so the main executable loads at once.
void sub_82011520(PPCContext& ctx, uint8_t* base);
// Unload by handle: after the splash module's final unload, its functions leave the
// dispatcher and the system libraries forget their thunks of its range.
void sub_82018A80(PPCContext& ctx, uint8_t* base);
// Export lookup, traced with QZ7_NET_TRACE.
void sub_82018AB8(PPCContext& ctx, uint8_t* base);

// splash_ueberspringen of the file QZ7_QOL_SETTINGS names; false without it.
bool ReadSplashSkipSetting();
