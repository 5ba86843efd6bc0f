/*
 * Holds the value of every flag as text and decides which new values may replace it. The table
 * kFlags fixes each flag's name, type, default and range; a flag's index there also selects its
 * slot in Values. Command line, configuration file and run-time changes all pass through Set,
 * which checks the text against the table before it takes the lock. The command line outranks the
 * file whichever is read first, since Set remembers where a value came from.
 */
#include "rex/cvar.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "util.h"

namespace rex::cvar {
namespace {

// kReal: a finite number above 0 (the runtime's one real flag is a sensitivity).
enum class Type { kBool, kInt, kReal, kString, kPath };

// The default is copied into Values without passing Accepts, so a new row needs a default that its
// own type and range admit.
struct Flag {
  const char* name;
  Type type;
  const char* default_value;
  // The values an integer flag takes; the framework reads them into an int.
  int64_t least = INT32_MIN;
  // Both bounds are inclusive and are read only for kInt. A row may give the lower one alone:
  // audio_maxqframes takes 1 to INT32_MAX.
  int64_t most = INT32_MAX;
};

// A side of the window in pixels: at least one, and at most the largest texture a
// Direct3D 11 or 12 device makes (D3D11_REQ_TEXTURE2D_U_OR_V_DIMENSION), which the
// window's back buffer is; Win32 itself shrinks a larger window to the screen.
constexpr int64_t kLargestWindowSide = 16384;
// The console has four user slots, numbered from 0.
constexpr int64_t kUserSlots = 4;
// A stick axis reads -32768 to 32767; a dead zone is a deflection.
constexpr int64_t kFullStickDeflection = 32767;
// A byte count of guest memory, at most the console's 512 MiB.
constexpr int64_t kGuestMemoryBytes = int64_t{512} << 20;
// The console numbers its languages and countries from 1, each below 256.
constexpr int64_t kLastLanguageOrCountry = 255;
// The depth alias modes: 0 off to 2, the one the launcher passes.
constexpr int64_t kLastAliasMode = 2;

// Every flag the runtime and the application framework know.
constexpr Flag kFlags[] = {
    {"game_data_root", Type::kPath, ""},
    {"update_data_root", Type::kPath, ""},
    {"user_data_root", Type::kPath, ""},
    {"log_file", Type::kPath, ""},
    {"log_level", Type::kString, "info"},
    {"gpu_plugin", Type::kString, "xenos"},
    {"mnk_mode", Type::kBool, "false"},
    {"mnk_mouse", Type::kBool, "false"},
    {"mnk_sensitivity", Type::kReal, "1"},
    {"mnk_mouse_stick_deadzone", Type::kInt, "8000", 0, kFullStickDeflection},
    {"mnk_user_toggle", Type::kBool, "false"},
    {"input_mnk_user", Type::kInt, "0", 0, kUserSlots - 1},
    {"input_pad_users", Type::kString, ""},
    {"gamepad_first_user", Type::kInt, "0", 0, kUserSlots - 1},
    {"local_users", Type::kInt, "1", 1, kUserSlots},
    {"readback_resolve", Type::kString, "fast"},
    {"readback_resolve_max_bytes", Type::kInt, "0", 0, kGuestMemoryBytes},
    {"readback_resolve_full_lengths", Type::kInt, "0", 0, kGuestMemoryBytes},
    {"readback_memexport_deferred", Type::kBool, "false"},
    {"occlusion_query_publish_async", Type::kBool, "false"},
    {"audio_maxqframes", Type::kInt, "8", 1},
    {"audio_callback_min_spacing_us", Type::kInt, "0", 0},
    {"audio_mute", Type::kBool, "false"},
    {"depth_test_only_keeps_color_alias_mode", Type::kInt, "0", 0, kLastAliasMode},
    {"render_target_path_d3d12", Type::kString, ""},
    {"execute_unclipped_draw_vs_on_cpu", Type::kBool, "false"},
    {"execute_unclipped_draw_vs_on_cpu_with_scissor", Type::kBool, "false"},
    {"fullscreen", Type::kBool, "false"},
    {"window_width", Type::kInt, "1280", 1, kLargestWindowSide},
    {"window_height", Type::kInt, "720", 1, kLargestWindowSide},
    {"resolution_scale", Type::kInt, "1", 1, 3},
    {"present_effect", Type::kString, ""},
    {"anisotropic_override", Type::kInt, "-1", -1, 5},
    {"vsync", Type::kBool, "true"},
    {"timer_resolution_1ms", Type::kBool, "false"},
    {"video_mode_refresh_rate", Type::kInt, "60", 1},
    {"user_language", Type::kInt, "1", 1, kLastLanguageOrCountry},
    {"user_country", Type::kInt, "103", 1, kLastLanguageOrCountry},
    {"user_name", Type::kString, ""},
    {"user_xuid", Type::kString, ""},
    {"user2_name", Type::kString, ""},
    {"user2_xuid", Type::kString, ""},
    {"online_signin", Type::kBool, "false"},
    {"xlsp_server", Type::kString, ""},
    {"net_bind_ip", Type::kString, ""},
    {"bind_port_menu", Type::kString, ""},
    {"bind_settings", Type::kString, ""},
    {"bind_debug_overlay", Type::kString, ""},
    {"bind_console", Type::kString, ""},
    {"bind_achievements", Type::kString, ""},
    {"keybind_a", Type::kString, ""},
    {"keybind_b", Type::kString, ""},
    {"keybind_x", Type::kString, ""},
    {"keybind_y", Type::kString, ""},
    {"keybind_left_trigger", Type::kString, ""},
    {"keybind_right_trigger", Type::kString, ""},
    {"keybind_left_shoulder", Type::kString, ""},
    {"keybind_right_shoulder", Type::kString, ""},
    {"keybind_lstick_up", Type::kString, ""},
    {"keybind_lstick_down", Type::kString, ""},
    {"keybind_lstick_left", Type::kString, ""},
    {"keybind_lstick_right", Type::kString, ""},
    {"keybind_lstick_press", Type::kString, ""},
    {"keybind_rstick_up", Type::kString, ""},
    {"keybind_rstick_down", Type::kString, ""},
    {"keybind_rstick_left", Type::kString, ""},
    {"keybind_rstick_right", Type::kString, ""},
    {"keybind_rstick_press", Type::kString, ""},
    {"keybind_dpad_up", Type::kString, ""},
    {"keybind_dpad_down", Type::kString, ""},
    {"keybind_dpad_left", Type::kString, ""},
    {"keybind_dpad_right", Type::kString, ""},
    {"keybind_back", Type::kString, ""},
    {"keybind_start", Type::kString, ""},
    {"keybind_guide", Type::kString, ""},
};
// Sizes the arrays in Values, so a new row in kFlags gets its slot without further change.
constexpr size_t kFlagCount = std::size(kFlags);

// text[i] and from_command_line[i] belong to kFlags[i]. The mutex guards both arrays; the
// constructor needs no lock because State builds the object once, before anyone can reach it.
struct Values {
  std::mutex mutex;
  std::string text[kFlagCount];
  bool from_command_line[kFlagCount] = {};
  Values() {
    for (size_t i = 0; i < kFlagCount; ++i) text[i] = kFlags[i].default_value;
  }
};

// Built on first use, so flags can be read even while other files' static objects are still being
// constructed.
Values& State() {
  static Values values;
  return values;
}

// An exact, case-sensitive match; -1 means unknown, and callers must test for it before they use
// the index.
int FindFlag(std::string_view name) {
  for (size_t i = 0; i < kFlagCount; ++i) {
    if (name == kFlags[i].name) return static_cast<int>(i);
  }
  return -1;
}

// strtoll and strtod skip white space before a number and stop at white space after
// it: a number's text is the number alone, with nothing on either side.
bool IsNumberText(const std::string& value) {
  return !value.empty() && std::isspace(static_cast<unsigned char>(value.front())) == 0;
}

bool Accepts(const Flag& flag, const std::string& value) {
  switch (flag.type) {
    case Type::kBool:
      return value == "true" || value == "false";
    case Type::kInt: {
      if (!IsNumberText(value)) return false;
      // strtoll reports overflow through errno but never clears it, so an error left by an earlier
      // call would refuse a good number.
      errno = 0;
      char* end = nullptr;
      const long long number = std::strtoll(value.c_str(), &end, 10);
      // The whole text must be used up: "8000ms" stops at the m and is refused. Base 10 also
      // refuses "0x10", which stops at the x, and reads "010" as ten.
      return errno == 0 && *end == '\0' && number >= flag.least && number <= flag.most;
    }
    case Type::kReal: {
      if (!IsNumberText(value)) return false;
      char* end = nullptr;
      const double number = std::strtod(value.c_str(), &end);
      // strtod also reads "inf" and "nan", and returns an infinity when a number is too large;
      // isfinite refuses all of these, so errno is not needed here.
      return *end == '\0' && std::isfinite(number) && number > 0.0;
    }
    case Type::kString:
    case Type::kPath:
      return true;
  }
  return false;
}

// Says where a value comes from, which matters only for precedence: each source faces the same
// check in Accepts.
enum class Source { kCommandLine, kConfigFile, kRunTime };

// A value from the configuration file does not replace one from the command line.
bool Set(int index, std::string value, Source source) {
  if (!Accepts(kFlags[index], value)) return false;
  Values& values = State();
  std::lock_guard lock(values.mutex);
  // Answers true although nothing changes, because the value itself was valid. A run-time change
  // does replace a command-line value but leaves the mark set, so a file loaded afterwards still
  // cannot overwrite it.
  if (source == Source::kConfigFile && values.from_command_line[index]) return true;
  values.text[index] = std::move(value);
  if (source == Source::kCommandLine) values.from_command_line[index] = true;
  return true;
}

std::string Unquoted(std::string_view value) {
  // Removes one pair of equal quotes. A lone quote is too short to be a pair, and text with
  // different quotes at its ends stays as it is.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
    return std::string(value.substr(1, value.size() - 2));
  }
  return std::string(value);
}

// The result points into the caller's text and is valid only as long as that text is.
std::string_view Trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string_view::npos) return {};
  const size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
}

}  // namespace

// Returns a copy, since another thread may replace the text once the lock is released. An unknown
// name gives the same empty string as a flag set to nothing.
std::string GetFlagByName(std::string_view name) {
  const int index = FindFlag(name);
  if (index < 0) return {};
  Values& values = State();
  std::lock_guard lock(values.mutex);
  return values.text[index];
}

bool SetFlagByName(std::string_view name, std::string_view value) {
  const int index = FindFlag(name);
  return index >= 0 && Set(index, std::string(value), Source::kRunTime);
}

// Returns the arguments that were not taken, in their order, and goes on after each one.
std::vector<std::wstring> ParseCommandLine(const std::vector<std::wstring>& arguments) {
  std::vector<std::wstring> rejected;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string argument = util::WideToUtf8(arguments[i]);
    if (argument.size() < 3 || argument.compare(0, 2, "--") != 0) {
      rejected.push_back(arguments[i]);
      continue;
    }
    const size_t equals = argument.find('=');
    // For "--window_width=1920" the equals sign is at 14, so the name is the 12 characters from
    // index 2.
    const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const int index = FindFlag(name);
    bool accepted = false;
    if (index >= 0 && equals != std::string::npos) {
      accepted = Set(index, argument.substr(equals + 1), Source::kCommandLine);
    } else if (index >= 0 && kFlags[index].type == Type::kPath && i + 1 < arguments.size()) {
      // Only a path flag may take its value from the next argument, and it takes that argument
      // even if it begins with "--". An integer or string flag needs the equals form.
      accepted = Set(index, util::WideToUtf8(arguments[++i]), Source::kCommandLine);
    } else if (index >= 0 && kFlags[index].type == Type::kBool) {
      // A bare switch turns the flag on; turning it off takes "=false".
      accepted = Set(index, "true", Source::kCommandLine);
    }
    if (!accepted) rejected.push_back(arguments[i]);
  }
  return rejected;
}

bool LoadConfigFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    const size_t comment = line.find('#');
    // Without a # the position is npos and substr keeps the whole line. The file is read in
    // binary, so trimming also removes the carriage return of a Windows line end.
    const std::string_view content = Trimmed(std::string_view(line).substr(0, comment));
    // Section headings are skipped, not remembered: a flag means the same under any heading.
    if (content.empty() || content.front() == '[') continue;
    const size_t equals = content.find('=');
    if (equals == std::string_view::npos) continue;
    const int index = FindFlag(Trimmed(content.substr(0, equals)));
    // The result is ignored: a refused value leaves the flag as it was and loading goes on. When a
    // flag appears twice, the later valid line wins.
    if (index >= 0) Set(index, Unquoted(Trimmed(content.substr(equals + 1))), Source::kConfigFile);
  }
  return true;
}

}  // namespace rex::cvar
