/*
 * Checks the conversion between a comma-separated text and the four numbers of PadPlayers.
 */
#include "formats/pad_players.h"

#include <gtest/gtest.h>

namespace {

// Empty text gives 1 for the first part. A part that is there but holds no digits counts as 0, as
// in "x,1" and "1,", and a fifth is ignored.
TEST(PadPlayers, PartsAreReadInTurnAndMissingOnesAreUnused) {
  struct Case {
    const char* text;
    PadPlayers players;
  };
  const Case cases[] = {
      {"", {1, -1, -1, -1}},       {"0", {0, -1, -1, -1}},  {"1,0", {1, 0, -1, -1}}, {"-1,-1,1,0", {-1, -1, 1, 0}},
      {"1,0,1,0,1", {1, 0, 1, 0}}, {"x,1", {0, 1, -1, -1}}, {"1,", {1, 0, -1, -1}},  {" 1 , 0", {1, 0, -1, -1}},
  };
  for (const Case& c : cases) EXPECT_EQ(ParsePadPlayers(c.text), c.players) << c.text;
}

TEST(PadPlayers, WrittenAsFourNumbers) {
  EXPECT_EQ(FormatPadPlayers({1, -1, 0, -1}), "1,-1,0,-1");
  EXPECT_EQ(ParsePadPlayers(FormatPadPlayers({-1, 0, 1, 1})), (PadPlayers{-1, 0, 1, 1}));
}

}  // namespace
