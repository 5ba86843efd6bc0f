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

bool IdentifiersInUse(const std::vector<PlayerProfile>& profiles, const PlayerProfile& candidate) {
  for (const PlayerProfile& profile : profiles) {
    if (profile.id == candidate.id || profile.xuid == candidate.xuid) return true;
  }
  return false;
}

}  // namespace

std::vector<PlayerProfile> ParseProfilesText(std::string_view text) {
  std::vector<PlayerProfile> profiles;
  for (std::string_view raw : SplitLines(text)) {
    const std::string line = TrimWhitespace(raw);
    if (line.empty() || line[0] == ';') continue;
    const size_t first = line.find('|');
    if (first == std::string::npos) continue;
    const size_t second = line.find('|', first + 1);
    if (second == std::string::npos) continue;
    profiles.push_back(
        PlayerProfile{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)});
  }
  return profiles;
}

std::string FormatProfilesText(const std::vector<PlayerProfile>& profiles) {
  std::string text = "; QZ7 native port profiles: id|name|xuid\n";
  for (const PlayerProfile& p : profiles) {
    text.append(p.id).append("|").append(p.name).append("|").append(p.xuid).append("\n");
  }
  return text;
}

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

std::string ProfileXuid(uint64_t random) {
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
    if (byte < 0x20 || byte > 0x7F || c == ';' || c == '|') continue;
    name += c;
    if (name.size() == 15) break;
  }
  return name.empty() ? "Player" : name;
}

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
    candidate.id = "p" + candidate.xuid.substr(8);
    if (IdentifiersInUse(profiles, candidate)) continue;
    candidate.name = ProfileName(wantedName);
    profiles.push_back(std::move(candidate));
    return &profiles.back();
  }
  return nullptr;
}
