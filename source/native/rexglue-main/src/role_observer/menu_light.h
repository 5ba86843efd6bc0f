#pragma once

#include <rex/ppc_context.h>

#include <cstdint>

// Menu light trace: with QZ7_MENU_LIGHT_TRACE the front end's light graph nodes, the light
// message dispatcher and the light events fired, at most 2000 lines per run.

// A node's reaction to a named menu message, around the node's own game function.
void TraceMenuLight(PPCContext& ctx, uint8_t* base, const char* label, GuestFunction replaced);

// Node overrides: gate, switch and sequence.
void sub_82D57A70(PPCContext& ctx, uint8_t* base);
void sub_82D5FB88(PPCContext& ctx, uint8_t* base);
void sub_82D67760(PPCContext& ctx, uint8_t* base);
// Light message dispatcher and light event fire.
void sub_833C87B8(PPCContext& ctx, uint8_t* base);
void sub_82D409B0(PPCContext& ctx, uint8_t* base);

// Overrides that only call the function they replace.
void sub_82F942B8(PPCContext& ctx, uint8_t* base);
void sub_82F9C398(PPCContext& ctx, uint8_t* base);
void sub_82FA0FE0(PPCContext& ctx, uint8_t* base);
void sub_82FE7420(PPCContext& ctx, uint8_t* base);
void sub_82FF1108(PPCContext& ctx, uint8_t* base);
void sub_8303EC08(PPCContext& ctx, uint8_t* base);
void sub_83165DB0(PPCContext& ctx, uint8_t* base);
void sub_8316A8F0(PPCContext& ctx, uint8_t* base);
void sub_8316B288(PPCContext& ctx, uint8_t* base);
void sub_8329FFE0(PPCContext& ctx, uint8_t* base);
void sub_83340E68(PPCContext& ctx, uint8_t* base);
void sub_833461A0(PPCContext& ctx, uint8_t* base);
void sub_833471B8(PPCContext& ctx, uint8_t* base);
void sub_833AF700(PPCContext& ctx, uint8_t* base);
void sub_833B10E0(PPCContext& ctx, uint8_t* base);
void sub_833B8620(PPCContext& ctx, uint8_t* base);
void sub_833D8EB8(PPCContext& ctx, uint8_t* base);
void sub_8340E550(PPCContext& ctx, uint8_t* base);
void sub_834A3910(PPCContext& ctx, uint8_t* base);
void sub_834A77D0(PPCContext& ctx, uint8_t* base);
void sub_834A80C8(PPCContext& ctx, uint8_t* base);
void sub_8350D160(PPCContext& ctx, uint8_t* base);
void sub_83619090(PPCContext& ctx, uint8_t* base);
void sub_83619B30(PPCContext& ctx, uint8_t* base);
void sub_83886510(PPCContext& ctx, uint8_t* base);
void sub_838BA978(PPCContext& ctx, uint8_t* base);
void sub_838D47B8(PPCContext& ctx, uint8_t* base);
void sub_83B47040(PPCContext& ctx, uint8_t* base);
void sub_83B55B18(PPCContext& ctx, uint8_t* base);
void sub_83B58C68(PPCContext& ctx, uint8_t* base);
void sub_83E27060(PPCContext& ctx, uint8_t* base);
void sub_83E54878(PPCContext& ctx, uint8_t* base);
inline constexpr GuestAddress kMenuLightPassThroughs[] = {
    0x82F942B8, 0x82F9C398, 0x82FA0FE0, 0x82FE7420, 0x82FF1108, 0x8303EC08, 0x83165DB0, 0x8316A8F0,
    0x8316B288, 0x8329FFE0, 0x83340E68, 0x833461A0, 0x833471B8, 0x833AF700, 0x833B10E0, 0x833B8620,
    0x833D8EB8, 0x8340E550, 0x834A3910, 0x834A77D0, 0x834A80C8, 0x8350D160, 0x83619090, 0x83619B30,
    0x83886510, 0x838BA978, 0x838D47B8, 0x83B47040, 0x83B55B18, 0x83B58C68, 0x83E27060, 0x83E54878,
};
