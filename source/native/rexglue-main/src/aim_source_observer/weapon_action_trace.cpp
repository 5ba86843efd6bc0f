// Weapon input trace: with QZ7_WEAPON_ACTION_TRACE starting with "1", every press and
// release of the reload and weapon-switch buttons with hold time and poll gap and the
// local human's weapon selection, and for 3 s after each the messages that reach the local
// human's weapons component. Observation only; at most 2048 lines per run.

#include "aim_source_observer/weapon_action_trace.h"

#include <atomic>
#include <map>
#include <optional>

#include "aim_source_observer/aim_source_observer.h"
#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"

namespace {

constexpr uint32_t kPlayerClass = 0x82A3F850;
constexpr uint32_t kFirstInput = 0x3FFFFFF8;
constexpr uint32_t kLastInput = 0xDFFFFFEC;
constexpr uint16_t kReloadBit = 0x4000;
constexpr uint16_t kSwitchBit = 0x8000;
constexpr uint64_t kMessageWindowUs = 3'000'000;
constexpr size_t kMaxInputsPerThread = 64;

std::atomic<bool> started{false};
std::atomic<uint64_t> message_deadline_us{0};
qz7::LogBudget event_lines(2048);

// Read once at load into a plain global, so the switched-off hooks test one byte first.
const bool weapon_trace_switch = qz7::EnvStartsWithOne(L"QZ7_WEAPON_ACTION_TRACE", 8);

bool TraceOn() { return weapon_trace_switch; }

uint64_t NowMicroseconds() {
  const uint64_t ticks = qz7::PerformanceCounter();
  const uint64_t frequency = qz7::PerformanceFrequency();
  if (frequency == 0) return 0;
  return ticks / frequency * 1'000'000 + ticks % frequency * 1'000'000 / frequency;
}

// A guest word below 0xE0000000, read through the own process's confirmed memory.
std::optional<uint32_t> Word(uint8_t* base, uint64_t address) {
  if (address < qz7::kGuestFloor || address + 4 > qz7::kUsableGuestEnd) return std::nullopt;
  uint8_t bytes[4];
  if (!qz7::ReadOwnMemory(base + address, bytes, sizeof bytes)) return std::nullopt;
  return qz7::LoadBE32(bytes);
}
uint32_t WordOrZero(uint8_t* base, uint64_t address) { return Word(base, address).value_or(0); }

// The first local player's weapons component on the aim code's chain, or 0 when a link
// fails or the player is not of the player class.
uint32_t LocalHumanWeapons(uint8_t* base) {
  const std::optional<LocalHuman> human = FindLocalHuman(base, 0);
  return human && WordOrZero(base, human->player) == kPlayerClass ? human->weapons : 0;
}

struct WeaponSelection {
  uint32_t selector_offset = 0;
  uint32_t slot = 0;
  uint32_t weapon = 0;
  bool valid = false;
};

WeaponSelection ReadSelection(uint8_t* base, uint32_t component) {
  WeaponSelection selection;
  if (component == 0) return selection;
  selection.selector_offset = (WordOrZero(base, uint64_t{component} + 12) & 0x00200000) != 0 ? 488 : 484;
  const uint32_t selector = WordOrZero(base, uint64_t{component} + selection.selector_offset);
  selection.slot = WordOrZero(base, uint64_t{selector} + 4);
  const uint32_t begin = WordOrZero(base, uint64_t{component} + 460);
  const uint32_t end = WordOrZero(base, uint64_t{component} + 464);
  if (selection.slot <= 63 && end >= begin && end - begin < 257 && selection.slot < (end - begin) / 4) {
    const std::optional<uint32_t> weapon = Word(base, uint64_t{begin} + 4ull * selection.slot);
    selection.weapon = weapon.value_or(0);
    selection.valid = weapon.has_value();
  }
  return selection;
}

struct InputRecord {
  uint16_t buttons = 0;
  uint64_t last_poll_us = 0;
  uint64_t reload_pressed_us = 0;
  uint64_t switch_pressed_us = 0;
};

// The thread's records, or null when the thread already follows its most inputs.
InputRecord* ThreadRecord(uint32_t input, bool& created) {
  static qz7::ThreadSlot<std::map<uint32_t, InputRecord>> thread_records;
  std::map<uint32_t, InputRecord>& records = thread_records.Get();
  const auto found = records.find(input);
  created = found == records.end();
  if (!created) return &found->second;
  if (records.size() >= kMaxInputsPerThread) return nullptr;
  return &records[input];
}

uint16_t ReadButtons(uint8_t* base, uint32_t input) {
  if (input < kFirstInput || input > kLastInput) return 0;
  const std::optional<uint32_t> live = Word(base, uint64_t{input} + 8);
  const std::optional<uint32_t> word = Word(base, uint64_t{input} + 16);
  return live.value_or(0) != 0 ? static_cast<uint16_t>(word.value_or(0) >> 16) : 0;
}

void ReportButton(uint8_t* base, const char* action, bool down, uint64_t held_us, uint64_t gap_us, uint32_t input,
                  uint64_t now_us) {
  message_deadline_us.store(now_us + kMessageWindowUs, std::memory_order_relaxed);
  const uint32_t component = LocalHumanWeapons(base);
  const WeaponSelection selection = ReadSelection(base, component);
  if (!event_lines.Take()) return;
  QZ7_LOG_WARN(
      "QZ7_WEAPON_BUTTON layer=title-input action={} down={} held_us={} poll_gap_us={} input={:08X} component={:08X} "
      "selector_offset={} slot={} weapon={:08X} selection_valid={}",
      action, down, held_us, gap_us, input, component, selection.selector_offset, selection.slot, selection.weapon,
      selection.valid);
}

void TrackButton(uint8_t* base, const char* action, uint16_t bit, uint16_t buttons, InputRecord& record,
                 uint64_t& pressed_us, uint64_t gap_us, uint32_t input, uint64_t now_us) {
  if (((buttons ^ record.buttons) & bit) == 0) return;
  const bool down = (buttons & bit) != 0;
  uint64_t held_us = 0;
  if (down) {
    pressed_us = now_us;
  } else {
    held_us = pressed_us != 0 ? now_us - pressed_us : 0;
    pressed_us = 0;
  }
  ReportButton(base, action, down, held_us, gap_us, input, now_us);
}

}  // namespace

void ObserveInput(uint8_t* base, uint32_t input) {
  if (!started.exchange(true)) {
    QZ7_LOG_WARN("QZ7_WEAPON_TRACE I3 title-input + local-component-messages; observation-only");
  }
  const uint16_t buttons = ReadButtons(base, input);
  bool created = false;
  InputRecord* record = ThreadRecord(input, created);
  if (record == nullptr) return;
  const uint64_t now_us = NowMicroseconds();
  const uint64_t gap_us = created ? 0 : now_us - record->last_poll_us;
  record->last_poll_us = now_us;
  TrackButton(base, "reload", kReloadBit, buttons, *record, record->reload_pressed_us, gap_us, input, now_us);
  TrackButton(base, "switch", kSwitchBit, buttons, *record, record->switch_pressed_us, gap_us, input, now_us);
  record->buttons = buttons;
}

namespace {

// Out of line, so the switched-off call keeps no frame of its own.
[[gnu::noinline]] void CallAndObserveInput(PPCContext& ctx, uint8_t* base) {
  const uint32_t input = ctx.r3.u32;
  __imp__sub_82F86A48(ctx, base);
  qz7::GuardHookWork("sub_82F86A48", [&] { ObserveInput(base, input); });
}

}  // namespace

// The title input that reads the buttons of the local input (r3).
QZ7_HOOK(82F86A48);
void sub_82F86A48(PPCContext& ctx, uint8_t* base) {
  if (!TraceOn()) return __imp__sub_82F86A48(ctx, base);
  CallAndObserveInput(ctx, base);
}

// The weapon component's message handler (r3 the component, r4 the message).
QZ7_HOOK(82FFEE60);
void sub_82FFEE60(PPCContext& ctx, uint8_t* base) {
  if (TraceOn()) {
    qz7::GuardHookWork(__func__, [&] {
      if (NowMicroseconds() >= message_deadline_us.load(std::memory_order_relaxed)) return;
      const uint32_t component = ctx.r3.u32;
      const uint32_t message = ctx.r4.u32;
      if (component == 0 || message < qz7::kGuestFloor || message >= qz7::kUsableGuestEnd) return;
      if (component != LocalHumanWeapons(base)) return;
      const uint32_t id = WordOrZero(base, uint64_t{message} + 4);
      if (!event_lines.Take()) return;
      const WeaponSelection selection = ReadSelection(base, component);
      QZ7_LOG_WARN(
          "QZ7_WEAPON_MESSAGE component={:08X} id={:08X} message={:08X} caller={:08X} "
          "words8_20={:08X},{:08X},{:08X},{:08X} slot={} weapon={:08X} selection_valid={}",
          component, id, message, static_cast<uint32_t>(ctx.lr), WordOrZero(base, uint64_t{message} + 8),
          WordOrZero(base, uint64_t{message} + 12), WordOrZero(base, uint64_t{message} + 16),
          WordOrZero(base, uint64_t{message} + 20), selection.slot, selection.weapon, selection.valid);
    });
  }
  __imp__sub_82FFEE60(ctx, base);
}
