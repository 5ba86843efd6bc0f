// Wait, HUD and gate traces: what passes through the please-wait and loading messages, the
// HUD's wait events, text dispatch, selection and properties, and the gate that waits on
// the "ID_UI_PLEASE_WAIT" prompt. Always on, info level, each line kind bounded; they
// change nothing. Every guest word is read through the cached range test: an unreadable
// word is 0 in a line and never a trigger. The triggers are tested without allocating,
// before the guarded work, so a call that matches nothing costs a few cached reads.

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "toolkit/hook_toolkit.h"
#include "qz7_main_translated.h"
#include "stability_guard/stability_guard.h"

namespace {

constexpr uint32_t kStringBytes = 95;
constexpr std::string_view kPleaseWait = "ID_UI_PLEASE_WAIT";
constexpr uint32_t kHudWaitEventType = 0x005973B9;
constexpr uint32_t kLabelledWaitEvent = 0x5E75ED67;
constexpr uint32_t kHudSelectionCaller = 0x83497F10;
constexpr uint32_t kPleaseWaitLookupCaller = 0x83239420;

std::optional<uint32_t> Word(uint8_t* base, uint64_t address) {
  if (address > 0xFFFFFFFCull) return std::nullopt;
  return ReadGuestWord(base, static_cast<uint32_t>(address));
}
uint32_t WordOrZero(uint8_t* base, uint64_t address) { return Word(base, address).value_or(0); }

// A protected string read into a buffer of the hook's own.
struct GuestText {
  char bytes[kStringBytes];
  std::optional<uint32_t> length;

  GuestText(uint8_t* base, uint32_t address, bool keep_cut = false)
      : length(ReadProtectedChars(base, address, kStringBytes, keep_cut, bytes)) {}
  bool readable() const { return length.has_value(); }
  std::string_view view() const { return length ? std::string_view(bytes, *length) : std::string_view(); }
};

uint32_t FirstFour(const char* bytes) {
  uint32_t four = 0;
  std::memcpy(&four, bytes, 4);
  return four;
}

// Whether one of the words (each of four letters or more) occurs in the text: the first
// four letters are compared as one number at each place; the C library's searches cost
// more than these few bytes.
bool Holds(std::string_view text, std::initializer_list<std::string_view> words) {
  for (const std::string_view word : words) {
    const uint32_t first_four = FirstFour(word.data());
    for (size_t at = 0; at + word.size() <= text.size(); ++at) {
      if (FirstFour(text.data() + at) == first_four && text.substr(at + 4, word.size() - 4) == word.substr(4)) {
        return true;
      }
    }
  }
  return false;
}

uint32_t Caller(const PPCContext& ctx) { return static_cast<uint32_t>(ctx.lr); }

bool IsWaitEventId(uint32_t id) {
  return id == 0x25514861 || id == kLabelledWaitEvent || id == 0x385F2387 || id == 0xB88B0D98 || id == 0xCE6D9E2A;
}

// The words at `address` + `first` and + `second` (the later one), with one range test
// when both lie in one readable region, as an object's fields do.
std::pair<std::optional<uint32_t>, std::optional<uint32_t>> TwoWords(uint8_t* base, uint32_t address, uint32_t first,
                                                                     uint32_t second) {
  const uint64_t begin = uint64_t{address} + first;
  const uint64_t end = uint64_t{address} + second + 4;
  if (end <= 0x100000000ull) {
    const GuestObjectView fields(base, static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin));
    if (fields) return {fields.Word(0), fields.Word(second - first)};
  }
  return {Word(base, begin), Word(base, uint64_t{address} + second)};
}

// The label holder (an owner's word at +16) when the label at holder + 12 is the
// please-wait prompt.
std::optional<uint32_t> PleaseWaitHolder(uint8_t* base, uint32_t holder) {
  if (holder == 0) return std::nullopt;
  const std::optional<uint32_t> label_address = Word(base, uint64_t{holder} + 12);
  if (!label_address) return std::nullopt;
  const GuestText label(base, *label_address);
  if (!label.readable() || label.view() != kPleaseWait) return std::nullopt;
  return holder;
}

}  // namespace

QZ7_HOOK(83234888);
void sub_83234888(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(64);
  const GuestText label(base, ctx.r4.u32);
  if (label.readable() && Holds(label.view(), {"WAIT", "LOADING"}) && lines.Take()) {
    qz7::GuardHookWork(__func__, [&] {
      QZ7_LOG_INFO("QZ7_WAIT_MESSAGE label={} owner={:08X} count={} args={:08X} caller={:08X}", label.view(),
                   ctx.r3.u32, ctx.r5.u32, ctx.r6.u32, Caller(ctx));
    });
  }
  __imp__sub_83234888(ctx, base);
}

QZ7_HOOK(834A4560);
void sub_834A4560(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::string, 1024> keys;
  static qz7::LogBudget lines(1024);
  const uint32_t owner = ctx.r3.u32;
  const uint32_t event = ctx.r4.u32;
  const std::optional<uint32_t> id =
      Word(base, uint64_t{event} + 4) == kHudWaitEventType ? Word(base, uint64_t{event} + 8) : std::nullopt;
  bool logged = false;
  if (id && IsWaitEventId(*id)) {
    qz7::GuardHookWork(__func__, [&] {
      std::string label;
      if (*id == kLabelledWaitEvent) {
        label = GuestText(base, WordOrZero(base, uint64_t{event} + 48), true).view();
      }
      const std::string key =
          fmt::format("{:08X}:{:08X}:{}:{}", owner, *id, DumpGuestWords(base, event + 40, 9), label);
      if (!keys.InsertNew(key) || !lines.Take()) return;
      logged = true;
      QZ7_LOG_INFO(
          "QZ7_HUD_WAIT_EVENT owner={:08X} event={:08X} caller={:08X} label={} event_words:{} before:{} entries:{}",
          owner, event, Caller(ctx), label, DumpGuestWords(base, event, 19), DumpGuestWords(base, owner, 10),
          DumpGuestWords(base, WordOrZero(base, uint64_t{owner} + 4), 24));
    });
  }
  __imp__sub_834A4560(ctx, base);
  if (!logged) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_INFO("QZ7_HUD_WAIT_EVENT_AFTER owner={:08X} words:{}", owner, DumpGuestWords(base, owner, 10));
  });
}

QZ7_HOOK(83227438);
void sub_83227438(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(64);
  const uint32_t code = ctx.r3.u32;
  const uint32_t caller = Caller(ctx);
  __imp__sub_83227438(ctx, base);
  const GuestText label(base, ctx.r3.u32);
  if (!label.readable() || !Holds(label.view(), {"WAIT"}) || !lines.Take()) return;
  qz7::GuardHookWork(__func__,
                     [&] { QZ7_LOG_INFO("QZ7_WAIT_ID code={} label={} caller={:08X}", code, label.view(), caller); });
}

QZ7_HOOK(83497DF0);
void sub_83497DF0(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(256);
  const uint32_t owner = ctx.r3.u32;
  const uint32_t event_id = ctx.r4.u32;
  const uint32_t refresh = ctx.r5.u32;
  const uint32_t caller = Caller(ctx);
  const std::optional<uint32_t> before = Word(base, uint64_t{owner} + 120);
  __imp__sub_83497DF0(ctx, base);
  if (!before) return;
  const std::optional<uint32_t> after = Word(base, uint64_t{owner} + 120);
  if (!after || *after == *before || !lines.Take()) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_INFO(
        "QZ7_HUD_SELECTION owner={:08X} caller={:08X} event_id={:08X} refresh={} before={:08X} after={:08X} "
        "revision={} ui:{}",
        owner, caller, event_id, refresh, *before, *after, WordOrZero(base, uint64_t{owner} + 132),
        DumpGuestWords(base, owner + 48, 10));
  });
}

QZ7_HOOK(830A54C0);
void sub_830A54C0(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::string, 256> keys;
  static qz7::LogBudget lines(256);
  const uint32_t args = ctx.r5.u32;
  const GuestText text(base, args);
  const bool waiting = text.readable() && Holds(text.view(), {"warten", "WARTEN", "wait", "WAIT"});
  if (waiting || Caller(ctx) == kHudSelectionCaller) {
    qz7::GuardHookWork(__func__, [&] {
      const std::string key = fmt::format("{:08X}:{:08X}:{:08X}:{}", ctx.r3.u32, ctx.r4.u32, Caller(ctx), text.view());
      if (!keys.InsertNew(key) || !lines.Take()) return;
      QZ7_LOG_INFO("QZ7_HUD_TEXT_DISPATCH target={:08X} message={:08X} args={:08X} caller={:08X} text={} words:{}",
                   ctx.r3.u32, ctx.r4.u32, args, Caller(ctx), text.readable() ? text.view() : "unreadable",
                   DumpGuestWords(base, args, 12));
    });
  }
  __imp__sub_830A54C0(ctx, base);
}

QZ7_HOOK(8349E4C0);
void sub_8349E4C0(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::pair<uint32_t, uint32_t>, 256> pairs;
  const uint32_t owner = ctx.r3.u32;
  const uint32_t output = ctx.r4.u32;
  const auto [selected, revision] = TwoWords(base, owner, 120, 132);
  __imp__sub_8349E4C0(ctx, base);
  if (!revision) return;
  qz7::GuardHookWork(__func__, [&] {
    if (!pairs.InsertNew({owner, *revision})) return;
    QZ7_LOG_INFO("QZ7_HUD_PROPERTY owner={:08X} selected={:08X} revision={} output:{}", owner, selected.value_or(0),
                 *revision, DumpGuestWords(base, output, 8));
  });
}

namespace {

// The registers of a wait localisation call at entry.
struct LocalisationEntry {
  uint32_t r1;
  uint32_t output;       // r3
  uint32_t text_object;  // r29
  uint32_t caller;
};

void LogPleaseWaitSource(uint8_t* base, const LocalisationEntry& entry) {
  const std::optional<uint32_t> saved_lr = Word(base, uint64_t{entry.r1} + 2168);
  const uint32_t translator = entry.output - 20;
  const uint32_t text_object = entry.text_object;
  QZ7_LOG_INFO(
      "QZ7_PLEASE_WAIT_SOURCE caller={:08X} saved_lr_readable={} translator={:08X} text_object={:08X} "
      "translator_words:{} text_words:{}",
      saved_lr.value_or(0), saved_lr.has_value(), translator, text_object, DumpGuestWords(base, translator, 8),
      DumpGuestWords(base, text_object, 8));
}

}  // namespace

QZ7_HOOK(83227B30);
void sub_83227B30(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::string, 256> keys;
  const GuestText key(base, ctx.r4.u32);
  const bool waiting = key.readable() && Holds(key.view(), {"WAIT", "LOADING"});
  const LocalisationEntry entry{ctx.r1.u32, ctx.r3.u32, ctx.r29.u32, Caller(ctx)};
  __imp__sub_83227B30(ctx, base);
  if (!waiting) return;
  qz7::GuardHookWork(__func__, [&] {
    const uint32_t output = entry.output;
    const GuestText text(base, output);
    if (!keys.InsertNew(fmt::format("{:08X}:{}:{}", entry.caller, key.view(), text.view()))) return;
    QZ7_LOG_INFO("QZ7_WAIT_LOCALIZATION key={} caller={:08X} output={:08X} result={} text={} words:{}", key.view(),
                 entry.caller, output, ctx.r3.u32, text.readable() ? text.view() : "unreadable",
                 DumpGuestWords(base, output, 8));
    if (key.view() == kPleaseWait && entry.caller == kPleaseWaitLookupCaller) LogPleaseWaitSource(base, entry);
  });
}

namespace {

void LogGateRecipient(uint8_t* base, uint32_t owner, uint32_t event) {
  const uint32_t reference = WordOrZero(base, uint64_t{event} + 16);
  const uint32_t below_reference = reference != 0 ? WordOrZero(base, uint64_t{reference} - 8) : 0;
  const uint32_t player = below_reference > 7 ? below_reference : 0;
  const uint32_t vtable = player != 0 ? WordOrZero(base, player) : 0;
  const uint32_t getter = vtable != 0 ? WordOrZero(base, uint64_t{vtable} + 32) : 0;
  QZ7_LOG_INFO(
      "QZ7_GATE_WAIT_RECIPIENT owner={:08X} reference={:08X} player={:08X} vtable={:08X} getter={:08X} "
      "player_words:{}",
      owner, reference, player, vtable, getter, DumpGuestWords(base, player, 16));
}

}  // namespace

QZ7_HOOK(832D87F8);
void sub_832D87F8(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget calls(1024);
  const uint32_t owner = ctx.r3.u32;
  const std::optional<uint32_t> holder = PleaseWaitHolder(base, WordOrZero(base, uint64_t{owner} + 16));
  const bool logged = holder && calls.Take();
  if (logged) {
    qz7::GuardHookWork(__func__, [&] {
      const uint32_t event = ctx.r4.u32;
      LogGateRecipient(base, owner, event);
      QZ7_LOG_INFO("QZ7_GATE_WAIT_EVENT owner={:08X} caller={:08X} event:{} state:{} data:{}", owner, Caller(ctx),
                   DumpGuestWords(base, event, 6), DumpGuestWords(base, owner + 16, 4),
                   DumpGuestWords(base, *holder + 12, 5));
    });
  }
  __imp__sub_832D87F8(ctx, base);
  if (!logged) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_INFO("QZ7_GATE_WAIT_EVENT_AFTER owner={:08X} state:{}", owner, DumpGuestWords(base, owner + 16, 4));
  });
}

QZ7_HOOK(832D8550);
void sub_832D8550(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::pair<uint32_t, int32_t>, 512> pairs;
  const uint32_t owner = ctx.r3.u32;
  // The timer first: it rejects most ticks with the word read beside the holder's.
  const auto [holder_word, timer_bits] = TwoWords(base, owner, 16, 20);
  const float timer = timer_bits ? std::bit_cast<float>(*timer_bits) : -1.0f;
  const std::optional<uint32_t> holder =
      timer >= 0.0f && timer < 60.0f ? PleaseWaitHolder(base, holder_word.value_or(0)) : std::nullopt;
  bool logged = false;
  if (holder) {
    qz7::GuardHookWork(__func__, [&] {
      if (!pairs.InsertNew({owner, static_cast<int32_t>(timer)})) return;
      logged = true;
      QZ7_LOG_INFO("QZ7_GATE_WAIT_TICK owner={:08X} update:{} before:{} data:{}", owner,
                   DumpGuestWords(base, ctx.r4.u32, 2), DumpGuestWords(base, owner + 16, 4),
                   DumpGuestWords(base, *holder + 12, 5));
    });
  }
  __imp__sub_832D8550(ctx, base);
  if (!logged) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_INFO("QZ7_GATE_WAIT_TICK_AFTER owner={:08X} state:{}", owner, DumpGuestWords(base, owner + 16, 4));
  });
}
