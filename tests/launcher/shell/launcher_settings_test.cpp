/*
 * Pins down how launcher settings travel between the struct and the ini text. Tests write text to
 * a temporary file, load it over a starting struct and check single fields, or compare whole
 * structs through FormatLauncherIni. A line that cannot be used does not stop the lines after it.
 * IsDamagedLauncherIni judges the raw text separately, so text it calls damaged can still load.
 */
#include "shell/launcher_settings.h"

#include <gtest/gtest.h>

#include <functional>

#include "formats/settings_text.h"
#include "fixtures/temp_dir.h"

namespace {

using fixtures::TempDir;

// Fields the text does not set keep what start held. EXPECT_TRUE is used because an ASSERT macro
// cannot leave a function that returns a value.
LauncherSettings LoadText(const std::string& text, LauncherSettings start = {}) {
  TempDir dir;
  const std::wstring path = (dir / "launcher.ini").wstring();
  fixtures::WriteFile(path, text);
  EXPECT_TRUE(LoadLauncherIni(start, path));
  return start;
}

TEST(LauncherIni, MissingFileKeepsDefaultsAndReportsFalse) {
  TempDir dir;
  LauncherSettings settings;
  settings.mode = 2;
  EXPECT_FALSE(LoadLauncherIni(settings, (dir / "launcher.ini").wstring()));
  EXPECT_EQ(settings.mode, 2);
}

TEST(LauncherIni, DefaultsMatchTheFileFormat) {
  const LauncherSettings d;
  EXPECT_EQ(FormatLauncherIni(d),
            "; QZ7 native port launcher settings (written by QZ7Launcher.exe)\n"
            "language = en\niso = \nmode = 0\nfullscreen = an\nwindow_width = 1280\nwindow_height = 720\n"
            "resolution_scale = 1\npresent_effect = bilinear\nanisotropic = 3\nvsync = an\nreadback = balanced\n"
            "fps60 = aus\naudio_backend = wasapi\nmute = aus\nunlock_missions = aus\ncosmetics_buyable = aus\n"
            "mnk_player = 0\npad_players = \nslot1 = \nslot2 = \nhost_ip = \njoin_ip = \n");
}

TEST(LauncherIni, OnlyLineSetsOnlyItsField) {
  // Keys match in any case, spaces around = are optional, and 99999 is clamped to 7680. Comparing
  // the formatted text of both structs shows that no other setting moved.
  const LauncherSettings s = LoadText("Window_Width=99999");
  LauncherSettings expected;
  expected.window_width = 7680;
  EXPECT_EQ(FormatLauncherIni(s), FormatLauncherIni(expected));
}

TEST(LauncherIni, ValuesAreReadByTheirRules) {
  struct Case {
    const char* line;
    std::function<bool(const LauncherSettings&)> holds;
  };
  // Numbers drop trailing text and are then clamped: 2x gives 2, 7 gives 3, and letters ends at
  // the minimum width 640, not the default 1280. Effect, readback and audio names must match in
  // exact case, while language and the switches ignore case. A value starts after the first =, so
  // a=b survives, and ends before # or ;. The iso literal is split after \x9F because the e would
  // be read as another hex digit.
  const Case cases[] = {
      {"mode = -2", [](auto& s) { return s.mode == 0; }},
      {"mode = 7", [](auto& s) { return s.mode == 3; }},
      {"mode = 2x", [](auto& s) { return s.mode == 2; }},
      {"mode = 99999999999", [](auto& s) { return s.mode == 3; }},
      {"window_width = -99999999999", [](auto& s) { return s.window_width == 640; }},
      {"window_width = letters", [](auto& s) { return s.window_width == 640; }},
      {"window_height = 100000", [](auto& s) { return s.window_height == 4320; }},
      {"resolution_scale = 0", [](auto& s) { return s.resolution_scale == 1; }},
      {"anisotropic = 9", [](auto& s) { return s.anisotropic == 5; }},
      {"present_effect = CAS", [](auto& s) { return s.present_effect == "bilinear"; }},
      {"present_effect = fsr", [](auto& s) { return s.present_effect == "fsr"; }},
      {"readback = exact", [](auto& s) { return s.readback == "exact"; }},
      {"readback = Exact", [](auto& s) { return s.readback == "balanced"; }},
      {"audio_backend = directsound", [](auto& s) { return s.audio_backend == "directsound"; }},
      {"audio_backend = DirectSound", [](auto& s) { return s.audio_backend == "wasapi"; }},
      {"language = DE", [](auto& s) { return s.language == "de"; }},
      {"language = fr", [](auto& s) { return s.language == "en"; }},
      {"fullscreen = vielleicht", [](auto& s) { return s.fullscreen; }},
      {"fullscreen = AUS", [](auto& s) { return !s.fullscreen; }},
      {"mnk_player = 5", [](auto& s) { return s.mnk_player == 1; }},
      {"mnk_player = -1", [](auto& s) { return s.mnk_player == 0; }},
      {"vsync", [](auto& s) { return s.vsync; }},
      {"=aus", [](auto& s) { return s.vsync && s.fullscreen; }},
      {"host_ip = 192.168.0.10 # remark", [](auto& s) { return s.host_ip == "192.168.0.10"; }},
      {"join_ip = 10.0.0.2 ; x", [](auto& s) { return s.join_ip == "10.0.0.2"; }},
      {"slot1 = \t p1234abcd \t", [](auto& s) { return s.slot1 == "p1234abcd"; }},
      {"pad_players = 0,1,2,3", [](auto& s) { return s.pad_players == "0,1,2,3"; }},
      {"slot2 = a=b", [](auto& s) { return s.slot2 == "a=b"; }},
      {"iso = C:\\Spiele\\Gr\xC3\xB6\xC3\x9F" "e.iso", [](auto& s) { return s.iso == L"C:\\Spiele\\Gr\u00F6\u00DFe.iso"; }},
      {"unknown_key = 5", [](auto& s) { return s.mode == 0; }},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(c.holds(LoadText(c.line))) << c.line;
  }
}

TEST(LauncherIni, RepeatedKeysAndLineEnds) {
  // The word kaputt is no switch value, so mute keeps the an from the line before; for mode the
  // later valid line wins.
  const LauncherSettings s = LoadText("mute = an\r\nmute = kaputt\r\nmode = 1\r\nmode = 2\r\n; mode = 3\r\n");
  EXPECT_TRUE(s.mute);
  EXPECT_EQ(s.mode, 2);
}

TEST(LauncherIni, ALineHoldingANulIsSkippedAndMakesTheTextDamaged) {
  // The length 45 is 19 + 17 + 9 characters for the three lines. It must be given, since a string
  // built from the bare literal would end at the first NUL.
  const std::string padded = std::string("host_ip = 10.0.0.2\nslot1 = p0000\0\0\0\nmode = 1\n", 45);
  const LauncherSettings s = LoadText(padded);
  EXPECT_EQ(s.host_ip, "10.0.0.2");
  EXPECT_EQ(s.slot1, "");
  EXPECT_EQ(s.mode, 1);
  EXPECT_TRUE(IsDamagedLauncherIni(padded));

  EXPECT_FALSE(IsDamagedLauncherIni(""));
  EXPECT_FALSE(IsDamagedLauncherIni("; only a remark\n\n  # another\n"));
  // One known key is enough for intact text, whatever else stands there. In the next check the
  // space in window width keeps it from matching a key.
  EXPECT_FALSE(IsDamagedLauncherIni("unknown = 1\nVSYNC = aus"));
  EXPECT_TRUE(IsDamagedLauncherIni("unknown = 1\nwindow width = 2"));
  EXPECT_TRUE(IsDamagedLauncherIni("\x89PNG\r\n"));
}

TEST(LauncherIni, ALastLineWithoutLineEndThatIsNoSettingMakesTheTextDamaged) {
  struct Case {
    const char* text;
    bool damaged;
  };
  // A missing final line end counts as damage only when the last line is neither blank, a remark
  // nor a setting. A key with = and no value is still a setting, whereas in mute # = an the remark
  // starts before the =.
  const Case cases[] = {
      {"language = de\nmute = an\nv", true},
      {"language = de\nmute", true},
      {"language = de\nmute # = an", true},
      {"language = de\nmute = an", false},
      {"language = de\nmute =", false},
      {"language = de\n; QZ7 native port launch", false},
      {"language = de\n \t", false},
      {"language = de\nmute\n", false},  // a whole line, not a cut one
      {"\xEF\xBB\xBFlanguage = de", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsDamagedLauncherIni(c.text), c.damaged) << c.text;
    EXPECT_EQ(LoadText(c.text).language, "de") << c.text;
  }
  EXPECT_FALSE(IsDamagedLauncherIni("\xEF\xBB\xBF; only a remark"));
}

TEST(LauncherIni, RoundTripAndCommentCharactersInPaths) {
  // All 22 settings get values other than their defaults, so one that is not written or not read
  // back shows up in the comparison.
  LauncherSettings s;
  s.language = "de";
  s.iso = L"D:\\Images\\game.iso";
  s.mode = 3;
  s.fullscreen = false;
  s.window_width = 1920;
  s.window_height = 1080;
  s.resolution_scale = 2;
  s.present_effect = "cas";
  s.anisotropic = 0;
  s.vsync = false;
  s.readback = "exact";
  s.fps60 = true;
  s.audio_backend = "directsound";
  s.mute = true;
  s.unlock_missions = true;
  s.cosmetics_buyable = true;
  s.slot1 = "p00000001";
  s.slot2 = "p00000002";
  s.mnk_player = 1;
  s.pad_players = "1,0,2,3";
  s.host_ip = "192.168.1.5";
  s.join_ip = "192.168.1.6";

  TempDir dir;
  const std::wstring path = (dir / "launcher.ini").wstring();
  ASSERT_TRUE(SaveLauncherIni(s, path));
  const std::string text = fixtures::ReadFile(path);
  EXPECT_EQ(text, FormatLauncherIni(s));
  // 22 settings plus the remark line; the final line end adds no empty entry.
  EXPECT_EQ(SplitLines(text).size(), 23u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  LauncherSettings back;
  ASSERT_TRUE(LoadLauncherIni(back, path));
  EXPECT_EQ(FormatLauncherIni(back), text);

  s.iso = L"D:\\a;b#c.iso";
  ASSERT_TRUE(SaveLauncherIni(s, path));
  // The path is written without escaping, so on loading the value ends at the ; character.
  EXPECT_NE(fixtures::ReadFile(path).find("iso = D:\\a;b#c.iso\n"), std::string::npos);
  ASSERT_TRUE(LoadLauncherIni(back, path));
  EXPECT_EQ(back.iso, L"D:\\a");
}

}  // namespace
