/*
 * Converts the controller assignment between its comma-separated text and an array of four
 * numbers.
 */
#include "pad_players.h"

#include "settings_text.h"

PadPlayers ParsePadPlayers(std::string_view text) {
  if (text.empty()) return kDefaultPadPlayers;
  PadPlayers players = {-1, -1, -1, -1};
  size_t start = 0;
  for (int& player : players) {
    const size_t comma = text.find(',', start);
    // Without a further comma the count is huge and substr cuts it at the end of the text. "1,0"
    // gives 1, 0, -1, -1.
    player = ParseSaturatedInt32(TrimWhitespace(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return players;
}

std::string FormatPadPlayers(const PadPlayers& players) {
  std::string text;
  for (size_t i = 0; i < players.size(); ++i) {
    if (i > 0) text += ',';
    text += std::to_string(players[i]);
  }
  return text;
}
