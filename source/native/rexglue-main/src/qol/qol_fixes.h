#pragma once

#include <rex/ppc_context.h>

#include <bitset>
#include <cstdint>
#include <string>
#include <string_view>

#include "portable/qol_settings.h"

// The process's quality-of-life switches: read once, on the first call, from the file
// named by QZ7_QOL_SETTINGS (defaults without it), and never changed afterwards.
const QolSettings& Qz7Qol();

// Dialogue-branch fix (dialogzweig_fix): the game's random draw of a dialogue branch
// falls only on candidates that would start something audible.
void sub_82DA6198(PPCContext& ctx, uint8_t* base);
// Machine-gun callout fix (mg_ansage_fix): a heads-up node with one track plays the last
// machine-gun callout seen in its place.
void sub_82E5C2F8(PPCContext& ctx, uint8_t* base);

namespace qol {

// One flag per dialogue candidate (at most 16), in candidate order.
struct PlayableFlags {
  std::bitset<16> bits;
  uint32_t count = 0;
};
// The candidate index of the n-th playable candidate (from 0); -1 when none or every
// candidate is playable, or when n is not below the number of playable ones.
int NthPlayableIndex(const PlayableFlags& flags, uint32_t n);
// The game's own test of a conversation candidate for `owner`, on a copy of the
// registers; true when it reports success. A guest stack that cannot take its scratch
// word makes the candidate count as playable.
bool ProbeConversationPlayable(const PPCContext& ctx, uint8_t* base, uint32_t owner, uint32_t candidate);

// The printable C string at the address (at most 159 bytes of 32..126 before its NUL),
// read a word at a time; empty for 0, for any other byte and without a NUL in 160 bytes.
std::string ReadGuestCString(uint8_t* base, uint32_t address);
// The lower-case needle occurs in the text with its ASCII capitals lowered; false for an
// empty needle.
bool ContainsLower(std::string_view text, std::string_view needle);
// The name of a conversation track through its clip chain, or empty.
std::string ConversationTrackName(uint8_t* base, uint32_t track);
// Remembers machine-gun tracks and puts the remembered one into a heads-up node.
void MaybeSwapConversationTrack(uint8_t* base, uint32_t node);

}  // namespace qol
