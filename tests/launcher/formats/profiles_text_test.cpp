/*
 * Checks the text form of player profiles, one id|name|xuid line each, and the edits on the parsed
 * list. ParseProfilesText skips lines that are no profile, while HoldsDamagedProfileLines tells
 * whether there were any, so some texts go through both. CreateProfile draws its numbers from a
 * ProfileRandomSource callback. A scripted Sequence or a seeded generator takes that role here,
 * which makes ids, retries and failures repeatable.
 */
#include "formats/profiles_text.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

namespace {

// Hands out the given numbers in order, then fails.
ProfileRandomSource Sequence(std::vector<uint64_t> numbers) {
  // The lambda owns the numbers and its position, and mutable lets it move on between calls. Once
  // they run out it returns false without touching out.
  return [numbers = std::move(numbers), next = size_t{0}](uint64_t& out) mutable {
    if (next >= numbers.size()) return false;
    out = numbers[next++];
    return true;
  };
}

TEST(ProfilesText, ParseTakesLinesWithAnIdANameAndAnXuid) {
  // The line with the NUL is given its length of 31 bytes, or it would end at the NUL. The literal
  // is split after \x9F because the following e would otherwise be read as another hex digit.
  const std::string text = std::string(
                               "\xEF\xBB\xBF; QZ7 native port profiles: id|name|xuid\n"
                               "p12345678|Player 1|B130000000000002\r\n"
                               "\n"
                               "   \t\n"
                               "  ; comment|with|bars\n"
                               "  pabcdef01|Gr\xC3\xBC\xC3\x9F" "e|B13fffffabcdef01  \n"
                               "pAAAAAAAA||B13FFFFFAAAAAAAA\n") +
                           // What earlier readers took as they stood: none is a profile.
                           "p12345678|Zoe Tester|B13000\n"  // a cut-off XUID
                           "p12345678 | Blanks | B130000000000002\n"
                           "p12345678|Tab\tin name|B130000000000002\n" +
                           std::string("p12345678|N\0L|B130000000000002\n", 31) +
                           "p12345678|Bars|B13|000000000002\n"
                           "|No id|B130000000000002\n"
                           "single|bar\n";
  const std::vector<PlayerProfile> profiles = ParseProfilesText(text);
  // An empty name is allowed, as the third profile shows. Lines fall out for a short XUID, a blank
  // before the XUID, a control character in the name, a surplus or missing bar, or an empty id.
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].id, "p12345678");
  EXPECT_EQ(profiles[0].name, "Player 1");
  EXPECT_EQ(profiles[0].xuid, "B130000000000002");
  // Blanks around the line are trimmed; hex digits may be lower case.
  EXPECT_EQ(profiles[1].id, "pabcdef01");
  EXPECT_EQ(profiles[1].name, "Gr\xC3\xBC\xC3\x9F" "e");
  EXPECT_EQ(profiles[1].xuid, "B13fffffabcdef01");
  EXPECT_EQ(profiles[2].name, "");
  EXPECT_TRUE(ParseProfilesText("").empty());
  EXPECT_TRUE(HoldsDamagedProfileLines(text));
}

// Ids need not have the shape that CreateProfile gives them: blanks, a leading # and UTF-8 all
// pass.
TEST(ProfilesText, HandMadeIdsAreTakenAsTheyStand) {
  for (const char* id : {"p1", "anna", "q12345678", "p1234567G", "#p2345678", "P 1", "p12345678 ", "Zo\xC3\xAB"}) {
    const std::string text = std::string("; QZ7 native port profiles: id|name|xuid\n") + id + "|Anna|B130000000000002\n";
    const std::vector<PlayerProfile> profiles = ParseProfilesText(text);
    ASSERT_EQ(profiles.size(), 1u) << id;
    EXPECT_EQ(profiles[0].id, id);
    EXPECT_EQ(profiles[0].xuid, "B130000000000002");
    EXPECT_FALSE(HoldsDamagedProfileLines(text)) << id;
    // The formatter writes the header remark itself, so the text has to come back byte for byte,
    // even with a blank at the end of the id.
    EXPECT_EQ(FormatProfilesText(profiles), text) << id;
  }
}

TEST(ProfilesText, ALineThatIsNoProfileMakesTheTextDamaged) {
  const std::string written = FormatProfilesText({{"pAABBCCDD", "Player 1", "B13FFFFFAABBCCDD"}});
  EXPECT_FALSE(HoldsDamagedProfileLines(written));
  // The byte-order mark, blank lines and remarks do not count as damage.
  EXPECT_FALSE(HoldsDamagedProfileLines("\xEF\xBB\xBF" + written + "\r\n  \n; note\n"));
  EXPECT_FALSE(HoldsDamagedProfileLines(""));
  EXPECT_TRUE(HoldsDamagedProfileLines(written + "pAABBCCDD|Cut|B13FFFFFAAB"));
  EXPECT_TRUE(HoldsDamagedProfileLines(written + "no bars here\n"));
}

TEST(ProfilesText, FindAndRemoveTakeTheFirstMatch) {
  std::vector<PlayerProfile> profiles = {{"a", "one", "1"}, {"b", "two", "2"}, {"a", "three", "3"}, {"", "e", "4"}};
  // The pointer leads into the vector, so it must not be used after an insertion or a removal.
  EXPECT_EQ(FindProfile(profiles, "a"), &profiles[0]);
  EXPECT_EQ(FindProfile(profiles, "")->name, "e");
  EXPECT_EQ(FindProfile(profiles, "A"), nullptr);
  // Takes out just the first of the two profiles with id "a"; the others close up in their order.
  EXPECT_TRUE(RemoveProfile(profiles, "a"));
  ASSERT_EQ(profiles.size(), 3u);
  EXPECT_EQ(profiles[0].name, "two");
  EXPECT_EQ(profiles[1].name, "three");
  EXPECT_FALSE(RemoveProfile(profiles, "missing"));
  EXPECT_EQ(profiles.size(), 3u);
}

// The low 52 bits become 13 hex digits behind "B13", with the lowest bit cleared.
// 0x0123456789ABCDEF loses its top three digits, leaving 3456789ABCDEF, and its last digit F
// becomes E.
TEST(ProfilesText, XuidTakesBits51To1OfTheRandomNumber) {
  EXPECT_EQ(ProfileXuid(0), "B130000000000000");
  EXPECT_EQ(ProfileXuid(~uint64_t{0}), "B13FFFFFFFFFFFFE");
  EXPECT_EQ(ProfileXuid(0x0123456789ABCDEF), "B133456789ABCDEE");
  EXPECT_EQ(ProfileXuid(0xFFF0000000000001), "B130000000000000");
}

// Bytes above 0x7F, control bytes below 0x20, semicolons and bars are dropped, and "Player" steps
// in when nothing is left. 0x7F itself is kept.
TEST(ProfilesText, NameKeepsPrintableAsciiUpTo15Bytes) {
  EXPECT_EQ(ProfileName("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(ProfileName("\xC3\xA4\xC3\xB6\xC3\xBC"), "Player");
  EXPECT_EQ(ProfileName(""), "Player");
  EXPECT_EQ(ProfileName("J\xC3\xBCrgen; the|Best\t!"), "Jrgen theBest!");
  EXPECT_EQ(ProfileName("\x7F\x1F "), "\x7F ");
}

TEST(ProfilesText, RenameDropsControlBytesAndSeparatorsOnly) {
  EXPECT_EQ(ProfileRenameText("Anna"), "Anna");
  // Stays empty, where ProfileName would give "Player".
  EXPECT_EQ(ProfileRenameText(";|;|"), "");
  EXPECT_EQ(ProfileRenameText("A;n|n\ta\x7F"), "Anna\x7F");
  EXPECT_EQ(ProfileRenameText("J\xC3\xBCrgen"), "J\xC3\xBCrgen");  // unlike a new name, UTF-8 stays
  EXPECT_EQ(ProfileRenameText("ABCDEFGHIJKLMNOPQRST"), "ABCDEFGHIJKLMNO");
}

TEST(ProfilesText, CreateDerivesIdFromXuid) {
  std::vector<PlayerProfile> profiles = {{"p1", "Old", "B130000000000002"}};
  const PlayerProfile* created = CreateProfile(profiles, "Player 1", Sequence({0x0123456789ABCDEF}));
  ASSERT_NE(created, nullptr);
  ASSERT_EQ(profiles.size(), 2u);
  EXPECT_EQ(created, &profiles.back());
  EXPECT_EQ(created->xuid, "B133456789ABCDEE");
  // The id is "p" and the last eight digits of the XUID.
  EXPECT_EQ(created->id, "p89ABCDEE");
  EXPECT_EQ(created->name, "Player 1");
}

TEST(ProfilesText, CreateDrawsAgainWhenIdOrXuidIsTaken) {
  std::vector<PlayerProfile> profiles = {{"p89ABCDEE", "A", "other"}, {"other", "B", "B130000000000010"}};
  // Same id as the first profile, same XUID as the second, then a free one.
  const PlayerProfile* created =
      CreateProfile(profiles, "New", Sequence({0x0123456789ABCDEF, 0x10, 0x0000000000000020}));
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->xuid, "B130000000000020");
  EXPECT_EQ(created->id, "p00000020");

  // The same random number twice gives a collision with the profile just created.
  const PlayerProfile* second = CreateProfile(profiles, "Next", Sequence({0x20, 0x20, 0x40}));
  // created may dangle from here on, as adding a profile can move the vector's storage.
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->id, "p00000040");
}

TEST(ProfilesText, CreateFailsWithoutRandomBytes) {
  std::vector<PlayerProfile> profiles = {{"p00000000", "Zero", "B130000000000000"}};
  EXPECT_EQ(CreateProfile(profiles, "X", Sequence({})), nullptr);
  // Only used identifiers until the generator gives up.
  EXPECT_EQ(CreateProfile(profiles, "X", Sequence({0, 1, 0xFFF0000000000000})), nullptr);
  // A generator that keeps repeating a used identifier is not asked forever.
  int calls = 0;
  EXPECT_EQ(CreateProfile(profiles, "X",
                          [&calls](uint64_t& out) {
                            ++calls;
                            out = 0;
                            return true;
                          }),
            nullptr);
  // The number of attempts is left open; there has to be a retry, and the call has to come back.
  EXPECT_GT(calls, 1);
  EXPECT_EQ(profiles.size(), 1u);
}

TEST(ProfilesText, CreatedProfilesHaveTheFixedShape) {
  uint64_t state = 0x9E3779B97F4A7C15;
  // The state lives outside the lambda and is captured by reference, so the sequence goes on even
  // when the source is copied. Its fixed start makes each run draw the same numbers.
  const ProfileRandomSource splitmix = [&state](uint64_t& out) {
    uint64_t z = (state += 0x9E3779B97F4A7C15);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
    out = z ^ (z >> 31);
    return true;
  };
  // The last digit is even because the lowest bit of the XUID is cleared.
  const std::regex xuidShape("B13[0-9A-F]{12}[02468ACE]");
  std::vector<PlayerProfile> profiles;
  for (int i = 0; i < 200; ++i) {
    const PlayerProfile* p = CreateProfile(profiles, "P", splitmix);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::regex_match(p->xuid, xuidShape)) << p->xuid;
    // Skipping 8 of the 16 characters leaves the eight digits used in the id.
    EXPECT_EQ(p->id, "p" + p->xuid.substr(8));
  }
  std::set<std::string> ids;
  for (const PlayerProfile& p : profiles) ids.insert(p.id);
  EXPECT_EQ(ids.size(), profiles.size());
}

}  // namespace
