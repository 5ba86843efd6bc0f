// Sampling profilers: the game thread's most frequent native stacks ("prof"), and for
// every other thread of the process where it was busy and where it waited ("profall").
// Each waits a minute, samples once, logs its report and ends.

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/profilers.h"
#include "toolkit/hook_toolkit.h"

namespace {

// Samples native stacks of running threads at a steady interval and turns the counts into ranked
// log lines. One path follows a single thread, named by GameThreadId, and counts whole stacks in
// StackCounts; the other makes passes over a list of opened threads and sorts each sample into
// busy or idle labels. Both end at a deadline on the tick clock, close the handles they opened and
// then log the report. CPU time is read before and after the passes, so that threads below a
// minimum share are left out of the report.
constexpr uint32_t kStartDelayMs = 60000;
constexpr uint64_t kGameThreadSamplingMs = 20000;
constexpr uint64_t kAllThreadsSamplingMs = 15000;
constexpr uint32_t kGameThreadIntervalMs = 5;
constexpr uint32_t kPassIntervalMs = 4;
constexpr uint32_t kGameThreadFrames = 24;
constexpr uint32_t kLabelFrames = 16;
constexpr size_t kReportedStacks = 25;
constexpr size_t kReportedBusyLabels = 8;
constexpr size_t kReportedIdleLabels = 6;
constexpr double kReportedShare = 5.0;

// Adds kernel and user time, each joined from its two 32-bit halves, in units of 100 ns. A failed
// query gives no value instead of 0, so that CpuSharePercent can tell it from a thread that has
// used no time.
std::optional<uint64_t> CpuTime(HANDLE thread) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return std::nullopt;
  const auto ticks = [](const FILETIME& time) { return uint64_t{time.dwHighDateTime} << 32 | time.dwLowDateTime; };
  return ticks(kernel) + ticks(user);
}

// Every other thread of this process that can be opened for sampling.
std::vector<ProfiledThread> OpenProcessThreads() {
  std::vector<ProfiledThread> threads;
  // A thread snapshot covers the whole system whatever process id is passed, hence the owner test
  // in the loop. The calling thread is left out because it would suspend itself and could not go
  // on to resume itself.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return threads;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof(entry);
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId() || entry.th32ThreadID == GetCurrentThreadId()) continue;
    if (HANDLE thread = OpenThread(kSampledThreadAccess, FALSE, entry.th32ThreadID)) {
      ProfiledThread profiled;
      // The raw handle passes to the caller with the list; ProfileAllThreadsFor closes it after
      // its last use.
      profiled.handle = thread;
      profiled.id = entry.th32ThreadID;
      threads.push_back(std::move(profiled));
    }
  }
  CloseHandle(snapshot);
  return threads;
}

// Writes an address as an offset from its module's base, which stays comparable between runs that
// load the module elsewhere. With main based at 0x140000000, the address 0x140001234 becomes
// "main+1234".
std::optional<std::string> LabelOf(uint64_t pc, const ProfiledModules& modules) {
  const std::pair<const char*, const ModuleRange*> labelled[] = {
      {"main", &modules.main}, {"runtime", &modules.runtime}, {"gpu", &modules.gpu}};
  for (const auto& [label, range] : labelled) {
    if (!range->Contains(pc)) continue;
    char text[64];
    std::snprintf(text, sizeof(text), "%s+%llx", label, static_cast<unsigned long long>(pc - range->base));
    return text;
  }
  return std::nullopt;
}

void LogLines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) QZ7_LOG_WARN("{}", line);
}

}  // namespace

void StackCounts::Add(const SampledStack& stack) {
  // The exact sequence of frames is the key, so stacks that differ in one return address count
  // apart. Attempts with depth 0 share the empty key and still raise the sample total.
  counts[std::vector<uint64_t>(stack.frames, stack.frames + stack.depth)] += 1;
  samples += 1;
}

std::vector<std::string> GameThreadReport(const StackCounts& profile,
                                          const std::function<std::string(uint64_t)>& describe) {
  std::vector<std::pair<const std::vector<uint64_t>*, int32_t>> ranked;
  // Points at the map's keys instead of copying the stacks; the pointers hold because the profile
  // is not changed here. The stable sort leaves equal counts in the map's key order.
  for (const auto& [stack, count] : profile.counts) ranked.emplace_back(&stack, count);
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> lines{
      fmt::format("QZ7_FPSTEST prof samples={} distinct={}", profile.samples, profile.counts.size())};
  for (size_t at = 0; at < ranked.size() && at < kReportedStacks; ++at) {
    std::string text;
    for (const uint64_t address : *ranked[at].first) text += describe(address);
    lines.push_back(fmt::format("QZ7_FPSTEST prof {} {}", ranked[at].second, text));
  }
  return lines;
}

void ProfiledThread::Count(const SampledStack& stack, const ProfiledModules& modules) {
  const uint64_t pc = stack.depth > 0 ? stack.frames[0] : 0;
  std::optional<std::string> label;
  // Goes outwards from the innermost frame to the first one in a labelled module. A wait inside
  // ntdll called from the main module is thus idle, yet carries the label of its caller in main.
  for (uint32_t frame = 0; frame < stack.depth && !label; ++frame) label = LabelOf(stack.frames[frame], modules);
  samples += 1;
  if (!modules.ntdll.Contains(pc) && !modules.kernelbase.Contains(pc)) {
    busy_samples += 1;
    busy_labels[label.value_or("?")] += 1;
  } else {
    idle_labels[label.value_or("?")] += 1;
  }
}

void ProfiledThread::CountUnread() {
  samples += 1;
  idle_labels["?"] += 1;
}

std::string TopLabels(const std::map<std::string, int32_t>& labels, size_t limit) {
  std::vector<std::pair<std::string, int32_t>> ranked(labels.begin(), labels.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    // Labels are unique as map keys, so the tie rule fixes the order completely and a plain sort
    // gives repeatable output.
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  std::string text;
  for (size_t at = 0; at < ranked.size() && at < limit; ++at) {
    text += fmt::format("{}={} ", ranked[at].first, ranked[at].second);
  }
  return text;
}

double CpuSharePercent(std::optional<uint64_t> start, std::optional<uint64_t> now, uint64_t elapsed_ms) {
  if (!start || !now || *now < *start || elapsed_ms == 0) return 0.0;
  // One millisecond is 10000 units of 100 ns. For example, 75,000,000 units over 15000 ms give
  // 75,000,000 * 100 / 150,000,000 = 50 per cent. The figure is relative to one core.
  return static_cast<double>(*now - *start) * 100.0 / (static_cast<double>(elapsed_ms) * 10000.0);
}

std::vector<std::string> ThreadReport(const ProfiledThread& thread, double share) {
  if (share < kReportedShare) return {};
  return {fmt::format("QZ7_FPSTEST profall tid={} cpu={:.0f}% sampled_busy={}/{} {}", thread.id, share,
                      thread.busy_samples, thread.samples, TopLabels(thread.busy_labels, kReportedBusyLabels)),
          fmt::format("QZ7_FPSTEST profall tid={} idle-in {}", thread.id,
                      TopLabels(thread.idle_labels, kReportedIdleLabels))};
}

void ProfileGameThreadFor(uint64_t duration_ms) {
  const uint32_t id = GameThreadId.load(std::memory_order_relaxed);
  // An id of 0 means no game thread has been recorded. The calling thread's own id is refused for
  // the same reason as in OpenProcessThreads.
  HANDLE thread = id != 0 && id != GetCurrentThreadId() ? OpenThread(kSampledThreadAccess, FALSE, id) : nullptr;
  if (thread == nullptr) {
    QZ7_LOG_WARN("QZ7_FPSTEST prof: game thread not found");
    return;
  }
  ThreadSampler sampler;
  SampledStack stack;
  StackCounts profile;
  const uint64_t end = qz7::TickCount() + duration_ms;
  while (qz7::TickCount() < end) {
    sampler.Sample(thread, kGameThreadFrames, stack);
    profile.Add(stack);
    qz7::SleepMilliseconds(kGameThreadIntervalMs);
  }
  CloseHandle(thread);
  LogLines(GameThreadReport(profile, DescribeAddress));
}

void ProfileAllThreadsFor(uint64_t duration_ms) {
  // The values are positional and must keep the member order of ProfiledModules: main, runtime,
  // gpu, ntdll, kernelbase.
  const ProfiledModules modules{ModuleRangeOf(OwnModule()), NamedModuleRange(L"rexruntime.dll"),
                                NamedModuleRange(L"rexgpu-xenos.dll"), NamedModuleRange(L"ntdll.dll"),
                                NamedModuleRange(L"KernelBase.dll")};
  // The list is taken once, so threads that start during the sampling are not counted.
  std::vector<ProfiledThread> threads = OpenProcessThreads();
  for (ProfiledThread& thread : threads) thread.cpu_at_start = CpuTime(thread.handle);
  ThreadSampler sampler;
  SampledStack stack;
  const uint64_t start = qz7::TickCount();
  while (qz7::TickCount() < start + duration_ms) {
    for (ProfiledThread& thread : threads) {
      const SampleResult result = sampler.Sample(thread.handle, kLabelFrames, stack);
      // Results other than these two leave the thread's counts unchanged, so sample totals can
      // differ between threads.
      if (result == SampleResult::kSampled) thread.Count(stack, modules);
      if (result == SampleResult::kNoContext) thread.CountUnread();
    }
    qz7::SleepMilliseconds(kPassIntervalMs);
  }
  // Measured anew, since the last pass and its sleep can run beyond the requested duration;
  // dividing by duration_ms would then overstate the share.
  const uint64_t elapsed = qz7::TickCount() - start;
  for (ProfiledThread& thread : threads) {
    const double share = CpuSharePercent(thread.cpu_at_start, CpuTime(thread.handle), elapsed);
    CloseHandle(thread.handle);
    LogLines(ThreadReport(thread, share));
  }
  QZ7_LOG_WARN("QZ7_FPSTEST profall done threads={} game_thread={}", threads.size(),
               GameThreadId.load(std::memory_order_relaxed));
}

void ProfileGameThread() {
  qz7::SleepMilliseconds(kStartDelayMs);
  ProfileGameThreadFor(kGameThreadSamplingMs);
}

void ProfileAllThreads() {
  qz7::SleepMilliseconds(kStartDelayMs);
  ProfileAllThreadsFor(kAllThreadsSamplingMs);
}
