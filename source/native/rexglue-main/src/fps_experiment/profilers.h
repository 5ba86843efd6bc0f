#pragma once

// The sampling profilers' counting and reports, apart from the sampling itself.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/thread_sampler.h"

// The game thread's profile: how often each sampled stack was seen.
struct StackCounts {
  std::map<std::vector<uint64_t>, int32_t> counts;
  uint32_t samples = 0;

  // One attempt: a stack, empty when the thread could not be suspended or read.
  void Add(const SampledStack& stack);
};

// "QZ7_FPSTEST prof samples=.. distinct=..", then the 25 most frequent stacks, each
// address written by `describe`.
std::vector<std::string> GameThreadReport(const StackCounts& profile,
                                          const std::function<std::string(uint64_t)>& describe);

// The ranges the all-threads profiler labels by and tests for waiting.
struct ProfiledModules {
  ModuleRange main;
  ModuleRange runtime;
  ModuleRange gpu;
  ModuleRange ntdll;
  ModuleRange kernelbase;
};

// Counts of one sampled thread of the all-threads profiler.
struct ProfiledThread {
  HANDLE handle = nullptr;
  uint32_t id = 0;
  uint32_t samples = 0;
  uint32_t busy_samples = 0;
  std::map<std::string, int32_t> busy_labels;
  std::map<std::string, int32_t> idle_labels;
  std::optional<uint64_t> cpu_at_start;  // 100-ns units, kernel plus user time

  // A sample whose context was read; busy unless its instruction lies in ntdll or
  // KernelBase, labelled by its first frame in the main module, the runtime or the
  // graphics module ("?" without one).
  void Count(const SampledStack& stack, const ProfiledModules& modules);
  // A sample whose context could not be read: an idle "?".
  void CountUnread();
};

// "<label>=<count> " of the `limit` most frequent labels, ties by label in descending order.
std::string TopLabels(const std::map<std::string, int32_t>& labels, size_t limit);
// CPU use over `elapsed_ms` in per cent; 0 when either time could not be read or the
// times run backwards.
double CpuSharePercent(std::optional<uint64_t> start, std::optional<uint64_t> now, uint64_t elapsed_ms);
// The busy and idle lines of a thread that used at least 5 per cent, else none.
std::vector<std::string> ThreadReport(const ProfiledThread& thread, double share);

// The sampling and the report, for `duration_ms` from now (the thread bodies wait a
// minute first, then sample 20 and 15 seconds).
void ProfileGameThreadFor(uint64_t duration_ms);
void ProfileAllThreadsFor(uint64_t duration_ms);
