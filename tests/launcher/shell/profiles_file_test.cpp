/*
 * Checks the text file that lists player profiles, and how new profiles get their numbers. Lists
 * are saved and loaded through a temporary folder, with the exact bytes compared. New profiles
 * draw from the system's random numbers, while a seeded source gives repeatable numbers from a
 * text made of folder and account.
 */
#include "shell/profiles_file.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

TEST(ProfilesFile, SaveAndLoadRoundTrip) {
  TempDir dir;
  const std::wstring path = (dir / "profiles.ini").wstring();
  std::vector<PlayerProfile> profiles = {{"pAABBCCDD", "Player 1", "B13FFFFFAABBCCDD"}, {"p00000002", "Zwei", "B130000000000002"}};
  ASSERT_TRUE(SaveProfilesIni(profiles, path));
  EXPECT_EQ(ReadFile(path),
            "; QZ7 native port profiles: id|name|xuid\n"
            "pAABBCCDD|Player 1|B13FFFFFAABBCCDD\n"
            "p00000002|Zwei|B130000000000002\n");
  // The stale entry must be gone after loading: the list is replaced, not added to.
  std::vector<PlayerProfile> reread = {{"stale", "", ""}};
  ASSERT_TRUE(LoadProfilesIni(reread, path));
  ASSERT_EQ(reread.size(), 2u);
  EXPECT_EQ(reread[1].name, "Zwei");

  fixtures::WriteFile(path, "; header only\r\n");
  // A file with only a comment line is a successful load of no profiles, unlike the missing file
  // below, which keeps the list.
  ASSERT_TRUE(LoadProfilesIni(reread, path));
  EXPECT_TRUE(reread.empty());
}

TEST(ProfilesFile, MissingFileKeepsTheList) {
  TempDir dir;
  std::vector<PlayerProfile> profiles = {{"p1", "One", "1"}};
  EXPECT_FALSE(LoadProfilesIni(profiles, (dir / "profiles.ini").wstring()));
  EXPECT_EQ(profiles.size(), 1u);
}

TEST(ProfilesFile, SystemRandomGivesDistinctWellFormedProfiles) {
  uint64_t a = 0, b = 0;
  ASSERT_TRUE(SystemRandom64(a));
  ASSERT_TRUE(SystemRandom64(b));
  EXPECT_NE(a, b);

  // 16 hex digits: B13, twelve free ones, and an even last digit, so the lowest bit is clear.
  const std::regex xuidShape("B13[0-9A-F]{12}[02468ACE]");
  std::vector<PlayerProfile> profiles;
  for (int i = 0; i < 50; ++i) {
    const PlayerProfile* p = CreateProfile(profiles, "Player 1");
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(std::regex_match(p->xuid, xuidShape)) << p->xuid;
    // The id is "p" and the last 8 digits of the XUID: B13FFFFFAABBCCDD gives pAABBCCDD.
    EXPECT_EQ(p->id, "p" + p->xuid.substr(8));
    EXPECT_EQ(p->name, "Player 1");
  }
  std::set<std::string> ids;
  for (const PlayerProfile& p : profiles) ids.insert(p.id);
  EXPECT_EQ(ids.size(), 50u);
}

TEST(ProfilesFile, TheInstallationSeedDependsOnTheFolderAndTheAccountOnly) {
  const std::string seed = InstallationSeed(L"C:\\Games\\X", L"S-1-5-21-1000");
  // Letter case in the folder makes no difference, as Windows paths usually ignore it.
  EXPECT_EQ(InstallationSeed(L"c:\\games\\x", L"S-1-5-21-1000"), seed);
  EXPECT_NE(InstallationSeed(L"C:\\Games\\Y", L"S-1-5-21-1000"), seed);
  EXPECT_NE(InstallationSeed(L"C:\\Games\\X", L"S-1-5-21-1001"), seed);
  EXPECT_FALSE(CurrentAccount().empty());

  // The same seed draws the same XUIDs, another seed others.
  const auto first = [](std::string_view text) {
    uint64_t number = 0;
    EXPECT_TRUE(SeededProfileSource(text)(number));
    return ProfileXuid(number);
  };
  EXPECT_EQ(first(seed), first(seed));
  EXPECT_NE(first(seed), first(InstallationSeed(L"C:\\Games\\X", L"S-1-5-21-1001")));
  // One source has to move on with each call; starting over would give equal numbers here.
  uint64_t a = 0, b = 0;
  const ProfileRandomSource source = SeededProfileSource(seed);
  ASSERT_TRUE(source(a));
  ASSERT_TRUE(source(b));
  EXPECT_NE(a, b);
}

}  // namespace
