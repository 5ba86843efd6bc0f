/*
 * Turns the text of a profile list into PlayerProfile records and back, and creates new records
 * with unused identifiers. Reading and the damage check share one line classifier, so a line that
 * parsing drops is either blank, a comment or reported as damaged. The lookups and removal work on
 * the caller's vector and act on the first record with the id. Creation draws numbers from a
 * caller-supplied source, derives both identifiers from each number and retries when either is
 * taken.
 */
#include "profiles_text.h"

#include <algorithm>
#include <cstdio>

#include "settings_text.h"

namespace {

constexpr int kCreateAttempts = 16;

template <typename Profiles>
auto FirstWithId(Profiles& profiles, std::string_view id) {
  return std::find_if(profiles.begin(), profiles.end(), [id](const PlayerProfile& p) { return p.id == id; });
}

enum class ProfileLine { Skipped, Profile, Damaged };

bool HoldsControlByte(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Reads one trimmed line; `profile` is filled only for a profile line.
ProfileLine ReadProfileLine(std::string_view line, PlayerProfile& profile) {
  if (line.empty() || line[0] == ';') return ProfileLine::Skipped;
  const size_t first = line.find('|');
  // Without a first bar the search stops here, since npos + 1 would wrap to 0 and scan from the
  // start.
  const size_t second = first == std::string_view::npos ? first : line.find('|', first + 1);
  if (second == std::string_view::npos || HoldsControlByte(line)) return ProfileLine::Damaged;
  const std::string_view id = line.substr(0, first);
  // Takes everything after the second bar, so a third bar lands in the xuid and makes the line
  // Damaged.
  const std::string_view xuid = line.substr(second + 1);
  // Any id the file can hold: a hand-made one is as good as a created one.
  if (id.empty() || !IsHexDigits(xuid, 16)) return ProfileLine::Damaged;
  profile = PlayerProfile{std::string(id), std::string(line.substr(first + 1, second - first - 1)), std::string(xuid)};
  return ProfileLine::Profile;
}

uint64_t Fnv1a64(std::string_view text) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  return hash;
}

// Spreads every input bit over the whole number.
uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Ids carry only the last eight of the xuid's digits, so two different xuids can share an id; both
// are compared.
bool IdentifiersInUse(const std::vector<PlayerProfile>& profiles, const PlayerProfile& candidate) {
  for (const PlayerProfile& profile : profiles) {
    if (profile.id == candidate.id || profile.xuid == candidate.xuid) return true;
  }
  return false;
}

}  // namespace

bool IsHexDigits(std::string_view text, size_t digits) {
  return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
         });
}

std::vector<PlayerProfile> ParseProfilesText(std::string_view text) {
  std::vector<PlayerProfile> profiles;
  for (std::string_view line : SplitSettingsLines(text)) {
    PlayerProfile profile;
    // Damaged lines are dropped, so writing the result back loses them; HoldsDamagedProfileLines
    // tells beforehand.
    if (ReadProfileLine(TrimWhitespace(line), profile) == ProfileLine::Profile) profiles.push_back(std::move(profile));
  }
  return profiles;
}

bool HoldsDamagedProfileLines(std::string_view text) {
  const std::vector<std::string_view> lines = SplitSettingsLines(text);
  return std::any_of(lines.begin(), lines.end(), [](std::string_view line) {
    PlayerProfile profile;
    return ReadProfileLine(TrimWhitespace(line), profile) == ProfileLine::Damaged;
  });
}

// Nothing is escaped: a bar or line break in a name would make its line unreadable, which is why
// both name filters remove them.
std::string FormatProfilesText(const std::vector<PlayerProfile>& profiles) {
  std::string text = "; QZ7 native port profiles: id|name|xuid\n";
  for (const PlayerProfile& p : profiles) {
    text.append(p.id).append("|").append(p.name).append("|").append(p.xuid).append("\n");
  }
  return text;
}

// The pointer goes into the vector and is invalid once that grows or a record is erased.
PlayerProfile* FindProfile(std::vector<PlayerProfile>& profiles, std::string_view id) {
  const auto found = FirstWithId(profiles, id);
  return found == profiles.end() ? nullptr : &*found;
}

const PlayerProfile* FindProfile(const std::vector<PlayerProfile>& profiles, std::string_view id) {
  const auto found = FirstWithId(profiles, id);
  return found == profiles.end() ? nullptr : &*found;
}

bool RemoveProfile(std::vector<PlayerProfile>& profiles, std::string_view id) {
  const auto found = FirstWithId(profiles, id);
  if (found == profiles.end()) return false;
  profiles.erase(found);
  return true;
}

ProfileRandomSource SeededProfileSource(std::string_view seed) {
  // The state lives in the closure and advances per call, so equal seeds repeat the same sequence.
  return [state = Fnv1a64(seed)](uint64_t& out) mutable {
    state += 0x9E3779B97F4A7C15ull;
    out = Mix64(state);
    return true;
  };
}

std::string ProfileXuid(uint64_t random) {
  // Keeps bits 1 to 51: the top three hex digits stay B13 and the number is even. All ones give
  // B13FFFFFFFFFFFFE.
  constexpr uint64_t kRandomBits = 0x000FFFFFFFFFFFFEull;
  const uint64_t xuid = 0xB13ull << 52 | (random & kRandomBits);
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(xuid));
  return text;
}

std::string ProfileName(std::string_view wanted) {
  std::string name;
  for (char c : wanted) {
    const unsigned char byte = static_cast<unsigned char>(c);
    // Bytes above ASCII are dropped singly, before the length is counted.
    if (byte < 0x20 || byte > 0x7F || c == ';' || c == '|') continue;
    name += c;
    if (name.size() == 15) break;
  }
  return name.empty() ? "Player" : name;
}

// Unlike ProfileName, keeps non-ASCII bytes and may return an empty text; the limit of 15 counts
// bytes.
std::string ProfileRenameText(std::string_view typed) {
  std::string name;
  for (char c : typed) {
    if (static_cast<unsigned char>(c) < 0x20 || c == ';' || c == '|') continue;
    name += c;
  }
  return name.substr(0, 15);
}

PlayerProfile* CreateProfile(std::vector<PlayerProfile>& profiles, std::string_view wantedName,
                             const ProfileRandomSource& random) {
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    uint64_t bits = 0;
    if (!random(bits)) return nullptr;
    PlayerProfile candidate;
    candidate.xuid = ProfileXuid(bits);
    // B13FFFFFFFFFFFFE gives the id "pFFFFFFFE".
    candidate.id = "p" + candidate.xuid.substr(8);
    if (IdentifiersInUse(profiles, candidate)) continue;
    candidate.name = ProfileName(wantedName);
    profiles.push_back(std::move(candidate));
    return &profiles.back();
  }
  return nullptr;
}
