/*
 * Checks how inherited variables and the launcher's own become one Windows environment block, a
 * run of NUL-ended entries closed by one more NUL. BuildEnvironmentBlock filters the inherited
 * entries, lays the launcher's values over them and sorts by name; SplitEnvironmentBlock turns a
 * raw block back into a list. Results are compared as whole blocks, terminators included.
 */
#include "formats/launch_environment.h"

#include <gtest/gtest.h>

namespace {

std::wstring Block(std::initializer_list<std::wstring_view> entries) {
  std::wstring block;
  for (std::wstring_view entry : entries) {
    block += entry;
    // Added as a character, since appending L"\0" as a C string would add nothing.
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

// Upper-case QZ7_ and FPSTEST_ names are dropped unless they are passed through or set by the
// launcher, so QZ7_TEST_KEY_FILE_EXTRA goes, while FPSTEST without the underscore stays. Names
// differ by case, the later Path wins, and entries without an equals sign vanish. A leading equals
// sign belongs to the name, as in "=C:".
TEST(EnvironmentBlock, FiltersMergesAndSortsByCodeUnits) {
  const std::vector<std::wstring> inherited = {
      L"Path=C:\\windows",
      L"=C:=C:\\work",
      L"QZ7_QOL_SETTINGS=C:\\elsewhere\\qol.ini",
      L"qz7_qol_settings=lower",
      L"QZ7_READBACK_POLICY_FILE=C:\\policy.txt",
      L"QZ7_UNLOCK_MISSIONS=1",
      L"QZ7_TEST_KEY_FILE_EXTRA=x",
      L"FPSTEST_MODE=2",
      L"FPSTEST=kept",
      L"SDL_AUDIO_DRIVER=alsa",
      L"sdl_audio_driver=pulse",
      L"X",
      L"NOEQUALS",
      L"=ExitCode=00000000",
      L"EMPTY=",
      L"Path=C:\\later",
      L"TEMP=a=b",
  };
  const LauncherEnvironment launcher = {
      {L"QZ7_QOL_SETTINGS", L"C:\\root\\config\\quality-of-life.ini"},
      {L"SDL_AUDIO_DRIVER", L"wasapi"},
      {L"QZ7_PORT_MENU", L"1"},
  };
  EXPECT_EQ(BuildEnvironmentBlock(inherited, launcher),
            Block({
                L"=C:=C:\\work",
                L"=ExitCode=00000000",
                L"EMPTY=",
                L"FPSTEST=kept",
                L"Path=C:\\later",
                L"QZ7_PORT_MENU=1",
                L"QZ7_QOL_SETTINGS=C:\\root\\config\\quality-of-life.ini",
                L"QZ7_READBACK_POLICY_FILE=C:\\policy.txt",
                L"SDL_AUDIO_DRIVER=wasapi",
                L"TEMP=a=b",
                L"qz7_qol_settings=lower",
                L"sdl_audio_driver=pulse",
            }));
}

TEST(EnvironmentBlock, ShorterNameSortsFirstAndEveryPassThroughNameSurvives) {
  std::vector<std::wstring> inherited;
  for (std::wstring_view name : PassThroughVariables) inherited.push_back(std::wstring(name) + L"=v");
  // A_ comes after AB because the underscore is 0x5F and B is 0x42.
  const std::wstring block = BuildEnvironmentBlock(inherited, {{L"AB", L"2"}, {L"A", L"1"}, {L"A_", L"3"}});
  EXPECT_EQ(block, Block({L"A=1", L"AB=2", L"A_=3", L"QZ7_MSR_THREAD_LOCAL=v", L"QZ7_PORT_MENU_TEST=v",
                          L"QZ7_PROFILE_WRITE_TRACE=v", L"QZ7_READBACK_POLICY_FILE=v", L"QZ7_TEST_KEY_FILE=v"}));
}

TEST(EnvironmentBlock, SplitsARawBlockUpToItsEmptyEntry) {
  const std::wstring raw = Block({L"=C:=C:\\", L"A=1", L"B="});
  EXPECT_EQ(SplitEnvironmentBlock(raw.c_str()), (std::vector<std::wstring>{L"=C:=C:\\", L"A=1", L"B="}));
  EXPECT_TRUE(SplitEnvironmentBlock(nullptr).empty());
  EXPECT_TRUE(SplitEnvironmentBlock(L"").empty());
}

}  // namespace
