/*
 * Turns launcher.ini text into LauncherSettings and back. Loading and the damage check share one
 * line reader, which cuts comments, splits at the equals sign and hands key and value to
 * ApplySetting, where numbers and fixed words are limited to accepted values. Settings the text
 * does not name keep what they held before, so defaults come from the struct. Saving builds the
 * whole text anew from the struct.
 */
#include "launcher_settings.h"

#include <algorithm>
#include <string_view>

#include "../formats/settings_text.h"
#include "settings_files.h"

namespace {

// Saturation comes first, so a number too big for 32 bits still lands on a limit: a window_width
// of 99999999999 becomes 7680.
int32_t ClampedNumber(std::string_view value, int32_t low, int32_t high) {
  return std::clamp(ParseSaturatedInt32(value), low, high);
}

// The comparison is exact, so a present_effect of FSR in capitals becomes bilinear.
std::string OneOf(const std::string& value, std::initializer_list<std::string_view> accepted,
                  std::string_view otherwise) {
  for (std::string_view word : accepted) {
    if (value == word) return value;
  }
  return std::string(otherwise);
}

// False for a key the file does not know.
bool ApplySetting(LauncherSettings& s, const std::string& key, const std::string& value) {
  if (key == "language") {
    s.language = AsciiLower(value) == "de" ? "de" : "en";
  } else if (key == "iso") {
    s.iso = Utf8ToWide(value);
  } else if (key == "mode") {
    s.mode = ClampedNumber(value, 0, 3);
  } else if (key == "fullscreen") {
    s.fullscreen = ParseBool(value, s.fullscreen);
  } else if (key == "window_width") {
    s.window_width = ClampedNumber(value, 640, 7680);
  } else if (key == "window_height") {
    s.window_height = ClampedNumber(value, 360, 4320);
  } else if (key == "resolution_scale") {
    s.resolution_scale = ClampedNumber(value, 1, 3);
  } else if (key == "present_effect") {
    s.present_effect = OneOf(value, {"cas", "fsr"}, "bilinear");
  } else if (key == "anisotropic") {
    s.anisotropic = ClampedNumber(value, 0, 5);
  } else if (key == "vsync") {
    s.vsync = ParseBool(value, s.vsync);
  } else if (key == "readback") {
    s.readback = OneOf(value, {"exact"}, "balanced");
  } else if (key == "fps60") {
    s.fps60 = ParseBool(value, s.fps60);
  } else if (key == "audio_backend") {
    s.audio_backend = OneOf(value, {"directsound"}, "wasapi");
  } else if (key == "mute") {
    s.mute = ParseBool(value, s.mute);
  } else if (key == "unlock_missions") {
    s.unlock_missions = ParseBool(value, s.unlock_missions);
  } else if (key == "cosmetics_buyable") {
    s.cosmetics_buyable = ParseBool(value, s.cosmetics_buyable);
  } else if (key == "mnk_player") {
    // Any number above 0 becomes 1, so 2 and 7 both give 1.
    s.mnk_player = ParseSaturatedInt32(value) > 0 ? 1 : 0;
  } else if (key == "pad_players") {
    s.pad_players = value;
  } else if (key == "slot1") {
    s.slot1 = value;
  } else if (key == "slot2") {
    s.slot2 = value;
  } else if (key == "host_ip") {
    s.host_ip = value;
  } else if (key == "join_ip") {
    s.join_ip = value;
  } else {
    return false;
  }
  return true;
}

// What a read of the text met besides the values it applied.
struct LauncherIniLines {
  bool text = false;      // a line with more than blanks and a comment
  bool knownKey = false;  // a line that set a setting
};

// A line holding a NUL byte is no setting line: its value would end there.
LauncherIniLines ReadLauncherIniLines(LauncherSettings& settings, std::string_view text) {
  LauncherIniLines met;
  for (std::string_view line : SplitSettingsLines(text)) {
    if (HoldsNul(line)) continue;
    // The cut comes before the split, so a semicolon or # ends a value too: "mode = 2 ; x" yields
    // 2.
    line = line.substr(0, line.find_first_of(";#"));
    // Set before the equals test, so a line of plain words counts as text without a known key, one
    // of the signs IsDamagedLauncherIni looks for.
    if (!TrimWhitespace(line).empty()) met.text = true;
    // Only the first equals sign splits; later ones stay in the value.
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string key = AsciiLower(TrimWhitespace(line.substr(0, equals)));
    // Lines apply in order, so the last of a repeated key wins.
    if (ApplySetting(settings, key, TrimWhitespace(line.substr(equals + 1)))) met.knownKey = true;
  }
  return met;
}

void AppendLine(std::string& text, std::string_view key, std::string_view value) {
  text.append(key).append(" = ").append(value).append("\n");
}

const char* BoolWord(bool value) { return value ? "an" : "aus"; }

}  // namespace

bool LoadLauncherIni(LauncherSettings& settings, const std::wstring& path) {
  std::string text;
  if (!ReadTextFile(path, text)) return false;
  ReadLauncherIniLines(settings, text);
  return true;
}

bool IsDamagedLauncherIni(std::string_view text) {
  // The values land in a throwaway struct; just the two flags returned are used.
  LauncherSettings scratch;
  const LauncherIniLines met = ReadLauncherIniLines(scratch, text);
  const std::string_view last = UnendedLastLine(SkipByteOrderMarks(text));
  const std::string_view lastSetting = last.substr(0, last.find_first_of(";#"));
  // A text ending in "host_i" with no LF counts as cut off; one ending in a comment or a whole
  // setting without LF does not.
  const bool cutInLastLine = !TrimWhitespace(lastSetting).empty() && !HoldsKeyAndValue(lastSetting);
  // An empty text meets none of the three conditions and so counts as undamaged.
  return HoldsNul(text) || (met.text && !met.knownKey) || cutInLastLine;
}

// Values are written as held, without the limits ApplySetting sets on reading. Each key here needs
// its branch there, or the saved value is lost at the next load.
std::string FormatLauncherIni(const LauncherSettings& s) {
  std::string text = "; QZ7 native port launcher settings (written by QZ7Launcher.exe)\n";
  AppendLine(text, "language", s.language);
  AppendLine(text, "iso", WideToUtf8(s.iso));
  AppendLine(text, "mode", std::to_string(s.mode));
  AppendLine(text, "fullscreen", BoolWord(s.fullscreen));
  AppendLine(text, "window_width", std::to_string(s.window_width));
  AppendLine(text, "window_height", std::to_string(s.window_height));
  AppendLine(text, "resolution_scale", std::to_string(s.resolution_scale));
  AppendLine(text, "present_effect", s.present_effect);
  AppendLine(text, "anisotropic", std::to_string(s.anisotropic));
  AppendLine(text, "vsync", BoolWord(s.vsync));
  AppendLine(text, "readback", s.readback);
  AppendLine(text, "fps60", BoolWord(s.fps60));
  AppendLine(text, "audio_backend", s.audio_backend);
  AppendLine(text, "mute", BoolWord(s.mute));
  AppendLine(text, "unlock_missions", BoolWord(s.unlock_missions));
  AppendLine(text, "cosmetics_buyable", BoolWord(s.cosmetics_buyable));
  AppendLine(text, "mnk_player", std::to_string(s.mnk_player));
  AppendLine(text, "pad_players", s.pad_players);
  AppendLine(text, "slot1", s.slot1);
  AppendLine(text, "slot2", s.slot2);
  AppendLine(text, "host_ip", s.host_ip);
  AppendLine(text, "join_ip", s.join_ip);
  return text;
}

// Nothing of the old file is read back, so its own comments and unknown keys are gone after a
// save.
bool SaveLauncherIni(const LauncherSettings& settings, const std::wstring& path) {
  return WriteFileAtomically(path, FormatLauncherIni(settings));
}
