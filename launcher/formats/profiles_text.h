#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

// Local player profiles as profiles.ini keeps them: one "id|name|xuid" line each.
struct PlayerProfile {
  std::string id;    // "p" and the XUID's last 8 hex digits for a created profile
  std::string name;  // 1 to 15 bytes 0x20..0x7F without ';' and '|' for a created profile
  std::string xuid;  // 16 upper-case hex digits for a created profile
};

// Whether the text is `digits` hex digits of either case.
bool IsHexDigits(std::string_view text, size_t digits);

// The profiles of the file's text, in file order. A line is a profile when it holds a
// non-empty id, a name and an XUID of 16 hex digits, separated by '|', and no control
// byte; blanks around the line are trimmed, those next to a '|' are part of the fields.
// Blank lines and lines starting with ';' are skipped, as is any other line.
std::vector<PlayerProfile> ParseProfilesText(std::string_view text);
// Whether the text holds a line that is neither blank, a comment nor a profile: the
// next save would drop it.
bool HoldsDamagedProfileLines(std::string_view text);
// The header comment line, then one line per profile, LF line ends.
std::string FormatProfilesText(const std::vector<PlayerProfile>& profiles);

// The first profile whose id equals `id` byte for byte, or null.
PlayerProfile* FindProfile(std::vector<PlayerProfile>& profiles, std::string_view id);
const PlayerProfile* FindProfile(const std::vector<PlayerProfile>& profiles, std::string_view id);
// Removes the first profile with `id`, keeping the order of the others.
bool RemoveProfile(std::vector<PlayerProfile>& profiles, std::string_view id);

// Fills 8 random bytes; false when the generator fails.
using ProfileRandomSource = std::function<bool(uint64_t& random)>;

// Successive numbers that depend on `seed` alone: the same seed hands out the same
// numbers in the same order, never failing.
ProfileRandomSource SeededProfileSource(std::string_view seed);

// The XUID text of 64 random bits: 0xB13 in bits 63..52, the random bits 51..1, bit 0 clear.
std::string ProfileXuid(uint64_t random);
// The wanted name reduced to printable ASCII without ';' and '|', at most 15 bytes,
// "Player" when nothing is left.
std::string ProfileName(std::string_view wanted);
// A new name typed for a profile: without bytes below 0x20, ';' and '|', at most 15
// bytes; empty when nothing is left (the name then stays as it was).
std::string ProfileRenameText(std::string_view typed);
// Appends a profile with a fresh XUID whose id and XUID no other profile uses; null
// (nothing appended) when the random source fails or yields only used identifiers.
PlayerProfile* CreateProfile(std::vector<PlayerProfile>& profiles, std::string_view wantedName,
                             const ProfileRandomSource& random);
