/*
 * Builds the game's command line from settings, profiles, a bindings file and an environment
 * variable, and compares it with the expected arguments in order. One test pins the complete line;
 * the others cut out a section with BindingRows, RowsAfterMute or a search for marker arguments,
 * so a change elsewhere in the line leaves them alone. The bindings file and the variable live
 * outside the settings, so a test that uses them has to set or remove them for each case.
 */
#include "shell/game_command_line.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "fixtures/temp_dir.h"

namespace {

using Arguments = std::vector<std::wstring>;

// A root folder with config\, and input-bindings.json written or removed per case.
class CommandLineFixture : public ::testing::Test {
 protected:
  CommandLineFixture() : layout_(FolderLayoutForRoot(dir_.path().wstring())) {
    std::filesystem::create_directories(layout_.config);
  }

  // The path comes from the same layout that Build passes on, so the builder reads the file
  // written here.
  void WriteBindings(std::string_view text) {
    fixtures::WriteFile(std::filesystem::path(ConfigFilePath(layout_, L"input-bindings.json")), text);
  }
  // Removing a file that is not there is no error, so this also works before any file was written.
  void RemoveBindings() { std::filesystem::remove(std::filesystem::path(ConfigFilePath(layout_, L"input-bindings.json"))); }

  // Without profiles there are no user rows. The log path is fixed so that the complete line can
  // be compared literally.
  GameCommandLine Build(const LauncherSettings& settings, const std::vector<PlayerProfile>& profiles = {}) {
    return BuildGameCommandLine(layout_, settings, profiles, L"C:\\logs\\game-1.log");
  }

  // Must stay declared before layout_: members are initialised in declaration order, and the
  // constructor derives layout_ from dir_.path().
  fixtures::TempDir dir_;
  FolderLayout layout_;
};

// Rows 17 to 21: what stands between the fixed rendering flags and the stick dead zone.
Arguments BindingRows(const GameCommandLine& line) {
  // Both neighbours are fixed arguments, and what lies between them is returned without them. For
  // a document with language "de" that is --user_language=3 and --user_country=24.
  auto begin = std::find(line.begin(), line.end(), L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true");
  auto end = std::find(line.begin(), line.end(), L"--mnk_mouse_stick_deadzone=8000");
  // A text no case expects, because an empty result is right for several documents and would hide
  // a missing neighbour.
  if (begin == line.end() || end == line.end()) return {L"<rows missing>"};
  ++begin;
  // Present only with fps60. It is no binding row, so it is stepped over.
  if (begin != end && *begin == L"--audio_callback_min_spacing_us=4000") ++begin;
  return Arguments(begin, end);
}

// Rows 35 to 39: everything after the mute flag.
Arguments RowsAfterMute(const GameCommandLine& line) {
  // Searched by its beginning, since the value may be true or false.
  auto mute = std::find_if(line.begin(), line.end(), [](const std::wstring& a) { return a.starts_with(L"--audio_mute="); });
  if (mute == line.end()) return {L"<mute missing>"};
  return Arguments(mute + 1, line.end());
}

TEST_F(CommandLineFixture, SinglePlayerWithoutProfilesOrBindingsGivesTheFixedRowsOnly) {
  LauncherSettings settings;
  // The four path options take two elements each, name and then value, while the others join both
  // with "=". The values from --fullscreen on also pin the defaults of LauncherSettings, so a
  // changed default has to be changed here too.
  const Arguments expected = {
      L"--game_data_root", layout_.disc, L"--update_data_root", layout_.hd, L"--user_data_root", layout_.profiles,
      L"--log_file", L"C:\\logs\\game-1.log", L"--log_level=info", L"--gpu_plugin=xenos", L"--mnk_mode",
      L"--mnk_mouse", L"--readback_resolve=full", L"--readback_resolve_max_bytes=32768", L"--audio_maxqframes=16",
      L"--depth_test_only_keeps_color_alias_mode=2", L"--render_target_path_d3d12=rtv",
      L"--execute_unclipped_draw_vs_on_cpu=true", L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true",
      L"--mnk_mouse_stick_deadzone=8000", L"--fullscreen=true", L"--window_width=1280", L"--window_height=720",
      L"--resolution_scale=1", L"--present_effect=bilinear", L"--anisotropic_override=3", L"--vsync=true",
      L"--timer_resolution_1ms=true", L"--readback_resolve_full_lengths=4096", L"--readback_memexport_deferred=true",
      L"--occlusion_query_publish_async=true", L"--audio_mute=false", L"--local_users=1", L"--online_signin=false"};
  EXPECT_EQ(Build(settings), expected);
}

TEST_F(CommandLineFixture, SettingsRowsFollowTheSettings) {
  LauncherSettings settings;
  settings.fullscreen = false;
  settings.window_width = 7680;
  settings.window_height = 360;
  settings.resolution_scale = 3;
  settings.present_effect = "fsr";
  settings.anisotropic = 0;
  settings.vsync = false;
  settings.mute = true;
  // Drops the --readback_resolve_full_lengths row.
  settings.readback = "exact";
  // Adds two rows in different places: the audio spacing before the dead zone and the refresh rate
  // of 120 after the mute flag.
  settings.fps60 = true;
  // The rows for joining come after --local_users=1, where the compared section ends, so they do
  // not show here.
  settings.mode = 3;
  const GameCommandLine line = Build(settings);
  const Arguments middle(std::find(line.begin(), line.end(), L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true"),
                         std::find(line.begin(), line.end(), L"--local_users=1"));
  EXPECT_EQ(middle, (Arguments{L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true",
                               L"--audio_callback_min_spacing_us=4000", L"--mnk_mouse_stick_deadzone=8000",
                               L"--fullscreen=false", L"--window_width=7680", L"--window_height=360",
                               L"--resolution_scale=3", L"--present_effect=fsr", L"--anisotropic_override=0",
                               L"--vsync=false", L"--timer_resolution_1ms=true", L"--readback_memexport_deferred=true",
                               L"--occlusion_query_publish_async=true", L"--audio_mute=true",
                               L"--video_mode_refresh_rate=120"}));
  // The comparison is case-sensitive: "Exact" counts as any other value, and the row comes back.
  settings.readback = "Exact";
  const GameCommandLine exactInOtherCase = Build(settings);
  EXPECT_NE(std::find(exactInOtherCase.begin(), exactInOtherCase.end(), L"--readback_resolve_full_lengths=4096"),
            exactInOtherCase.end());
}

// A missing or empty file, an array at the top or an unclosed object gives no rows at all. A
// readable object gives at least language and country, even when it is empty. A byte order mark
// before it and text after it are ignored.
TEST_F(CommandLineFixture, BindingDocumentRows) {
  // Languages are matched exactly: "de" gives 3 and 24, "it" gives 6 and 50, and anything else,
  // such as "DE", "fr" or a number, falls back to 1 and 103. Of two equal keys the first counts
  // even if its type is wrong, so 1 followed by "it" gives the fallback.
  struct Case {
    const char* document;  // nullptr: no file
    // The order is fixed whatever the document's order: language, country, sensitivity, key
    // bindings, then the menu hotkey. The last case lists them backwards to show it.
    Arguments expected;
  };
  // Sensitivity is printed with six significant digits, so 1234567 becomes 1.23457e+06; zero,
  // negative, non-finite and non-number values give no row. Key bindings keep the document's order
  // and repeats, as with "guide". An empty binding is written as ",", and unknown names such as
  // "jump" or "A" and values that are no text are left out. Of the hotkeys tried only port_menu
  // gives a row, and not when it is empty.
  const Case cases[] = {
      {nullptr, {}},
      {"[{\"language\":\"de\"}]", {}},
      {"{\"language\":\"de\"", {}},
      {"", {}},
      {"{}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"language\":\"de\"}", {L"--user_language=3", L"--user_country=24"}},
      {"{\"language\":\"it\"} trailing", {L"--user_language=6", L"--user_country=50"}},
      {"\xEF\xBB\xBF{\"language\":\"en\"}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"language\":\"DE\"}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"language\":3}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"language\":\"fr\"}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"language\":\"de\",\"language\":\"it\"}", {L"--user_language=3", L"--user_country=24"}},
      {"{\"language\":1,\"language\":\"it\"}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"mnk_sensitivity\":1.5}", {L"--user_language=1", L"--user_country=103", L"--mnk_sensitivity=1.5"}},
      {"{\"mnk_sensitivity\":0.00001}", {L"--user_language=1", L"--user_country=103", L"--mnk_sensitivity=1e-05"}},
      {"{\"mnk_sensitivity\":3}", {L"--user_language=1", L"--user_country=103", L"--mnk_sensitivity=3"}},
      {"{\"mnk_sensitivity\":0.0001}", {L"--user_language=1", L"--user_country=103", L"--mnk_sensitivity=0.0001"}},
      {"{\"mnk_sensitivity\":1234567}",
       {L"--user_language=1", L"--user_country=103", L"--mnk_sensitivity=1.23457e+06"}},
      {"{\"mnk_sensitivity\":0.1234567}",
       {L"--user_language=1", L"--user_country=103", L"--mnk_sensitivity=0.123457"}},
      {"{\"mnk_sensitivity\":0}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"mnk_sensitivity\":-1}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"mnk_sensitivity\":\"2\"}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"mnk_sensitivity\":nan}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"mnk_sensitivity\":inf}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"mnk_sensitivity\":1e999}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"keybinds\":{\"a\":\"\",\"jump\":\"Space\",\"b\":5,\"x\":\"Q,E\"}}",
       {L"--user_language=1", L"--user_country=103", L"--keybind_a=,", L"--keybind_x=Q,E"}},
      {"{\"keybinds\":{\"guide\":\"G\",\"A\":\"H\",\"dpad_up\":\"Ctrl+Shift+W\",\"guide\":\"\xC3\x84\"}}",
       {L"--user_language=1", L"--user_country=103", L"--keybind_guide=G", L"--keybind_dpad_up=Ctrl+Shift+W",
        L"--keybind_guide=\u00C4"}},
      {"{\"keybinds\":[\"a\"],\"keybinds\":{\"a\":\"A\"}}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"hotkeys\":{\"port_menu\":\"\",\"bravo_mode\":\"F9\"}}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"hotkeys\":{\"partner_gear\":\"F6\",\"port_menu\":\"F4\"}}",
       {L"--user_language=1", L"--user_country=103", L"--bind_port_menu=F4"}},
      {"{\"hotkeys\":{\"port_menu\":7,\"port_menu\":\"F4\"}}", {L"--user_language=1", L"--user_country=103"}},
      {"{\"hotkeys\":{\"port_menu\":\"F2\"},\"keybinds\":{\"y\":\"Y\"},\"mnk_sensitivity\":2,\"language\":\"it\"}",
       {L"--user_language=6", L"--user_country=50", L"--mnk_sensitivity=2", L"--keybind_y=Y",
        L"--bind_port_menu=F2"}},
  };
  for (const Case& c : cases) {
    // Removed explicitly, so that this case holds wherever it stands in the table.
    if (c.document == nullptr) {
      RemoveBindings();
    } else {
      WriteBindings(c.document);
    }
    EXPECT_EQ(BindingRows(Build(LauncherSettings{})), c.expected) << (c.document ? c.document : "(no file)");
  }
}

// The file appears between two calls on the same layout, so a result remembered from the first
// call would fail the second.
TEST_F(CommandLineFixture, BindingDocumentIsReadFromDiskOnEveryCall) {
  EXPECT_EQ(BindingRows(Build(LauncherSettings{})), Arguments{});
  WriteBindings("{\"language\":\"de\"}");
  EXPECT_EQ(BindingRows(Build(LauncherSettings{})), (Arguments{L"--user_language=3", L"--user_country=24"}));
}

TEST_F(CommandLineFixture, ProfileAndModeRows) {
  // Names are stored as UTF-8 and expected as wide text: the bytes C3 BC must arrive as the single
  // character U+00FC.
  const std::vector<PlayerProfile> profiles = {
      {"p00000001", "J\xC3\xBCrgen", "B130000000000002"},
      {"p00000002", "Second Player", "B130000000000004"},
  };
  struct Case {
    const char* name;
    LauncherSettings settings;
    std::vector<PlayerProfile> profiles;
    Arguments expected;
  };
  // Starts from the defaults, so a case states just the fields it depends on. The parameter is
  // generic because every lambda has a type of its own.
  auto with = [](auto change) {
    LauncherSettings settings;
    change(settings);
    return settings;
  };
  // The refresh rate comes first, then the user's name and id, the number of local users and the
  // rows of the mode. An unknown slot1 falls back to the first profile; with no profiles the user
  // rows are missing.
  const Case cases[] = {
      {"single player, slot1 names the second profile",
       with([](LauncherSettings& s) { s.slot1 = "p00000002"; }),
       profiles,
       {L"--user_name=Second Player", L"--user_xuid=B130000000000004", L"--local_users=1",
        L"--online_signin=false"}},
      {"slot1 names no profile: the first one",
       with([](LauncherSettings& s) { s.slot1 = "p99"; }),
       profiles,
       {L"--user_name=J\u00FCrgen", L"--user_xuid=B130000000000002", L"--local_users=1", L"--online_signin=false"}},
      {"fps60 before the user rows",
       with([](LauncherSettings& s) { s.fps60 = true; }),
       profiles,
       {L"--video_mode_refresh_rate=120", L"--user_name=J\u00FCrgen", L"--user_xuid=B130000000000002",
        L"--local_users=1", L"--online_signin=false"}},
      {"split screen with both players",
       with([](LauncherSettings& s) {
         s.mode = 1;
         s.slot1 = "p00000001";
         s.slot2 = "p00000002";
         // Passed on as --input_mnk_user. The next case shows the default, 0.
         s.mnk_player = 1;
         // Passed on unchanged. When it is empty, as in the next case, the whole --input_pad_users
         // row is missing.
         s.pad_players = "0,1,2,3";
       }),
       profiles,
       {L"--user_name=J\u00FCrgen", L"--user_xuid=B130000000000002", L"--local_users=2",
        L"--gamepad_first_user=1", L"--mnk_user_toggle=true", L"--input_mnk_user=1", L"--input_pad_users=0,1,2,3",
        L"--user2_name=Second Player", L"--user2_xuid=B130000000000004", L"--online_signin=false"}},
      {"split screen, slot2 names no profile, no pad text",
       with([](LauncherSettings& s) {
         s.mode = 1;
         // No profile matches, so the second player gets no name or id, but two local users are
         // still requested.
         s.slot2 = "p99";
       }),
       {},
       {L"--local_users=2", L"--gamepad_first_user=1", L"--mnk_user_toggle=true", L"--input_mnk_user=0",
        L"--online_signin=false"}},
      {"host with an empty host_ip",
       with([](LauncherSettings& s) { s.mode = 2; }),
       {},
       {L"--local_users=1", L"--online_signin=true", L"--xlsp_server=127.0.0.1", L"--net_bind_ip=127.0.0.1"}},
      {"host with an address",
       with([](LauncherSettings& s) {
         s.mode = 2;
         s.host_ip = "192.168.1.5";
         s.join_ip = "192.168.1.9";
       }),
       {},
       {L"--local_users=1", L"--online_signin=true", L"--xlsp_server=192.168.1.5", L"--net_bind_ip=192.168.1.5"}},
      {"join",
       with([](LauncherSettings& s) {
         s.mode = 3;
         s.host_ip = "192.168.1.5";
         s.join_ip = "192.168.1.9";
       }),
       {},
       {L"--local_users=1", L"--online_signin=true", L"--xlsp_server=192.168.1.9", L"--net_bind_ip=192.168.1.5"}},
      {"join with an empty join_ip",
       with([](LauncherSettings& s) { s.mode = 3; }),
       {},
       {L"--local_users=1", L"--online_signin=true", L"--xlsp_server=", L"--net_bind_ip=127.0.0.1"}},
      {"any other mode is single player",
       with([](LauncherSettings& s) { s.mode = 7; }),
       {},
       {L"--local_users=1", L"--online_signin=false"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RowsAfterMute(Build(c.settings, c.profiles)), c.expected) << c.name;
  }
}

TEST_F(CommandLineFixture, ExtraArgumentsFollowTheModeBlock) {
  struct Case {
    std::wstring value;
    Arguments expected;
  };
  // The text is split at spaces, tabs and line ends, and quotes do not hold words together: --b="x
  // y" becomes two arguments that keep their quote marks. A value of 2047 characters still passes;
  // one of 2048 is dropped whole, not shortened.
  const Case cases[] = {
      {L"--a=1 \t--b=\"x y\"", {L"--a=1", L"--b=\"x", L"y\""}},
      {L" \r\n--c\n", {L"--c"}},
      {L"", {}},
      {L" ", {}},
      {std::wstring(2047, L'x'), {std::wstring(2047, L'x')}},
      {std::wstring(2048, L'x'), {}},
  };
  for (const Case& c : cases) {
    // Belongs to the whole process and is read by Build, so it has to be set before that call.
    SetEnvironmentVariableW(L"QZ7_TEST_EXTRA_ARGS", c.value.c_str());
    const Arguments rows = RowsAfterMute(Build(LauncherSettings{}));
    // The first two rows are --local_users and --online_signin, which single player always has. On
    // failure the length is printed, as the longest values would flood the output.
    EXPECT_EQ(Arguments(rows.begin() + 2, rows.end()), c.expected) << c.value.size();
  }
  // A null value deletes the variable, which would otherwise reach later tests in this process.
  // The last check shows that without it just the two mode rows remain.
  SetEnvironmentVariableW(L"QZ7_TEST_EXTRA_ARGS", nullptr);
  EXPECT_EQ(RowsAfterMute(Build(LauncherSettings{})).size(), 2u);
}

}  // namespace
