#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The launcher's own choices, kept in config\launcher.ini.
struct LauncherSettings {
  std::string language = "en";  // "de" or "en"
  std::wstring iso;
  int32_t mode = 0;  // 0 single player, 1 split screen, 2 co-op host, 3 co-op join
  bool fullscreen = true;
  int32_t window_width = 1280;
  int32_t window_height = 720;
  int32_t resolution_scale = 1;
  std::string present_effect = "bilinear";  // "cas", "fsr" or "bilinear"
  int32_t anisotropic = 3;
  bool vsync = true;
  std::string readback = "balanced";  // "exact" or "balanced"
  bool fps60 = false;
  std::string audio_backend = "wasapi";  // "directsound" or "wasapi"
  bool mute = false;
  bool unlock_missions = false;
  bool cosmetics_buyable = false;
  std::string slot1;
  std::string slot2;
  int32_t mnk_player = 0;
  std::string pad_players;
  std::string host_ip;
  std::string join_ip;
};

// Reads the file over the values `settings` already holds; false when unreadable. A
// line holding a NUL byte is skipped.
bool LoadLauncherIni(LauncherSettings& settings, const std::wstring& path);
// Whether a launcher.ini text cannot be the launcher's: it holds a NUL byte (UTF-16, or
// padding a failed write left), text but no line with a known key, or ends in a line
// without LF that is no setting (a write cut off there).
bool IsDamagedLauncherIni(std::string_view text);
bool SaveLauncherIni(const LauncherSettings& settings, const std::wstring& path);

// The file's text as SaveLauncherIni writes it.
std::string FormatLauncherIni(const LauncherSettings& settings);
