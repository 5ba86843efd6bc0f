// Native mouse settings: the environment at start, native-mouse.json and the poller
// thread with the mouse keys.

#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "aim_source_observer/aim_source_observer.h"
#include "role_observer/role_observer.h"
#include "toolkit/hook_toolkit.h"
#include "shell/settings_files.h"

// Read once at load into plain globals, so the switched-off hooks test a byte each.
const bool NativeMouseSwitch = qz7::EnvPresent(L"QZ7_NATIVE_MOUSE");
const bool AimSourceTraceSwitch = qz7::EnvPresent(L"QZ7_AIM_SOURCE_TRACE");

NativeMouseValues NativeMouse;
std::atomic<bool> DirectMouse{true};
std::atomic<bool> GameWindowInFront{false};
std::atomic<bool> AimBurstOn{false};
std::atomic<uint64_t> AimBurstDeadline{0};

namespace {

constexpr int kF2 = 0x71;
constexpr int kF3 = 0x72;
constexpr int kF4 = 0x73;
constexpr int kF12 = 0x7B;
constexpr uint32_t kPassMs = 25;
// The file check runs on every kFilePasses-th pass, so about every 20 * 25 = 500 ms, while keys
// and the window state are polled on each pass.
constexpr uint64_t kFilePasses = 20;
constexpr size_t kFileLimit = 16383;
constexpr double kLowestRadians = 1e-5;
constexpr double kHighestRadians = 0.05;
constexpr double kBaseRadiansPerCount = 0.002;
constexpr uint64_t kBurstMs = 10000;

// A missing or empty variable answers false for either character. That is why the hotkeys, tested
// against '0', stay on when their variable is not set.
bool FirstCharacterIs(const wchar_t* name, wchar_t first) {
  const std::optional<std::wstring> value = qz7::EnvValue(name, 32768);
  return value && !value->empty() && (*value)[0] == first;
}

// QZ7_MOUSE_RADIANS_PER_COUNT when it fits 63 bytes, is a number and lies in range.
std::optional<double> EnvironmentRadians() {
  char value[64] = {};
  const DWORD length = GetEnvironmentVariableA("QZ7_MOUSE_RADIANS_PER_COUNT", value, sizeof(value));
  // When the buffer is too small the call returns the size it needs, so a length of 64 or more
  // means that no usable text was copied.
  if (length == 0 || length >= sizeof(value)) return std::nullopt;
  // Text that is not a number parses as 0, which the lower limit then rejects.
  const double radians = std::strtod(value, nullptr);
  if (!std::isfinite(radians) || radians < kLowestRadians || radians > kHighestRadians) return std::nullopt;
  return radians;
}

std::wstring SettingsPath() { return qz7::EnvValue(L"QZ7_MOUSE_SETTINGS", 32768).value_or(std::wstring()); }

std::string ReadSettingsText(const std::wstring& path) {
  if (path.empty()) return {};
  return MouseSettingsFile(path).Read(kFileLimit);
}

// Joins the two halves of the file time into one number. 0 stands for no path or no readable file,
// and TakeChangedFile skips it.
uint64_t WriteTime(const std::wstring& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (path.empty() || !GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
  return uint64_t{data.ftLastWriteTime.dwHighDateTime} << 32 | data.ftLastWriteTime.dwLowDateTime;
}

class SettingsPoller {
 public:
  explicit SettingsPoller(bool sensitivity_keys) : path_(SettingsPath()), sensitivity_keys_(sensitivity_keys) {}

  // A file that parses replaces the values StartNativeMouse took from the environment; otherwise
  // those stay. The write time is remembered so that pass 0, which already checks the file, does
  // not load it again.
  [[noreturn]] void Run() {
    NativeMouseSettings file;
    if (ReadNativeMouseJson(ReadSettingsText(path_), file)) NativeMouse.Store(file);
    write_time_ = WriteTime(path_);
    for (uint64_t pass = 0;; ++pass) {
      qz7::SleepMilliseconds(kPassMs);
      Pass(pass);
    }
  }

 private:
  void Pass(uint64_t pass) {
    const bool in_front = qz7::IsOwnProcessInFront();
    // Before the aim code sees the window in front again, so it never takes that motion.
    if (in_front && GatedMotionGathers()) DiscardMouseMotion();
    // Set only after GatedMotionGathers has run, because that method needs the answer of the
    // previous pass to notice that the window has just come back.
    in_front_ = in_front;
    GameWindowInFront.store(in_front, std::memory_order_relaxed);
    const bool f3 = in_front && sensitivity_keys_ && qz7::IsKeyDown(kF3);
    const bool f4 = in_front && sensitivity_keys_ && qz7::IsKeyDown(kF4);
    // Only the change from up to down counts, so a held key steps once. With both keys down F4
    // decides the direction.
    if ((f3 && !f3_) || (f4 && !f4_)) StepSensitivity(f4);
    f3_ = f3;
    f4_ = f4;
    if (in_front) {
      const bool f2 = qz7::IsKeyDown(kF2);
      const bool f12 = qz7::IsKeyDown(kF12);
      if (f2 && !f2_) ToggleDirectMouse();
      if (f12 && !f12_) MarkAndStartBurst();
      f2_ = f2;
      f12_ = f12;
    } else {
      // Forgetting the keys here means that one still held when the window returns counts as a new
      // press.
      f2_ = false;
      f12_ = false;
    }
    if (pass % kFilePasses == 0) TakeChangedFile();
  }

  // Each step is a factor of 1.1, so 0.002 goes up to 0.0022 and F3 brings it back. At the upper
  // limit 0.05 would become 0.055, is clamped to 0.05 again and gives the low 300 Hz beep, the
  // sign that nothing changed.
  void StepSensitivity(bool up) {
    const double old = NativeMouse.radians_per_count.load();
    const double stepped = std::clamp(up ? old * 1.1 : old / 1.1, kLowestRadians, kHighestRadians);
    NativeMouse.radians_per_count.store(stepped);
    if (!path_.empty()) {
      SaveSensitivity(stepped);
      // Takes over the time of our own write, so that TakeChangedFile does not load it as an
      // outside change.
      write_time_ = WriteTime(path_);
    }
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE sensitivity={:.6g} ({})", stepped, up ? "F4 up" : "F3 down");
    qz7::PlayBeep(stepped == old ? 300 : (up ? 1000 : 600), 60);
  }

  // Starts from the file as it is now, so turret values edited since the last check are kept and
  // go live with the Store at the end. An early return leaves the new sensitivity in memory only,
  // where StepSensitivity has already put it.
  void SaveSensitivity(double radians) {
    const std::string text = ReadSettingsText(path_);
    NativeMouseSettings saved;
    if (!ReadNativeMouseJson(text, saved)) return;
    saved.radians_per_count = radians;
    saved.invert_y = NativeMouse.invert_y.load();
    const std::string written = WriteNativeMouseJson(text, saved);
    if (written.empty()) return;
    // The process id keeps two running games from sharing a temporary name.
    const std::wstring temporary = path_ + L".game-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(qz7::TickCount()) + L".tmp";
    if (WriteFileThrough(temporary, path_, written)) NativeMouse.Store(saved);
  }

  // With the direct mouse on, motion was gathered behind a closed gate: the window was
  // not in front at the last pass, or a menu or the pause screen covers the level HUD now
  // (the game may not call the aim code at all meanwhile).
  bool GatedMotionGathers() const {
    if (!DirectMouse.load(std::memory_order_relaxed)) return false;
    if (!in_front_) return true;
    uint8_t* base = ObservedGuestBase.load(std::memory_order_relaxed);
    return base != nullptr && !Qz7LevelHudOnTop(base);
  }

  void ToggleDirectMouse() {
    const bool was_direct = DirectMouse.exchange(!DirectMouse.load());
    // Motion gathered for the direct mode is dropped, so it cannot show up as a jump when F2 turns
    // that mode on again.
    if (was_direct) DiscardMouseMotion();
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE toggle={} (F2)", was_direct ? "stick fallback" : "direct");
  }

  void MarkAndStartBurst() {
    QZ7_LOG_WARN("QZ7_TEST_MARKER F12");
    if (!AimSourceTraceSwitch || AimBurstOn.load()) return;
    // The deadline must be stored before the flag: RecordOrDumpBurst takes a passed deadline as
    // the end of the burst, so the flag together with an old deadline would end it at once. F12
    // during a burst only writes the marker and does not extend it.
    AimBurstDeadline.store(qz7::TickCount() + kBurstMs);
    AimBurstOn.store(true);
    QZ7_LOG_WARN("QZ7_AIM_BURST start (F12, 10 s)");
  }

  // The time is read before the text, so a write that lands in between shows a newer time at the
  // next check and is read again. Text that fails to parse leaves write_time_ alone, and the file
  // is tried again half a second later.
  void TakeChangedFile() {
    const uint64_t time = WriteTime(path_);
    if (time == 0 || time == write_time_) return;
    NativeMouseSettings file;
    if (!ReadNativeMouseJson(ReadSettingsText(path_), file)) return;
    NativeMouse.Store(file);
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE sensitivity={:.6g} invert_y={} turret_h={} turret_v={} turret_invert={} (file)",
                 file.radians_per_count, file.invert_y, file.turret_horizontal, file.turret_vertical,
                 file.turret_invert_y);
    write_time_ = time;
  }

  std::wstring path_;
  bool sensitivity_keys_;
  uint64_t write_time_ = 0;
  bool in_front_ = false;
  bool f2_ = false;
  bool f3_ = false;
  bool f4_ = false;
  bool f12_ = false;
};

// The poller thread starts last, because its first act may be to store the file's values, which
// the environment values must not overwrite.
void StartNativeMouse() {
  if (const std::optional<double> radians = EnvironmentRadians()) NativeMouse.radians_per_count.store(*radians);
  NativeMouse.invert_y.store(FirstCharacterIs(L"QZ7_MOUSE_INVERT_Y", L'1'));
  if (FirstCharacterIs(L"QZ7_NATIVE_MOUSE_START_STICK", L'1')) DirectMouse.store(false);
  // Derives the turret factor from the sensitivity: 0.002 gives 1.0 and 0.004 gives 2.0, while the
  // highest value 0.05 would give 25 and is held at 10. ComputeTurretPulse refuses factors outside
  // these same limits.
  const double turret = std::clamp(NativeMouse.radians_per_count.load() / kBaseRadiansPerCount, 0.01, 10.0);
  NativeMouse.turret_horizontal.store(turret);
  NativeMouse.turret_vertical.store(turret);
  NativeMouse.turret_invert_y.store(NativeMouse.invert_y.load());
  const bool sensitivity_keys = !FirstCharacterIs(L"QZ7_MOUSE_HOTKEYS", L'0');
  qz7::StartModuleThread("QZ7_NATIVE_MOUSE", [sensitivity_keys] { StartSettingsPoller(sensitivity_keys); });
}

}  // namespace

// Each field is loaded on its own, so a Load that runs during a Store can return a mix of old and
// new values.
NativeMouseSettings NativeMouseValues::Load() const {
  NativeMouseSettings settings;
  settings.radians_per_count = radians_per_count.load();
  settings.invert_y = invert_y.load();
  settings.turret_horizontal = turret_horizontal.load();
  settings.turret_vertical = turret_vertical.load();
  settings.turret_invert_y = turret_invert_y.load();
  return settings;
}

void NativeMouseValues::Store(const NativeMouseSettings& settings) {
  radians_per_count.store(settings.radians_per_count);
  invert_y.store(settings.invert_y);
  turret_horizontal.store(settings.turret_horizontal);
  turret_vertical.store(settings.turret_vertical);
  turret_invert_y.store(settings.turret_invert_y);
}

void NativeMouseStart() {
  // The static initializer runs once per process, even when several threads arrive together, so
  // there is only one poller from here.
  static const bool started = (StartNativeMouse(), true);
  (void)started;
}

// Does not return; the poller object lives on this thread's stack for as long as the thread runs.
void StartSettingsPoller(bool sensitivity_keys) { SettingsPoller(sensitivity_keys).Run(); }

MouseSettingsFile::MouseSettingsFile(const std::wstring& path)
    : handle_(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

MouseSettingsFile::~MouseSettingsFile() {
  if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
}

std::string MouseSettingsFile::Read(size_t limit) {
  std::string text;
  if (handle_ == INVALID_HANDLE_VALUE) return text;
  text.resize(limit);
  size_t filled = 0;
  // ReadFile may deliver less than asked, so the loop goes on until the limit, the end of the file
  // or an error. Text beyond the limit is cut off without a sign.
  while (filled < limit) {
    DWORD read = 0;
    if (!ReadFile(handle_, text.data() + filled, static_cast<DWORD>(limit - filled), &read, nullptr) || read == 0) {
      break;
    }
    filled += read;
  }
  text.resize(filled);
  return text;
}

namespace {

template <typename Entry>
Entry LookUp(HMODULE runtime, const char* name) {
  // Null when the runtime lacks the export, so callers test an entry before using it.
  return reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(runtime, name)));
}

}  // namespace

// Fetches the gathered motion for object 0 and throws both axes away.
void DiscardMouseMotion() {
  const RexQz7MouseConsumeV1 consume = RuntimeMouseEntries().consume;
  if (consume == nullptr) return;
  float dx = 0.0f;
  float dy = 0.0f;
  consume(0, &dx, &dy);
}

const MouseEntries& RuntimeMouseEntries() {
  // Looked up once and kept for the whole process, including the empty result when the runtime is
  // not loaded at the first call.
  static const MouseEntries entries = [] {
    MouseEntries found;
    HMODULE runtime = GetModuleHandleW(L"rexruntime.dll");
    if (runtime == nullptr) return found;
    found.consume = LookUp<RexQz7MouseConsumeV1>(runtime, kRexQz7MouseConsumeV1);
    found.mnk_user = LookUp<RexQz7MnkUserV1>(runtime, kRexQz7MnkUserV1);
    found.stick_pulse = LookUp<RexQz7StickPulseV1>(runtime, kRexQz7StickPulseV1);
    found.stick_poll_scope = LookUp<RexQz7StickPollScopeV1>(runtime, kRexQz7StickPollScopeV1);
    return found;
  }();
  return entries;
}
