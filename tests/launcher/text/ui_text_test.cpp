/*
 * Checks the table of interface texts under a language setting that outlives the single test. Each
 * test picks a language and compares what the lookups return, by id with UiText or from an inline
 * pair with UiPair. Only 1 selects English; the other values tried give German.
 */
#include "text/ui_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class UiTextTest : public testing::Test {
 protected:
  // Puts the language back to 0 after each test, because the first test expects to find 0 before
  // it sets anything.
  ~UiTextTest() override { SetUiLanguage(0); }
};

TEST_F(UiTextTest, GermanUnlessTheLanguageIsOne) {
  EXPECT_EQ(GetUiLanguage(), 0);
  EXPECT_STREQ(UiText(1), "Spielen");
  SetUiLanguage(1);
  EXPECT_EQ(GetUiLanguage(), 1);
  EXPECT_STREQ(UiText(1), "Play");
  SetUiLanguage(2);
  EXPECT_STREQ(UiText(1), "Spielen");
  SetUiLanguage(-1);
  EXPECT_STREQ(UiText(21), "Spiel starten");
}

TEST_F(UiTextTest, InlinePairsFollowTheSameRule) {
  EXPECT_STREQ(UiPair("Steuerung", "Controls"), "Steuerung");
  SetUiLanguage(1);
  EXPECT_STREQ(UiPair("Steuerung", "Controls"), "Controls");
  SetUiLanguage(2);
  EXPECT_STREQ(UiPair("Steuerung", "Controls"), "Steuerung");
}

TEST_F(UiTextTest, EntriesAreUtf8AsWritten) {
  EXPECT_STREQ(UiText(0), "Hollowmere - Nativer PC-Port (Testversion)");
  // The literal is split because a hex escape takes in every hex digit that follows it, and f and
  // e are such digits.
  EXPECT_STREQ(UiText(9), "Pr\xC3\xBC" "fen");
  EXPECT_STREQ(UiText(22), "Spiel l\xC3\xA4uft...");
  EXPECT_STREQ(UiText(35), "Fenstergr\xC3\xB6\xC3\x9F" "e");
  EXPECT_STREQ(UiText(73), "Log-ZIP erstellt");
  SetUiLanguage(1);
  EXPECT_STREQ(UiText(0), "Hollowmere - Native PC port (test build)");
  EXPECT_STREQ(UiText(22), "Game is running...");
  EXPECT_STREQ(UiText(46),
               "Key bindings: config/input-bindings.json. In game: F4 = menu, F9 = Bravo mode, F6 = partner gear.");
  EXPECT_STREQ(UiText(69), "Game exited.");
  EXPECT_STREQ(UiText(73), "Log ZIP created");
}

TEST_F(UiTextTest, EveryEntryHasBothTexts) {
  for (int language : {0, 1}) {
    SetUiLanguage(language);
    for (unsigned id = 0; id < 74; ++id) {
      EXPECT_GT(std::string(UiText(id)).size(), 1u) << id;
      EXPECT_STRNE(UiText(id), "?") << id;
    }
  }
}

TEST_F(UiTextTest, IdsOutsideTheTableGiveAQuestionMark) {
  for (int language : {0, 1}) {
    SetUiLanguage(language);
    EXPECT_STREQ(UiText(74), "?");
    EXPECT_STREQ(UiText(1000), "?");
    // Becomes 4294967295, which a signed comparison with the table size would let through as -1.
    EXPECT_STREQ(UiText(static_cast<unsigned>(-1)), "?");
  }
}

}  // namespace
