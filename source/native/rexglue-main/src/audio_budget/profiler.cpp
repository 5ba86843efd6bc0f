// Voice profiler: samples the instruction pointer of the threads running the game's
// voice worker once a millisecond and rewrites a profile of host modules and offsets
// every five seconds.

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <mutex>
#include <unordered_map>

#include "audio_budget/audio_budget.h"
#include "toolkit/hook_toolkit.h"
#include "toolkit/thread_sampler.h"

// The sampler suspends threads through these handles, so a handle must stay open for as long as a
// sample may still use it.
VoiceProfilerSlot VoiceProfilerSlots[kVoiceProfilerSlots];

namespace {

constexpr uint64_t kWriteIntervalMs = 5000;
constexpr DWORD kHighResolutionTimer = 0x2;  // CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
constexpr size_t kNameUnits = 600;

struct ProfiledModule {
  const char* name;
  ModuleRange range;
};

// Start must succeed before the first Tick. The counts have no lock, so one thread at a time may
// drive the object. Module ranges are taken once, at construction.
class VoiceProfiler {
 public:
  VoiceProfiler()
      : modules_{{"main", ModuleRangeOf(OwnModule())},
                 {"runtime", NamedModuleRange(L"rexruntime.dll")},
                 {"ntdll", NamedModuleRange(L"ntdll.dll")},
                 {"kernelbase", NamedModuleRange(L"KernelBase.dll")},
                 {"ucrtbase", NamedModuleRange(L"ucrtbase.dll")}} {}

  // False when no timer can be made.
  bool Start() {
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
    // Systems without high-resolution timers refuse the first call; the ordinary timer still
    // works, with coarser ticks.
    if (timer_ == nullptr) timer_ = CreateWaitableTimerW(nullptr, FALSE, nullptr);
    if (timer_ == nullptr) return false;
    last_write_ = qz7::TickCount();
    const std::wstring& folder = VoiceProfileFolder();
    const DWORD process = GetCurrentProcessId();
    // When the path does not fit, sampling goes on but no profile is written.
    named_ = FormatName(profile_name_, L"%ls/voice-profile-%lu.txt", folder, process);
    wchar_t started[kNameUnits];
    if (FormatName(started, L"%ls/voice-profile-started-%lu.txt", folder, process)) WriteStartedFile(started);
    return true;
  }

  void Tick() {
    LARGE_INTEGER due{};
    // A negative due time is relative and counts units of 100 ns, so -10000 is 1 ms. The timer is
    // set anew each tick, so a slow tick delays the next one and none pile up.
    due.QuadPart = -10000;
    SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE);
    WaitForSingleObject(timer_, INFINITE);
    ticks_ += 1;
    for (VoiceProfilerSlot& slot : VoiceProfilerSlots) SampleSlot(slot);
    const uint64_t now = qz7::TickCount();
    if (now - last_write_ >= kWriteIntervalMs) {
      // Set before writing, so a failed write also waits a full interval before the next try.
      last_write_ = now;
      WriteProfile();
    }
  }

 private:
  static bool FormatName(wchar_t (&name)[kNameUnits], const wchar_t* format, const std::wstring& folder,
                         DWORD process) {
    const int written = std::swprintf(name, kNameUnits, format, folder.c_str(), static_cast<unsigned long>(process));
    return written > 0 && static_cast<size_t>(written) < kNameUnits;
  }

  void WriteStartedFile(const wchar_t* name) {
    std::FILE* file = _wfopen(name, L"wb");
    if (file == nullptr) return;
    std::fprintf(file, "timer %p main %llx\n", timer_, static_cast<unsigned long long>(modules_[0].range.base));
    std::fclose(file);
  }

  // While the thread is suspended: only its context is read, into fixed storage.
  void SampleSlot(VoiceProfilerSlot& slot) {
    HANDLE thread = slot.handle.load(std::memory_order_acquire);
    // Tested before suspending, so threads outside the voice worker are not stopped.
    if (thread == nullptr || slot.active.load(std::memory_order_acquire) == 0) return;
    if (SuspendThread(thread) == static_cast<DWORD>(-1)) return;
    context_.ContextFlags = CONTEXT_CONTROL;
    const bool read = GetThreadContext(thread, &context_) != 0;
    // Asked again while the thread stands still, because it may have left the worker between the
    // first test and the suspension.
    const bool still_active = slot.active.load(std::memory_order_acquire) != 0;
    ResumeThread(thread);
    // Counting may allocate in the map, so it waits until after the resume: the suspended thread
    // could hold the heap lock, and both would then hang.
    if (read && still_active) Count(context_.Rip);
  }

  void Count(uint64_t ip) {
    samples_ += 1;
    for (uint64_t row = 0; row < std::size(modules_); ++row) {
      const ProfiledModule& module = modules_[row];
      if (module.range.Contains(ip)) {
        // The module row sits above bit 40 and the offset below it: row 1 with offset 0x1234 gives
        // 0x10000001234. WriteProfile splits the key the same way, so both must change together.
        counts_[row << 40 | (ip - module.range.base)] += 1;
        return;
      }
    }
    other_ += 1;
  }

  void WriteProfile() {
    if (!named_) return;
    // Replaces the previous file. The counts are never cleared, so each profile covers the run so
    // far.
    std::FILE* file = _wfopen(profile_name_, L"wb");
    if (file == nullptr) return;
    bool written = std::fprintf(file, "# samples %llu other %llu ticks %llu\n", samples_, other_, ticks_) > 0;
    for (size_t row = 0; written && row < std::size(modules_); ++row) {
      const ProfiledModule& module = modules_[row];
      written =
          std::fprintf(file, "# module %u %s base %llx size %llx\n", static_cast<unsigned>(row), module.name,
                       static_cast<unsigned long long>(module.range.base),
                       static_cast<unsigned long long>(module.range.size)) > 0;
    }
    // Rows come out in the map's order, unsorted. A failed print ends the loop and leaves a
    // partial file until the next rewrite.
    for (auto it = counts_.begin(); written && it != counts_.end(); ++it) {
      written = std::fprintf(file, "%s %llx %u\n", modules_[it->first >> 40].name,
                             static_cast<unsigned long long>(it->first & 0xFFFFFFFFFFull), it->second) > 0;
    }
    std::fclose(file);
  }

  // The position here is the row number used in the count keys and in the profile's module lines.
  ProfiledModule modules_[5];
  HANDLE timer_ = nullptr;
  uint64_t last_write_ = 0;
  bool named_ = false;
  wchar_t profile_name_[kNameUnits] = {};
  CONTEXT context_{};
  std::unordered_map<uint64_t, uint32_t> counts_;
  unsigned long long samples_ = 0;
  unsigned long long other_ = 0;
  unsigned long long ticks_ = 0;
};

}  // namespace

const std::wstring& VoiceProfileFolder() {
  static const std::wstring folder = qz7::EnvValue(L"QZ7_AUDIO_PROFILE_DIR", 512).value_or(std::wstring());
  return folder;
}

bool RunVoiceProfiler(uint64_t ticks) {
  static VoiceProfiler profiler;
  // Start runs only once and its failure is remembered, so every later call also returns false,
  // which ends VoiceProfilerThread.
  static const bool started = profiler.Start();
  if (!started) {
    QZ7_LOG_ERROR("QZ7_AUDIO_PROFILE no timer for the voice profiler: error {}", GetLastError());
    return false;
  }
  for (uint64_t tick = 0; tick < ticks; ++tick) profiler.Tick();
  return true;
}

// The zero-length sleep after each tick yields in the product; it is where tests hold
// and stop the thread.
void VoiceProfilerThread() {
  while (RunVoiceProfiler(1)) qz7::SleepMilliseconds(0);
}

void StartVoiceProfilerOnce() {
  static std::once_flag started;
  // Callers that arrive during the first call wait until it is done; later ones return at once.
  std::call_once(started, [] { qz7::StartModuleThread("QZ7_VOICE_PROFILER", [] { VoiceProfilerThread(); }); });
}
