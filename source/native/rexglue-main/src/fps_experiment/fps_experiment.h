#pragma once

#include <rex/ppc_context.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>

// The frame-rate mode: one process-wide list of mode words (FPSTEST_MODE, else the
// 60 frames-per-second mode of bildrate_60 in quality-of-life.ini) that switches the
// game time, timer, physics and scheduler hooks and the frame-rate threads.

// The mode words of bildrate_60.
inline constexpr std::string_view kDefaultFpsMode =
    "hook60,rate48,tickrate,phys30,sched,tickfix,tlhalf,aiscan,aibudget,qol60";

// The mode string, computed on the first call; empty: no frame-rate mode.
const std::string& FpsTestMode();
// The word occurs anywhere in the mode string (case-sensitive, also inside a word).
bool FpsModeHas(std::string_view word);
// The target rate T: the number behind "hook" when 30..240, else 60; 0 without "hook".
float FpsTargetRate();
// T of a mode string: FpsTargetRate computes it once for the process's mode string.
float TargetRateOf(std::string_view mode);
// The word test on a given mode string (a thread's own copy).
bool ModeHas(std::string_view mode, std::string_view word);
// Load-time start: the runtime flags of "hook60" and "qol60", and the threads the mode
// words ask for.
void InitFpsExperiment();

// The frame-rate threads. The host base of guest memory once the runtime's kernel and
// its memory exist, asked every `poll_ms`.
uint8_t* WaitForGuestBase(uint32_t poll_ms);
// Settings records found by one scan thread: guest address * 2 + kind (0 GameTimeSettings,
// 1 ClientSettings).
using SeenObjects = std::set<uint64_t>;
// The scan thread, with its own copy of the mode string: three scans at 60, 90 and
// 120 s after the kernel came up ("early": every 4 s from 10 s), each after the probes
// its mode words ask for ("probe2" and the mode "probe" end it before any scan), or the
// image dump.
void Run(std::string mode);
// One pass over guest memory: reports new settings records, and with "sim60", "var" and
// "vfi" changes them where they are writable.
void Scan(uint8_t* base, std::string_view mode, SeenObjects& seen);
// The GameTime objects (0x40000000..0x50000000) in mode 2 at rate 30 whose settings were
// seen switch to mode 0.
void UnlockGameTime(uint8_t* base, const SeenObjects& seen);
// Probes of the scan thread, which only read guest memory and log. "probe4": six timing
// constants of the image and up to 12 GameTime objects found by their settings pointer.
void ProbeGameTime(uint8_t* base);
// "probe3": the field-description entries (0x84000000..0x84800000) pointing at each
// place of each name in the image (0x82000000..0x84000000).
void FieldOffsets(uint8_t* base, std::span<const std::string_view> names);
// "probe2": the 33 field-description entries around `table`, numbered -16 to 16.
void DumpFields(uint8_t* base, uint32_t table, std::string_view label);
// The mode "probe": each place of four names below 0xA0000000 and the first six aligned
// words pointing at it, with the 32 bytes around each.
void Probe(uint8_t* base);
// A minute after the kernel came up: the readable regions of the image into
// %TEMP%qz7_image_<pid>.bin.
void DumpImage();
// 400 passes over 0x40000000..0x80000000 listing the TimingConstantData records; with
// "aibudget" each record's UpdateTimePerFrame is doubled once.
void AiScan();
// Sampling profilers, a minute after the start: "prof" (without "profall") the game
// thread's native stacks for 20 s, "profall" where every other thread was busy and where
// it waited for 15 s; then each logs its report and ends.
void ProfileGameThread();
void ProfileAllThreads();

// The GameTime object last switched out of mode 2 (guest address), 0 before.
extern std::atomic<uint32_t> TrackedGameTime;
// The Windows thread id of the game thread that advances the game time, 0 before.
extern std::atomic<uint32_t> GameThreadId;

// Game time update: switches mode-2 GameTime objects to the target rate, patches the
// timing constants of "k30" and "phys" once, repairs the previous tick ("tickfix").
void sub_82EED220(PPCContext& ctx, uint8_t* base);

// Timers: "tickrate" converts 30-per-second timers to T; "ttscan" records which tick
// function saw which timer.
void sub_82EE7028(PPCContext& ctx, uint8_t* base);
void sub_82EE7048(PPCContext& ctx, uint8_t* base);
void sub_82EE70B8(PPCContext& ctx, uint8_t* base);
void sub_82EE70F0(PPCContext& ctx, uint8_t* base);
// With "ttscan": the timer's record {getter, calls} notes one more tick call; at most
// 4096 timers are recorded between two reports.
void RecordTimerTick(uint32_t timer, uint32_t getter);
// With "ttscan": one line per recorded timer in address order (4096 lines per process),
// then the records go.
void FpsTimerLog(uint8_t* base);

// Physics world step: "phys30" drops every second fixed step of each world; "phys" with
// "srv30" shortens the steps of worlds measured above 45 steps per second.
void sub_83A24E20(PPCContext& ctx, uint8_t* base);

// Scheduler interval ("sched": scaled by 30 / T) and the counted frame calls.
void sub_82DEA590(PPCContext& ctx, uint8_t* base);
void sub_82DE9028(PPCContext& ctx, uint8_t* base);
void sub_82F72A80(PPCContext& ctx, uint8_t* base);
void sub_82F60010(PPCContext& ctx, uint8_t* base);

// Counters of the frame-call report, each read and reset with an exchange.
extern std::atomic<uint32_t> SchedulerUpdates;
extern std::atomic<uint32_t> FrameCallSteps;
extern std::atomic<uint32_t> FrameCallTicks;
extern std::atomic<uint32_t> FrameCallMulti;
extern std::atomic<uint32_t> FrameCallWorker;
