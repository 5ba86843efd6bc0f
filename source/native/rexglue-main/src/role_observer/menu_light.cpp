// Menu light trace: how the front end's light graph nodes react to the menu messages,
// what the light dispatcher receives and which light events fire.

#include "role_observer/menu_light.h"

#include <array>
#include <optional>
#include <string>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

constexpr uint32_t kNodeBytes = 64;
constexpr uint32_t kNodeWords = 0x20;
constexpr uint32_t kDispatcherMessage = 0x771B8298;
constexpr uint32_t kDispatcherOffset = 0x64;

qz7::LogBudget menu_light_lines(2000);

inline bool MenuLightTrace() {
  static const bool trace = qz7::EnvPresent(L"QZ7_MENU_LIGHT_TRACE");
  return trace;
}

const char* MenuMessageName(uint32_t id) {
  switch (id) {
    case 0x0B87D373:
      return "In1";
    case 0x0B87D370:
      return "In2";
    case 0xA5BF143C:
      return "Select1";
    case 0xA5BF143F:
      return "Select2";
    case 0xA5BF143E:
      return "Select3";
    case 0x0DB4B330:
      return "Reset";
    case 0x0DC0EFA5:
      return "Start";
    default:
      return nullptr;
  }
}

bool IsTracedLightEvent(uint32_t event) {
  static constexpr uint32_t kEvents[] = {0x067D2F67, 0x310AAB0F, 0x36F98B3E, 0x3A5A4367, 0x3ACF0D78,
                                         0x4F4FAF51, 0x5F9B7E6D, 0x687F2E76, 0x7C40F23A, 0x8900FACE,
                                         0xB9503C24, 0xD295DAAA, 0xE4C366D2, 0xE7FA174D};
  for (const uint32_t traced : kEvents) {
    if (traced == event) return true;
  }
  return false;
}

using NodeWords = std::array<uint32_t, 8>;

std::string DescribeNodeChange(uint8_t* base, uint32_t node, const NodeWords& before) {
  std::string text;
  for (uint32_t i = 0; i < before.size(); ++i) {
    const std::optional<uint32_t> after = ReadGuestWord(base, uint64_t{node} + kNodeWords + 4 * i);
    if (!after) {
      text += fmt::format(" {:08X}>unreadable", before[i]);
    } else if (*after == before[i]) {
      text += fmt::format(" {:08X}", before[i]);
    } else {
      text += fmt::format(" {:08X}>{:08X}", before[i], *after);
    }
  }
  return text;
}

}  // namespace

// A node's reaction to a named menu message: its words at +0x20 before and after the
// game's function.
void TraceMenuLight(PPCContext& ctx, uint8_t* base, const char* label, GuestFunction replaced) {
  const uint32_t node = ctx.r3.u32;
  const char* message = nullptr;
  NodeWords before{};
  qz7::GuardHookWork(__func__, [&] {
    const std::optional<uint32_t> id = ReadGuestWord(base, uint64_t{ctx.r4.u32} + 4);
    const char* name = id ? MenuMessageName(*id) : nullptr;
    if (name == nullptr || !IsGuestRangeReadable(base, node, kNodeBytes) || !menu_light_lines.Take()) return;
    for (uint32_t i = 0; i < before.size(); ++i) before[i] = GuestWordAt(base, node + kNodeWords + 4 * i);
    message = name;
  });
  replaced(ctx, base);
  if (message == nullptr) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_WARN("QZ7_MENU_LIGHT {} {:08X} {} tick={} +20:{}", label, node, message, qz7::TickCount(),
                 DescribeNodeChange(base, node, before));
  });
}

// The light graph's gate node, called with a menu message (r4).
QZ7_HOOK(82D57A70);
void sub_82D57A70(PPCContext& ctx, uint8_t* base) {
  if (!MenuLightTrace()) return __imp__sub_82D57A70(ctx, base);
  TraceMenuLight(ctx, base, "gate", __imp__sub_82D57A70);
}

// The light graph's switch node, called with a menu message (r4).
QZ7_HOOK(82D5FB88);
void sub_82D5FB88(PPCContext& ctx, uint8_t* base) {
  if (!MenuLightTrace()) return __imp__sub_82D5FB88(ctx, base);
  TraceMenuLight(ctx, base, "fswitch", __imp__sub_82D5FB88);
}

// The light graph's sequence node, called with a menu message (r4).
QZ7_HOOK(82D67760);
void sub_82D67760(PPCContext& ctx, uint8_t* base) {
  if (!MenuLightTrace()) return __imp__sub_82D67760(ctx, base);
  TraceMenuLight(ctx, base, "sequence", __imp__sub_82D67760);
}

namespace {

[[gnu::noinline]] void TraceDispatcher(const PPCContext& ctx, uint8_t* base) {
  qz7::GuardHookWork("sub_833C87B8", [&] {
    const uint32_t message = ctx.r4.u32;
    if (!IsGuestRangeReadable(base, message, 48) || GuestWordAt(base, message + 4) != kDispatcherMessage) return;
    if (!menu_light_lines.Take()) return;
    QZ7_LOG_WARN("QZ7_MENU_LIGHT dispatcher {:08X} msg type={:08X} +40={} +44={} tick={}",
                 ctx.r3.u32 - kDispatcherOffset, GuestWordAt(base, message + 8), GuestWordAt(base, message + 40),
                 GuestWordAt(base, message + 44), qz7::TickCount());
  });
}

[[gnu::noinline]] void TraceFire(const PPCContext& ctx) {
  qz7::GuardHookWork("sub_82D409B0", [&] {
    const uint32_t event = ctx.r6.u32;
    if (!IsTracedLightEvent(event) || !menu_light_lines.Take()) return;
    QZ7_LOG_WARN("QZ7_MENU_LIGHT fire {:08X} event={:08X} tick={}", ctx.r3.u32, event, qz7::TickCount());
  });
}

}  // namespace

// The light message dispatcher (r3 the dispatcher part, r4 the message).
QZ7_HOOK(833C87B8);
void sub_833C87B8(PPCContext& ctx, uint8_t* base) {
  if (MenuLightTrace()) TraceDispatcher(ctx, base);
  __imp__sub_833C87B8(ctx, base);
}

// Fires a light event (r3 the object, r6 the event).
QZ7_HOOK(82D409B0);
void sub_82D409B0(PPCContext& ctx, uint8_t* base) {
  if (MenuLightTrace()) TraceFire(ctx);
  __imp__sub_82D409B0(ctx, base);
}

// Replaced so that they run through this module's table; they only call the game.
#define QZ7_PASS_THROUGH(hex) \
  QZ7_HOOK(hex);              \
  void sub_##hex(PPCContext& ctx, uint8_t* base) { __imp__sub_##hex(ctx, base); }

QZ7_PASS_THROUGH(82F942B8)
QZ7_PASS_THROUGH(82F9C398)
QZ7_PASS_THROUGH(82FA0FE0)
QZ7_PASS_THROUGH(82FE7420)
QZ7_PASS_THROUGH(82FF1108)
QZ7_PASS_THROUGH(8303EC08)
QZ7_PASS_THROUGH(83165DB0)
QZ7_PASS_THROUGH(8316A8F0)
QZ7_PASS_THROUGH(8316B288)
QZ7_PASS_THROUGH(8329FFE0)
QZ7_PASS_THROUGH(83340E68)
QZ7_PASS_THROUGH(833461A0)
QZ7_PASS_THROUGH(833471B8)
QZ7_PASS_THROUGH(833AF700)
QZ7_PASS_THROUGH(833B10E0)
QZ7_PASS_THROUGH(833B8620)
QZ7_PASS_THROUGH(833D8EB8)
QZ7_PASS_THROUGH(8340E550)
QZ7_PASS_THROUGH(834A3910)
QZ7_PASS_THROUGH(834A77D0)
QZ7_PASS_THROUGH(834A80C8)
QZ7_PASS_THROUGH(8350D160)
QZ7_PASS_THROUGH(83619090)
QZ7_PASS_THROUGH(83619B30)
QZ7_PASS_THROUGH(83886510)
QZ7_PASS_THROUGH(838BA978)
QZ7_PASS_THROUGH(838D47B8)
QZ7_PASS_THROUGH(83B47040)
QZ7_PASS_THROUGH(83B55B18)
QZ7_PASS_THROUGH(83B58C68)
QZ7_PASS_THROUGH(83E27060)
QZ7_PASS_THROUGH(83E54878)

#undef QZ7_PASS_THROUGH
