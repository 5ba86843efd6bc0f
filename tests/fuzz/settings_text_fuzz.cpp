// The line-based settings readers over arbitrary bytes: launcher.ini lines, the
// quality-of-life line editor and its damage test, profiles.ini and the partner files'
// numbers and cut last lines.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "formats/partner_settings.h"
#include "formats/profiles_text.h"
#include "formats/qol_lines.h"
#include "formats/settings_text.h"

namespace {

void ReadLauncherLines(std::string_view text) {
  for (std::string_view line : SplitSettingsLines(text)) {
    line = line.substr(0, line.find_first_of(";#"));
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    AsciiLower(TrimWhitespace(line.substr(0, equals)));
    const std::string value = TrimWhitespace(line.substr(equals + 1));
    ParseBool(value, true);
    ParseSaturatedInt32(value);
    ParseUnsignedDecimal(value);
  }
}

void EditQolLines(std::string_view text) {
  IsDamagedQolText(text);
  QolLines lines = SplitQolLines(text);
  if (SplitQolLines(JoinQolLines(lines)) != lines) __builtin_trap();
  // What is written back after a damaged file was kept holds only usable lines.
  QolLines usable = lines;
  KeepValidQolLines(usable);
  QolLines again = usable;
  KeepValidQolLines(again);
  if (again != usable || SplitQolLines(JoinQolLines(usable)) != usable) __builtin_trap();
  for (std::string_view key : {"dialogzweig_fix", "bildrate_60", ""}) {
    const bool value = !GetQolBool(lines, key, true);
    SetQolBool(lines, key, value);
    if (GetQolBool(lines, key, !value) != value) __builtin_trap();
  }
}

// Every profile read is written back so that it reads the same.
void ReadProfiles(std::string_view text) {
  HoldsDamagedProfileLines(text);
  const std::vector<PlayerProfile> profiles = ParseProfilesText(text);
  const std::string written = FormatProfilesText(profiles);
  if (HoldsDamagedProfileLines(written)) __builtin_trap();
  const std::vector<PlayerProfile> reread = ParseProfilesText(written);
  if (reread.size() != profiles.size()) __builtin_trap();
  for (size_t i = 0; i < profiles.size(); ++i) {
    if (reread[i].id != profiles[i].id || reread[i].name != profiles[i].name || reread[i].xuid != profiles[i].xuid) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ReadLauncherLines(text);
  EditQolLines(text);
  ReadProfiles(text);
  EndsInCutProfileLine(text);
  return 0;
}
