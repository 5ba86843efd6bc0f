#pragma once

#include <array>
#include <string>
#include <string_view>

// Which split-screen player each controller belongs to (launcher.ini pad_players): for
// controllers 1 to 4, 0 (player 1), 1 (player 2) or -1 (not used).
using PadPlayers = std::array<int, 4>;

// The empty text's assignment: controller 1 is player 2, the others are unused.
inline constexpr PadPlayers kDefaultPadPlayers = {1, -1, -1, -1};

// The comma-separated parts in turn, each read as a decimal integer (no number reads as
// 0); controllers after the last part are unused, parts after the fourth are ignored.
// The empty text gives the default.
PadPlayers ParsePadPlayers(std::string_view text);
// "%d,%d,%d,%d".
std::string FormatPadPlayers(const PadPlayers& players);
