/*
 * Turns the launcher's settings, the player profiles and the key bindings file into the argument
 * list of the game. BuildGameCommandLine starts with the folders and fixed flags and then appends
 * bindings, display and sound, player one, the mode's block and the test arguments, in that order.
 * The helpers append to the same list and leave out flags that have no usable value. The elements
 * are plain text: no quoting for a command line happens here.
 */
#include "game_command_line.h"

#include <windows.h>

#include <charconv>
#include <cmath>

#include "../formats/input_bindings.h"
#include "../formats/json_document.h"

namespace {

constexpr DWORD kExtraArgumentsBufferUnits = 2048;

std::wstring TextFlag(std::wstring_view prefix, std::string_view utf8Value) {
  return std::wstring(prefix) + Utf8ToWide(utf8Value);
}

std::wstring NumberFlag(std::wstring_view prefix, int32_t value) {
  return std::wstring(prefix) + std::to_wstring(value);
}

std::wstring BoolFlag(std::wstring_view prefix, bool value) {
  return std::wstring(prefix) + (value ? L"true" : L"false");
}

// The C %g conversion (six significant digits).
std::string FormatShortest6(double value) {
  char text[64];
  // to_chars ignores the locale, so the decimal separator is a point on a German system too.
  // 1.23456789 becomes "1.23457" and 2.0 becomes "2". Six digits with sign and exponent fit easily
  // into 64 characters.
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 6);
  return std::string(text, result.ptr);
}

// The first member named `key` when it has `type`; a first member of another type
// counts as absent.
const JsonValue* MemberOfType(const JsonValue& object, std::string_view key, JsonType type) {
  const JsonValue* member = FindMember(object, key);
  return member != nullptr && member->type == type ? member : nullptr;
}

const GameLanguageCode* FindGameLanguage(std::string_view code) {
  for (const GameLanguageCode& row : GameLanguageCodes) {
    // The comparison is exact, so a code in other letter case is not found and GameLanguage falls
    // back to English.
    if (row.code == code) return &row;
  }
  return nullptr;
}

// The document's game language, English when it names none of the table.
const GameLanguageCode& GameLanguage(const JsonValue& document) {
  const JsonValue* language = MemberOfType(document, "language", JsonType::String);
  const GameLanguageCode* row = language != nullptr ? FindGameLanguage(language->stringValue) : nullptr;
  // The table has to keep its "en" row, because the result of this lookup is dereferenced
  // directly.
  return row != nullptr ? *row : *FindGameLanguage("en");
}

void AppendBindingFlags(GameCommandLine& line, const FolderLayout& layout) {
  std::string text;
  ReadTextFile(ConfigFilePath(layout, L"input-bindings.json"), text);
  JsonValue document;
  // Without a JSON object none of the flags below are added, not even the English defaults. The
  // game then starts without language, sensitivity or binding flags.
  if (!ParseJson(text, document) || document.type != JsonType::Object) return;

  // From here on both language flags are always added, since an absent or unknown language gives
  // the English row.
  const GameLanguageCode& language = GameLanguage(document);
  line.push_back(NumberFlag(L"--user_language=", language.language));
  line.push_back(NumberFlag(L"--user_country=", language.country));
  const JsonValue* sensitivity = MemberOfType(document, "mnk_sensitivity", JsonType::Number);
  // The host takes a finite sensitivity above 0 alone.
  if (sensitivity != nullptr && sensitivity->numberValue > 0 && std::isfinite(sensitivity->numberValue)) {
    line.push_back(TextFlag(L"--mnk_sensitivity=", FormatShortest6(sensitivity->numberValue)));
  }
  if (const JsonValue* keybinds = MemberOfType(document, "keybinds", JsonType::Object)) {
    for (const JsonMember& bind : keybinds->members) {
      // Unsuitable entries are dropped one by one; the other bindings still count.
      if (bind.value.type != JsonType::String || !IsBindableButton(bind.key)) continue;
      const std::string& keys = bind.value.stringValue;
      // A binding with no keys is sent as a single comma, so its flag is still present and has a
      // value.
      line.push_back(TextFlag(L"--keybind_" + Utf8ToWide(bind.key) + L"=", keys.empty() ? "," : keys));
    }
  }
  if (const JsonValue* hotkeys = MemberOfType(document, "hotkeys", JsonType::Object)) {
    const JsonValue* portMenu = MemberOfType(*hotkeys, "port_menu", JsonType::String);
    // Unlike a key binding, an empty menu hotkey adds no flag.
    if (portMenu != nullptr && !portMenu->stringValue.empty()) {
      line.push_back(TextFlag(L"--bind_port_menu=", portMenu->stringValue));
    }
  }
}

const PlayerProfile* PlayerOne(const LauncherSettings& settings, const std::vector<PlayerProfile>& profiles) {
  // A slot that names no known profile falls back to the first in the list, so the result is null
  // only when there are no profiles.
  if (const PlayerProfile* profile = FindProfile(profiles, settings.slot1)) return profile;
  return profiles.empty() ? nullptr : &profiles.front();
}

void AppendModeBlock(GameCommandLine& line, const LauncherSettings& settings,
                     const std::vector<PlayerProfile>& profiles) {
  // With no host address set, the loop-back address is used, which only this machine can reach.
  const std::string bindAddress = settings.host_ip.empty() ? "127.0.0.1" : settings.host_ip;
  // Mode 1 is two players on this machine, 2 and 3 are network play, and any other value gives one
  // player without online sign-in.
  switch (settings.mode) {
    case 1:
      line.push_back(L"--local_users=2");
      line.push_back(L"--gamepad_first_user=1");
      line.push_back(L"--mnk_user_toggle=true");
      line.push_back(NumberFlag(L"--input_mnk_user=", settings.mnk_player));
      if (!settings.pad_players.empty()) line.push_back(TextFlag(L"--input_pad_users=", settings.pad_players));
      // Without a profile in the second slot, two local users are still requested, just without a
      // name and XUID for the second.
      if (const PlayerProfile* two = FindProfile(profiles, settings.slot2)) {
        line.push_back(TextFlag(L"--user2_name=", two->name));
        line.push_back(TextFlag(L"--user2_xuid=", two->xuid));
      }
      line.push_back(L"--online_signin=false");
      break;
    case 2:
    case 3:
      line.push_back(L"--local_users=1");
      line.push_back(L"--online_signin=true");
      // Mode 2 uses this machine's own address as the server and mode 3 the address to join; both
      // bind to the local one.
      line.push_back(TextFlag(L"--xlsp_server=", settings.mode == 2 ? bindAddress : settings.join_ip));
      line.push_back(TextFlag(L"--net_bind_ip=", bindAddress));
      break;
    default:
      line.push_back(L"--local_users=1");
      line.push_back(L"--online_signin=false");
      break;
  }
}

// QZ7_TEST_EXTRA_ARGS split at white space; quotes mean nothing. Ignored whole when
// unset, empty or 2048 units long or longer.
void AppendExtraArguments(GameCommandLine& line) {
  wchar_t value[kExtraArgumentsBufferUnits] = {};
  const DWORD length = GetEnvironmentVariableW(L"QZ7_TEST_EXTRA_ARGS", value, kExtraArgumentsBufferUnits);
  // When the value fits, the length excludes the terminator, so 2047 units are the most accepted.
  // Otherwise the call returns the size needed, which is at least 2048.
  if (length == 0 || length >= kExtraArgumentsBufferUnits) return;
  const std::wstring_view text(value, length);
  constexpr std::wstring_view kSpace = L" \t\r\n";
  for (size_t start = text.find_first_not_of(kSpace); start != std::wstring_view::npos;) {
    // For the last word `end` is npos: substr then stops at the end of the text and the next
    // search returns npos, which ends the loop. " -a  b" gives "-a" and "b".
    const size_t end = text.find_first_of(kSpace, start);
    line.emplace_back(text.substr(start, end - start));
    start = text.find_first_not_of(kSpace, end);
  }
}

}  // namespace

GameCommandLine BuildGameCommandLine(const FolderLayout& layout, const LauncherSettings& settings,
                                     const std::vector<PlayerProfile>& profiles, const std::wstring& logPath) {
  // The folders and the log file are passed as two elements, name and then value; the flags with
  // "=" are one element each.
  GameCommandLine line = {
      L"--game_data_root",
      layout.disc,
      L"--update_data_root",
      layout.hd,
      L"--user_data_root",
      layout.profiles,
      L"--log_file",
      logPath,
      L"--log_level=info",
      L"--gpu_plugin=xenos",
      L"--mnk_mode",
      L"--mnk_mouse",
      L"--readback_resolve=full",
      L"--readback_resolve_max_bytes=32768",
      L"--audio_maxqframes=16",
      L"--depth_test_only_keeps_color_alias_mode=2",
      L"--render_target_path_d3d12=rtv",
      L"--execute_unclipped_draw_vs_on_cpu=true",
      L"--execute_unclipped_draw_vs_on_cpu_with_scissor=true",
  };
  if (settings.mode == 2 || settings.mode == 3) line.push_back(L"--audio_callback_min_spacing_us=4000");
  AppendBindingFlags(line, layout);
  line.push_back(L"--mnk_mouse_stick_deadzone=8000");
  line.push_back(BoolFlag(L"--fullscreen=", settings.fullscreen));
  line.push_back(NumberFlag(L"--window_width=", settings.window_width));
  line.push_back(NumberFlag(L"--window_height=", settings.window_height));
  line.push_back(NumberFlag(L"--resolution_scale=", settings.resolution_scale));
  line.push_back(TextFlag(L"--present_effect=", settings.present_effect));
  line.push_back(NumberFlag(L"--anisotropic_override=", settings.anisotropic));
  line.push_back(BoolFlag(L"--vsync=", settings.vsync));
  line.push_back(L"--timer_resolution_1ms=true");
  // Any value other than "exact" adds this flag, an unknown or empty one included.
  if (settings.readback != "exact") line.push_back(L"--readback_resolve_full_lengths=4096");
  line.push_back(L"--readback_memexport_deferred=true");
  line.push_back(L"--occlusion_query_publish_async=true");
  line.push_back(BoolFlag(L"--audio_mute=", settings.mute));
  if (settings.fps60) line.push_back(L"--video_mode_refresh_rate=120");
  // With no profiles, the name and XUID flags are both left out.
  if (const PlayerProfile* one = PlayerOne(settings, profiles)) {
    line.push_back(TextFlag(L"--user_name=", one->name));
    line.push_back(TextFlag(L"--user_xuid=", one->xuid));
  }
  AppendModeBlock(line, settings, profiles);
  // Comes last, so the test arguments follow every flag made from the settings.
  AppendExtraArguments(line);
  return line;
}
