/*
 * Tests lookups that sort voice-over sounds by text alone: by file path, by parameter name or by
 * the name of a mission line. The path functions answer separate questions about one string, and
 * the rows hold the answers to each other: a path with an ono kind of 0 or more is no mission
 * path, and a path outside missions has no speaker. No match gives -1, unknown or an empty string,
 * depending on the function.
 */
#include "portable/voice_over_names.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

// ono_kind is 1 for pain or hit, 2 for melee, 3 for wounded, 0 for an ono path with none of these
// words and -1 for other paths. Melee wins over wounded and wounded over pain: melee_wounded gives
// 2, wounded_pain gives 3. The path is a std::string so that a NUL inside it does not end it.
struct PathCase {
  std::string path;
  int ono_kind;
  bool mission;
  std::string_view role;
  std::string speaker;
};

TEST(VoiceOverPaths, KindMissionRoleAndSpeaker) {
  // The speaker is the second folder after /sound/vo/, in lower case, while the role comes from an
  // alpha or bravo folder: /sound/vo/os_04/bravo/alpha/line.wav has speaker bravo and role Alpha.
  // The folders logic, contextual and systemic rule out a mission as whole names only, so logical
  // still counts as one.
  const PathCase cases[] = {
      // The lower-case copy of the first holds neither "_ono_" nor "/ono/".
      {"/SOUND/VO/Bravo/ONO_misc/Pain_03.wav", -1, true, "Bravo", "ono_misc"},
      {"/sound/vo/bravo/ono/pain_03.wav", 1, false, "Bravo", ""},
      {"/sound/vo/x/ono/melee_wounded.wav", 2, false, "unknown", ""},
      {"/sound/vo/x/ono/wounded_pain.wav", 3, false, "unknown", ""},
      {"/sound/vo/x/ono/HIT.wav", 1, false, "unknown", ""},
      {"/sound/vo/alpha/grunt_ono_03.wav", 0, false, "Alpha", ""},
      {"/ono/sound/vo/alpha/x.wav", 0, false, "Alpha", ""},
      {"/sound/vo/logic/a/b.wav", -1, false, "unknown", ""},
      {"/sound/vo/Contextual/a/b.wav", -1, false, "unknown", ""},
      {"/sound/vo/systemic/a/b.wav", -1, false, "unknown", ""},
      {"/sound/vo/logical/a/b.wav", -1, true, "unknown", "a"},
      {"/sound/vo/file.wav", -1, false, "unknown", ""},
      {"/sound/vo/", -1, false, "unknown", ""},
      {"x/sound/vo", -1, false, "unknown", ""},
      {"", -1, false, "unknown", ""},
      {"/sound/vo/os_04/alpha/line.wav", -1, true, "Alpha", "alpha"},
      {"/sound/vo/os_04/alphaline.wav", -1, true, "unknown", ""},
      {"/sound/vo/os_04/bravo/alpha/line.wav", -1, true, "Alpha", "bravo"},
      {"/sound/vo/os_04//line.wav", -1, true, "unknown", ""},
      // The speaker follows the first "/sound/vo/", not a later one.
      {"/sound/vo/a/b/sound/vo/c/d.wav", -1, true, "unknown", "b"},
      // Bytes above 0x7F stay as they are; only A-Z are lowered.
      {"/SOUND/VO/OS_04/\xC4LPHA/line.wav", -1, true, "unknown", "\xC4lpha"},
      {"/sound/vo/os_04/\xC1/ono/x.wav", 0, false, "unknown", ""},
      {"/sound/vo/os_04/BRAVO/\xFF\x80.wav", -1, true, "Bravo", "bravo"},
      // An embedded NUL is a byte like any other.
      {"/sound/vo/os\0_ono_/x.wav"s, 0, false, "unknown", ""},
      {"/sound/vo/os_04/alpha/\0.wav"s, -1, true, "Alpha", "alpha"},
      {"\0/sound/vo/os/bravo/\0"s, -1, true, "Bravo", "bravo"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(OnoPathKind(c.path), c.ono_kind);
    EXPECT_EQ(IsMissionVoPath(c.path), c.mission);
    EXPECT_EQ(VoPathRole(c.path), c.role);
    EXPECT_EQ(MissionVoSpeaker(c.path), c.speaker);
  }
}

TEST(VoiceOverParameterNames, OneLinerKinds) {
  // Unlike in paths, case matters here: General_ONO_melee gives 0. Some names, such as
  // General_Hit, match as a whole, so General_Hits gives -1. The rest need the prefix General_ONO_
  // or Friendly_ONO_, after which HitWounded gives 3, as wounded wins over hit.
  const std::pair<std::string, int> cases[] = {
      {"General_Hit", 1},
      {"General_Hix", -1},
      {"Friendly_Hit", 1},
      {"General_ONO_Hit_Hard", 1},
      {"General_Need_Help_Wounded", 3},
      {"General_ONO_", 0},
      {"General_Hits", -1},
      {"Friendly_ONO_MeleeHit", 2},
      {"Friendly_ONO_Wounded_Crawl", 3},
      {"General_ONO_HitWounded", 3},
      {"General_ONO_Reload", 0},
      {"general_ONO_Hit", -1},
      {"General_ONO_melee", 0},
      {"Friendly_ONO", -1},
      {"Friendly_ON", -1},
      {"", -1},
      {"General_ONO_\0Melee"s, 2},
      {"Friendly_ONO_\xE9Hit", 1},
      {"Enemy_ONO_Hit_Hard", -1},
  };
  for (const auto& [name, kind] : cases) EXPECT_EQ(OnoParameterKind(name), kind) << name;
}

TEST(MissionVoPairs, EachNameMapsToTheOtherSideAndBack) {
  // A partner cannot be worked out from the number: OS_04_02 pairs with OS_04_03, but OS_04_00
  // with OS_04_01_00. Checking both directions catches a pair entered one way only.
  const std::pair<std::string_view, std::string_view> pairs[] = {
      {"Os_04", "OS_04_01"},
      {"Os_05", "OS_05_00"},
      {"OS_03_02", "OS_03_03"},
      {"OS_03_04", "OS_03_05"},
      {"OS_04_00", "OS_04_01_00"},
      {"OS_04_02", "OS_04_03"},
      {"GT_12_05", "GT_12_06"},
      {"OS_06_13", "OS_06_14"},
      {"OS_06_15", "OS_06_16"},
      {"OS_04_00_01", "OS_04_01_00_01"},
      {"BR_04_03_01", "BR_04_03_02"},
      {"GT_06_00_01", "GT_06_00_02"},
      {"DL-D_04_05_01", "DL-D_04_05_02"},
      {"Dl-D_04_07_02", "Dl-D_04_07_01_01"},
      {"Dl-D_04_08_01", "Dl-D_04_08_02"},
      {"Dl-D_04_09_01", "Dl-D_04_09_02"},
      {"Dl_-d_06_01_03_ALPHA", "Dl_-d_06_01_04_BRAVO"},
  };
  for (const auto& [first, second] : pairs) {
    EXPECT_EQ(MissionVoCounterpart(first), second);
    EXPECT_EQ(MissionVoCounterpart(second), first);
  }
  // Matching is on the whole name in its exact case: a cut-off name, a trailing space or a
  // trailing NUL finds nothing.
  for (const std::string& name : {"os_04"s, "OS_04"s, "OS_04_01_00_02"s, "OS_04_0"s, "OS_04_01 "s, ""s, "Os_04\0"s}) {
    EXPECT_EQ(MissionVoCounterpart(name), "") << name;
  }
}

}  // namespace
