// Front-end screens and the level HUD: the screen pushes tell whether the front end has
// reached its start-game screen and which manager holds the level HUD, whose top
// screen then says whether the player is in play.

#include <optional>
#include <string_view>

#include "role_observer/hooks.h"

std::atomic<bool> FrontEndStartGameFlag{false};
std::atomic<uint32_t> LevelHudManager{0};

namespace {

constexpr size_t kNameLimit = 64;
constexpr std::string_view kHudPrefix = "UI/Flow/Screen/HD";
constexpr uint32_t kMaxStackBytes = 256;
constexpr uint64_t kTopCacheMilliseconds = 499;

std::atomic<bool> NativeMouseGateState{false};

struct HudTop {
  uint32_t top = 0;
  bool answer = false;
  uint64_t tick = 0;
};

// The last answer, shared by every thread behind a sequence count: a reader that finds a
// write in progress or the count moved on works the answer out itself, and a write that
// finds another one in progress is dropped.
class HudTopCache {
 public:
  std::optional<HudTop> Read() const {
    const uint32_t sequence = sequence_.load(std::memory_order_acquire);
    if ((sequence & 1) != 0) return std::nullopt;
    const HudTop state{top_.load(std::memory_order_relaxed), answer_.load(std::memory_order_relaxed),
                       tick_.load(std::memory_order_relaxed)};
    std::atomic_thread_fence(std::memory_order_acquire);
    if (sequence_.load(std::memory_order_relaxed) != sequence) return std::nullopt;
    return state;
  }

  void Write(const HudTop& state) {
    uint32_t sequence = sequence_.load(std::memory_order_relaxed);
    if ((sequence & 1) != 0 || !sequence_.compare_exchange_strong(sequence, sequence + 1, std::memory_order_acquire)) {
      return;
    }
    std::atomic_thread_fence(std::memory_order_release);
    top_.store(state.top, std::memory_order_relaxed);
    answer_.store(state.answer, std::memory_order_relaxed);
    tick_.store(state.tick, std::memory_order_relaxed);
    sequence_.store(sequence + 2, std::memory_order_release);
  }

 private:
  std::atomic<uint32_t> sequence_{0};
  std::atomic<uint32_t> top_{0};
  std::atomic<bool> answer_{false};
  std::atomic<uint64_t> tick_{0};
};
HudTopCache hud_top_cache;

bool Contains(std::string_view name, std::string_view token) { return name.find(token) != std::string_view::npos; }

void UpdateStartGameFlag(std::string_view name) {
  if (Contains(name, "FE_StartGame")) FrontEndStartGameFlag.store(true);
  for (const std::string_view menu : {"FE02MainMenu", "FE09CampaignMenu", "FE01TitleScreen", "FE_Coop"}) {
    if (Contains(name, menu)) FrontEndStartGameFlag.store(false);
  }
}

void UpdateLevelHudManager(std::string_view name, uint32_t manager) {
  if (name.starts_with(kHudPrefix)) {
    LevelHudManager.store(manager);
  } else if (name.starts_with("UI/Flow/Screen/FE") || Contains(name, "/Frontend/")) {
    if (LevelHudManager.load() != manager) LevelHudManager.store(0);
  }
}

// 0 when either word cannot be read or the end lies below the first.
uint32_t StackDepth(uint8_t* base, uint32_t manager) {
  const std::optional<uint32_t> first = ReadUsableGuestWord(base, manager + 12);
  const std::optional<uint32_t> end = ReadUsableGuestWord(base, manager + 16);
  return !first || !end || *end < *first ? 0 : (*end - *first) / 4;
}

// The top screen of the level HUD's manager; 0 when its stack cannot be believed. Its
// words are read by loads that cannot fault, which also tell whether they are readable
// now: on the aim path they cost less than a region test, and a test would not keep a
// page given back after it from faulting.
uint32_t LevelHudTop(uint8_t* base) {
  const uint32_t manager = LevelHudManager.load(std::memory_order_relaxed);
  if (manager == 0) return 0;
  const std::optional<uint32_t> first = ReadUsableGuestWord(base, manager + 12);
  const std::optional<uint32_t> end = ReadUsableGuestWord(base, manager + 16);
  if (!first || !end || *first == 0 || *end <= *first || *end - *first > kMaxStackBytes) return 0;
  return ReadUsableGuestWord(base, *end - 4).value_or(0);
}

}  // namespace

std::string ReadScreenName(uint8_t* base, uint32_t screen) {
  const std::optional<uint32_t> descriptor = ReadUsableGuestWord(base, screen + 4);
  uint32_t at = descriptor ? ReadUsableGuestWordOrZero(base, *descriptor + 8) : 0;
  std::string name;
  while (name.size() < kNameLimit && IsUsableGuestRange(base, at, 1)) {
    const char c = static_cast<char>(GuestByteAt(base, at));
    if (c < 0x20 || c > 0x7E) break;
    name += c;
    ++at;
  }
  return name;
}

bool Qz7LevelHudOnTop(uint8_t* base) {
  const uint64_t now = qz7::TickCount();
  const std::optional<HudTop> cached = hud_top_cache.Read();
  const uint32_t top = LevelHudTop(base);
  if (cached && top == cached->top && now - cached->tick <= kTopCacheMilliseconds) return cached->answer;
  const std::string name = top != 0 ? ReadScreenName(base, top) : std::string();
  const bool answer = name.starts_with(kHudPrefix);
  hud_top_cache.Write(HudTop{top, answer, now});
  if (NativeMouseGateState.exchange(answer) != answer) {
    QZ7_LOG_WARN("QZ7_NATIVE_MOUSE gate={} top='{}'", answer ? "on" : "off (menu/pause)", name);
  }
  return answer;
}

// Pushes a screen onto a screen manager's stack (r3 the manager, r4 the screen).
QZ7_HOOK(830ABB10);
void sub_830ABB10(PPCContext& ctx, uint8_t* base) {
  const uint32_t manager = ctx.r3.u32;
  const uint32_t screen = ctx.r4.u32;
  std::string name;
  qz7::GuardHookWork(__func__, [&] {
    ObservedGuestBase.store(base);
    name = ReadScreenName(base, screen);
  });
  __imp__sub_830ABB10(ctx, base);
  qz7::GuardHookWork(__func__, [&] {
    UpdateStartGameFlag(name);
    UpdateLevelHudManager(name, manager);
    QZ7_LOG_WARN("QZ7_UI_SCREEN push '{}' manager={:08X} depth={} solo={}", name, manager, StackDepth(base, manager),
                 FrontEndStartGameFlag.load());
  });
}
