// Game time update at the target rate: GameTime objects leave mode 2 for mode 0 (or 4
// with "var4") at T frames per second, two timing constants may be rescaled once, and
// the previous tick is repaired after the update.

#include <windows.h>

#include "fps_experiment/hooks.h"
#include "fps_experiment/monitor.h"

namespace {

using fps_hooks::StoreGuestF32;

constexpr uint32_t kGameLoopBegin = 0x82CD6889;
constexpr uint32_t kGameLoopEnd = 0x82CD6FFF;
constexpr uint32_t kClientSettingsGlobal = 0x840BF59C;
constexpr uint32_t kK30Constant = 0x82A054C8;
constexpr uint32_t kK30Expected = 0x3D088889;
constexpr uint32_t kPhysConstant = 0x82A8C1E8;
constexpr uint32_t kPhysExpected = 0x3D081469;
constexpr uint32_t kGameTimeBytes = 60;  // through the previous tick at +56
constexpr uint32_t kMode = 40;
constexpr uint32_t kSettings = 44;
constexpr uint32_t kRate = 48;
constexpr uint32_t kTick = 52;
constexpr uint32_t kPreviousTick = 56;
constexpr uint32_t kMaxSimFps = 32;
constexpr uint32_t kMaxVariableFps = 36;
constexpr uint32_t kVisualFrameInterpolation = 162;
constexpr float kThirty = 30.0f;

struct GameTimeWords {
  bool var4 = FpsModeHas("var4");
  bool vfi = FpsModeHas("vfi");
  bool k30 = FpsModeHas("k30");
  bool phys = FpsModeHas("phys") && !FpsModeHas("phys30") && !FpsModeHas("srv30");
  bool srv30 = FpsModeHas("srv30");
  bool rate48 = FpsModeHas("rate48");
  bool tickfix = FpsModeHas("tickfix");
};

std::atomic<bool> mode0_logged{false};
std::atomic<bool> mode4_logged{false};
std::atomic<bool> k30_taken{false};
std::atomic<bool> phys_taken{false};

// Settings and ClientSettings records are used only at 0x40000000..0x7FFFFFFF.
bool IsUsableRecord(uint32_t address) { return static_cast<int32_t>(address) >= 0x40000000; }

bool StoreRecordF32(uint8_t* base, uint32_t address, float value) {
  return fps_hooks::WritableRegions().Holds(base, address, 4) && StoreGuestF32(base, address, value);
}

// The game loop's call on a thread not yet recorded as the game thread.
bool IsFirstGameThreadCall(uint64_t lr) {
  return GameThreadId.load(std::memory_order_relaxed) == 0 && lr >= kGameLoopBegin && lr <= kGameLoopEnd;
}

void SwitchOnInterpolation(uint8_t* base) {
  const std::optional<uint32_t> client = ReadGuestWord(base, kClientSettingsGlobal);
  if (!client || !IsUsableRecord(*client)) return;
  const uint32_t flag = *client + kVisualFrameInterpolation;
  if (!fps_hooks::WritableRegions().Holds(base, flag, 1) || qz7::ReadGuestByte(base, flag) != uint8_t{0} ||
      !qz7::StoreGuestByte(base, flag, 1)) {
    return;
  }
  QZ7_LOG_WARN("QZ7_FPSTEST VisualFrameInterpolation -> 1 at ClientSettings {:08X}", *client);
}

// A mode store that fails (the page went since the test) switches nothing and logs nothing.
void SwitchMode(uint8_t* base, uint32_t object, float rate, const GameTimeWords& words) {
  const uint32_t settings = GuestWordAt(base, object + kSettings);
  const bool usable = IsUsableRecord(settings);
  if (words.var4) {
    if (!StoreGuestWord(base, object + kMode, 4)) return;
    if (usable) StoreRecordF32(base, settings + kMaxVariableFps, rate);
    if (words.vfi) SwitchOnInterpolation(base);
    TrackedGameTime.store(object, std::memory_order_relaxed);
    if (!mode4_logged.exchange(true, std::memory_order_relaxed)) {
      QZ7_LOG_WARN("QZ7_FPSTEST hook: GameTime {:08X} mode 2 -> 4, MaxVariableFps {}", object, rate);
    }
    return;
  }
  if (!StoreGuestWord(base, object + kMode, 0)) return;
  if (usable) StoreRecordF32(base, settings + kMaxSimFps, rate);
  TrackedGameTime.store(object, std::memory_order_relaxed);
  if (!mode0_logged.exchange(true, std::memory_order_relaxed)) {
    QZ7_LOG_WARN("QZ7_FPSTEST hook: GameTime {:08X} mode 2 -> 0, MaxSimFps {}", object, rate);
  }
}

struct ConstantPatch {
  uint32_t before = 0;
  uint32_t after = 0;
  bool protect = false;
  DWORD old = 0;
};

// Rewrites the image constant at `address` when it holds `expected`, behind a page made
// writable for the store; a constant that cannot be read reads as 0.
template <typename Replace>
ConstantPatch PatchConstant(uint8_t* base, uint32_t address, uint32_t expected, Replace replace) {
  ConstantPatch patch;
  uint8_t* host = base + address;
  patch.protect = VirtualProtect(host, 4, PAGE_READWRITE, &patch.old) != 0;
  patch.before = ReadGuestWordOrZero(base, address);
  if (patch.protect && patch.before == expected) {
    StoreGuestF32(base, address, replace(std::bit_cast<float>(patch.before)));
  }
  patch.after = ReadGuestWordOrZero(base, address);
  if (patch.protect) {
    DWORD ignored = 0;
    VirtualProtect(host, 4, patch.old, &ignored);
  }
  return patch;
}

void PatchConstants(uint8_t* base, float rate, const GameTimeWords& words) {
  if (words.k30 && !k30_taken.exchange(true)) {
    const ConstantPatch patch = PatchConstant(base, kK30Constant, kK30Expected, [&](float) { return 1.0f / rate; });
    QZ7_LOG_WARN("QZ7_FPSTEST k30 {:08X} -> {:08X} (protect {} old {:X})", patch.before, patch.after,
                 patch.protect ? 1 : 0, patch.old);
  }
  if (words.phys && !phys_taken.exchange(true)) {
    const ConstantPatch patch =
        PatchConstant(base, kPhysConstant, kPhysExpected, [&](float old) { return kThirty / rate * old; });
    QZ7_LOG_WARN("QZ7_FPSTEST phys {:08X} -> {:08X} (protect {})", patch.before, patch.after, patch.protect ? 1 : 0);
  }
}

// The target rate and the mode's words, read once at load into plain globals. The
// statistics step is on whenever the rate is.
const float rate = FpsTargetRate();
const bool rate_set = rate > 0.0f;
const GameTimeWords words;
const bool statistics = GameTimeStatisticsOn();

// `writable`: a target rate is set and the object's fields are writable.
[[gnu::noinline]] void UpdateGameTime(PPCContext& ctx, uint8_t* base, bool writable) {
  const uint32_t object = ctx.r3.u32;
  if (!writable) {
    __imp__sub_82EED220(ctx, base);
    return;
  }
  // Each word is read and stored by itself: one that went since the test reads as 0 and
  // takes no store.
  if (GuestWordAt(base, object + kMode) == 2)
    qz7::GuardHookWork("sub_82EED220", [&] { SwitchMode(base, object, rate, words); });
  if ((words.k30 && !k30_taken.load(std::memory_order_relaxed)) ||
      (words.phys && !phys_taken.load(std::memory_order_relaxed))) {
    qz7::GuardHookWork("sub_82EED220", [&] { PatchConstants(base, rate, words); });
  }
  const uint32_t mode = GuestWordAt(base, object + kMode);
  if (words.rate48 && !(words.srv30 && mode == 3) && GuestWordAt(base, object + kRate) == 30) {
    StoreGuestWord(base, object + kRate, static_cast<uint32_t>(rate));
  }
  const std::optional<uint32_t> old_tick = ReadGuestWord(base, object + kTick);
  const uint32_t settings = GuestWordAt(base, object + kSettings);
  const uint32_t max_sim_fps = settings + kMaxSimFps;
  const std::optional<uint32_t> saved =
      words.srv30 && mode == 3 && IsUsableRecord(settings) && fps_hooks::WritableRegions().Holds(base, max_sim_fps, 4)
          ? ReadGuestWord(base, max_sim_fps)
          : std::nullopt;
  if (saved && StoreGuestF32(base, max_sim_fps, kThirty)) {
    __imp__sub_82EED220(ctx, base);
    StoreGuestWord(base, max_sim_fps, *saved);
  } else {
    __imp__sub_82EED220(ctx, base);
  }
  if (words.tickfix && old_tick && ReadGuestWord(base, object + kMode) == 0u) {
    const std::optional<uint32_t> tick = ReadGuestWord(base, object + kTick);
    const uint32_t moved = tick.value_or(*old_tick) - *old_tick;
    if (moved >= 1 && moved <= 8) StoreGuestWord(base, object + kPreviousTick, *old_tick);
  }
}

// The words a steady object (already switched, +48 already raised, no constant left to
// patch, no "srv30" mode-3 run) is told by.
struct SteadyFields {
  uint32_t mode = 0;
  uint32_t rate_field = 0;
  uint32_t tick = 0;
};

bool ReadSteadyFields(const FaultTolerantGuestObject& object, SteadyFields& fields) {
  static_assert(kTick == kRate + 4);
  return object.Word(kMode, &fields.mode) && object.WordPair(kRate, &fields.rate_field, &fields.tick);
}

// The words whose work a steady object may still need besides the mode switch and "rate48".
const bool rare_words = words.srv30 || words.k30 || words.phys;

bool IsSteady(const SteadyFields& fields) {
  if (fields.mode == 2 || (words.rate48 && fields.rate_field == 30)) return false;
  return !rare_words ||
         (!(words.srv30 && fields.mode == 3) && !(words.k30 && !k30_taken.load(std::memory_order_relaxed)) &&
          !(words.phys && !phys_taken.load(std::memory_order_relaxed)));
}

// "tickfix" after the game's update of a steady object: a word that cannot be read or
// written at that moment leaves +56 as it is.
void RepairPreviousTick(uint8_t* base, uint32_t address, uint32_t old_tick) {
  const FaultTolerantGuestObject object(base, address, kGameTimeBytes);
  uint32_t mode = 0;
  uint32_t tick = 0;
  if (object.Word(kMode, &mode) && mode == 0 && object.Word(kTick, &tick) && tick - old_tick >= 1 &&
      tick - old_tick <= 8) {
    object.StoreWord(kPreviousTick, old_tick);
  }
}

// With statistics or a target rate, out of line: the hook without them is a test and a jump.
// A steady object is read and stored without a region query; any other object is tested
// writable (and so readable) as a whole before it is changed.
[[gnu::noinline]] void UpdateAndCount(PPCContext& ctx, uint8_t* base) {
  const uint32_t address = ctx.r3.u32;
  SteadyFields fields;
  const bool readable = ReadSteadyFields(FaultTolerantGuestObject(base, address, kGameTimeBytes), fields);
  const uint32_t old_tick = readable ? fields.tick : 0;
  if (rate_set && readable && IsSteady(fields)) {
    __imp__sub_82EED220(ctx, base);
    if (words.tickfix) RepairPreviousTick(base, address, old_tick);
  } else {
    UpdateGameTime(ctx, base, rate_set && fps_hooks::WritableRegions().Holds(base, address, kGameTimeBytes));
  }
  GameTimeStatisticsStep(base, address, old_tick);
}

void UpdateOrCall(PPCContext& ctx, uint8_t* base) {
  if (statistics) {
    UpdateAndCount(ctx, base);
    return;
  }
  __imp__sub_82EED220(ctx, base);
}

[[gnu::noinline]] void RecordGameThreadAndUpdate(PPCContext& ctx, uint8_t* base) {
  GameThreadId.exchange(GetCurrentThreadId(), std::memory_order_relaxed);
  UpdateOrCall(ctx, base);
}

}  // namespace

// Every path ends in a jump, so the hook keeps no frame of its own.
QZ7_HOOK(82EED220);
void sub_82EED220(PPCContext& ctx, uint8_t* base) {
  if (IsFirstGameThreadCall(ctx.lr)) {
    RecordGameThreadAndUpdate(ctx, base);
    return;
  }
  UpdateOrCall(ctx, base);
}
