/*
 * Logs what two of the game's online checks are asked and answer, without changing either. Each
 * hook first tests one shared switch and, with tracing off, goes straight to the game's function.
 * The user check is traced around the call, because its answer exists only afterwards; the menu
 * check is traced before it, from the menu's own guest memory.
 */
#include "traces/net_observer.h"

#include <fmt/format.h>

#include <string>
#include <utility>

#include "toolkit/guest_access.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

constexpr size_t kUserGatePairs = 256;
constexpr uint32_t kMenuGateLines = 4096;

bool NetTraceSwitch() {
  // Read once, on the first call; a later change of the environment has no effect in this run.
  static const bool on = qz7::EnvPresent(L"QZ7_NET_TRACE");
  return on;
}

qz7::BoundedKeySet<std::pair<uint32_t, std::string>, kUserGatePairs> SeenUserGates;
qz7::LogBudget MenuGateLines(kMenuGateLines);

[[gnu::noinline]] void TraceUserGate(PPCContext& ctx, uint8_t* base) {
  const auto caller = static_cast<uint32_t>(ctx.lr);
  const uint32_t user = ctx.r3.u32;
  uint32_t index = 0xFFFFFFFF;
  qz7::GuardHookWork("sub_832279A0", [&] {
    // Read before the call, which replaces r3 with the answer. A null user keeps index FFFFFFFF.
    if (user != 0) index = ReadUsableGuestWordOrZero(base, user + 0x14);
  });
  __imp__sub_832279A0(ctx, base);
  qz7::GuardHookWork("sub_832279A0", [&] {
    std::string text = fmt::format("user={:08X} index={:08X} online={}", user, index, ctx.r3.u32 & 0xFF);
    // The text includes the answer, so a caller whose user goes from online=0 to online=1 is
    // logged again.
    if (SeenUserGates.InsertNew({caller, text})) {
      QZ7_LOG_WARN("QZ7_NET_GATE online-user caller={:08X} {}", caller, text);
    }
  });
}

[[gnu::noinline]] void TraceMenuGate(const PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("sub_83396DF0", [&] {
    const auto caller = static_cast<uint32_t>(ctx.lr);
    const uint32_t menu = ctx.r3.u32;
    const uint32_t owner = ReadUsableGuestWordOrZero(base, menu + 0x3C);
    const uint32_t slot = owner == 0 ? 3 : ReadUsableGuestWordOrZero(base, owner + 0x1C);
    spdlog::logger* logger = qz7::CoreLogger();
    // The budget is tested last, so calls that would log nothing use up none of the 4096 lines.
    if (logger == nullptr || !logger->should_log(spdlog::level::warn) || !MenuGateLines.Take()) return;
    QZ7_LOG_WARN("QZ7_NET_GATE online-menu caller={:08X} menu={:08X} owner={:08X} slot={} busy={:08X}", caller, menu,
                 owner, slot, ReadUsableGuestWordOrZero(base, menu + 0x84));
  });
}

}  // namespace

// The online check of a user (r3 the user; r3 on return the answer).
QZ7_HOOK(832279A0);
void sub_832279A0(PPCContext& ctx, uint8_t* base) {
  if (!NetTraceSwitch()) {
    __imp__sub_832279A0(ctx, base);
    return;
  }
  TraceUserGate(ctx, base);
}

// The online check that guards a menu (r3 the menu).
QZ7_HOOK(83396DF0);
void sub_83396DF0(PPCContext& ctx, uint8_t* base) {
  if (NetTraceSwitch()) TraceMenuGate(ctx, base);
  __imp__sub_83396DF0(ctx, base);
}
