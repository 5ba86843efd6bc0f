// Wait, HUD and gate traces: what passes through the please-wait and loading messages, the
// HUD's wait events, text dispatch, selection and properties, and the gate that waits on
// the "ID_UI_PLEASE_WAIT" prompt. Always on, info level, each line kind bounded; they
// change nothing. Every guest word is read by the toolkit's non-faulting loads: an
// unreadable word is 0 in a line and never a trigger. The triggers are tested without
// allocating, before the guarded work, on texts as single loads find them; only a text
// that matches is read again through the protected read, which decides whether it is
// readable. So a call that matches nothing costs a few loads: each hook tests the
// cheapest thing that can turn a call away first (the text it turned away last, the
// label's first eight letters) and leaves the rest, with the game's call, to a function
// of its own, so that test needs no frame.

#include <algorithm>
#include <array>
#include <atomic>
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

// A protected string read into a buffer of the hook's own.
struct GuestText {
  char bytes[kStringBytes];
  std::optional<uint32_t> length;

  GuestText(uint8_t* base, uint32_t address, bool keep_cut = false)
      : length(ReadProtectedChars(base, address, kStringBytes, keep_cut, bytes)) {}
  bool readable() const { return length.has_value(); }
  std::string_view view() const { return length ? std::string_view(bytes, *length) : std::string_view(); }
};

// The guest range lies in the usable window, where a single host load reads it.
[[gnu::always_inline]] inline bool InUsableWindow(uint64_t address, uint64_t length) {
  return address >= qz7::kUsableGuestBegin && address + length <= qz7::kUsableGuestEnd;
}

// The eight guest bytes of an 8-aligned address in memory order (byte i in bits 8i to
// 8i + 7), read by one non-faulting load in the usable range (two words elsewhere); false
// when they cannot be read now.
[[gnu::always_inline]] inline bool LoadEight(uint8_t* base, uint64_t address, uint64_t* bytes) {
  if (InUsableWindow(address, 8)) [[likely]] return LoadFaultTolerant(base + address, bytes);
  const std::optional<uint32_t> low = ReadGuestWord(base, address);
  const std::optional<uint32_t> high = ReadGuestWord(base, address + 4);
  if (!low || !high) return false;
  *bytes = __builtin_bswap32(*low) | uint64_t{__builtin_bswap32(*high)} << 32;
  return true;
}

constexpr uint64_t kEachByte = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The high bit of each byte that is 0.
uint64_t ZeroBytes(uint64_t bytes) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  return ~(((bytes & kLow7) + kLow7) | bytes | kLow7);
}

// Texts turned away by MayHold, one per text hook and thread: the same bytes at the same
// address again (the hooks meet the same texts call after call) are turned away by
// comparing their 8-byte steps, without the letter tests.
constexpr uint32_t kTextSteps = (kStringBytes + 7 + 7) / 8;
struct TurnedAway {
  uint32_t address = 0;  // 0: none kept
  uint32_t steps = 0;
  uint64_t bytes[kTextSteps] = {};  // each step's text bytes, its 0 included
  uint64_t kept[kTextSteps] = {};   // which bytes of the step are the text's
};
enum TextHook { kWaitMessageText, kWaitIdText, kHudDispatchText, kLocalisationKey, kTextHooks };
qz7::ThreadSlot<std::array<TurnedAway, kTextHooks>> turned_away;

// The kept text's bytes are still at its address, as single loads in the usable window
// find them; false (look again) for a text elsewhere.
[[gnu::always_inline]] inline bool StillTurnedAway(uint8_t* base, const TurnedAway& kept) {
  const uint32_t first = kept.address & ~7u;
  if (!InUsableWindow(first, 8 * uint64_t{kept.steps})) return false;
  const uint8_t* host = base + first;
  for (uint32_t step = 0; step < kept.steps; ++step) {
    uint64_t bytes = 0;
    if (!LoadFaultTolerant(host + 8 * step, &bytes) || (bytes & kept.kept[step]) != kept.bytes[step]) return false;
  }
  return true;
}

// Whether the text at the address may hold one of the words (at most four): it ends
// within kStringBytes bytes, all readable now, and holds the first two letters of one of
// the words side by side. Aligned 8-byte steps with a few bit operations each, without a
// copy or a region test; a text turned away is kept in `kept`.
[[gnu::noinline]] bool LooksForPairs(uint8_t* base, uint32_t address, std::initializer_list<std::string_view> words,
                                     TurnedAway& kept) {
  kept.address = 0;
  const uint64_t end = std::min<uint64_t>(uint64_t{address} + kStringBytes, 0x100000000ull);
  uint64_t carried[4] = {};  // per word: its first letter ended the step before
  uint32_t step = 0;
  for (uint64_t at = address & ~7u; at < end; at += 8, ++step) {
    uint64_t bytes = 0;
    if (!LoadEight(base, at, &bytes)) return false;
    uint64_t in_text = kHighBits;
    if (at < address) in_text &= ~0ull << 8 * (address - at);
    if (at + 8 > end) in_text &= ~0ull >> 8 * (at + 8 - end);
    const uint64_t zeros = ZeroBytes(bytes) & in_text;
    const uint64_t first_zero = zeros & -zeros;
    if (zeros != 0) in_text &= first_zero - 1;  // the bytes before the first 0
    uint64_t* carry = carried;
    for (const std::string_view word : words) {
      const uint64_t first = ZeroBytes(bytes ^ kEachByte * static_cast<uint8_t>(word[0])) & in_text;
      const uint64_t second = ZeroBytes(bytes ^ kEachByte * static_cast<uint8_t>(word[1])) & in_text;
      if (((first << 8 | *carry) & second) != 0) return true;
      *carry++ = first >> 56;
    }
    const uint64_t text_bytes = ((in_text | first_zero) >> 7) * 0xFF;
    kept.kept[step] = text_bytes;
    kept.bytes[step] = bytes & text_bytes;
    if (zeros != 0) {
      kept.address = address;
      kept.steps = step + 1;
      return false;
    }
  }
  return false;  // no 0 within the limit
}

// Whether the text at the address is turned away without a look at its letters: it lies
// below the guest floor, or it is the text this hook turned away last on this thread.
[[gnu::always_inline]] inline bool TurnedAwayAgain(uint8_t* base, uint32_t address, TextHook hook) {
  if (address < qz7::kGuestFloor) return true;
  const std::array<TurnedAway, kTextHooks>* kept = turned_away.Find();
  return kept != nullptr && (*kept)[hook].address == address && StillTurnedAway(base, (*kept)[hook]);
}

// LooksForPairs for a text that TurnedAwayAgain did not turn away.
bool MayHold(uint8_t* base, uint32_t address, std::initializer_list<std::string_view> words, TextHook hook) {
  return LooksForPairs(base, address, words, turned_away.Get()[hook]);
}

// Whether the text at the address may be `expected` (eight letters or more): its first
// eight bytes, all readable now, are expected's.
bool MayBe(uint8_t* base, uint32_t address, std::string_view expected) {
  if (address < qz7::kGuestFloor || address > 0xFFFFFFF7u) return false;
  const uint64_t aligned = address & ~7u;
  const uint32_t shift = 8 * (address & 7u);
  uint64_t low = 0;
  uint64_t high = 0;
  if (!LoadEight(base, aligned, &low) || (shift != 0 && !LoadEight(base, aligned + 8, &high))) return false;
  const uint64_t first_eight = shift == 0 ? low : low >> shift | high << (64 - shift);
  uint64_t wanted = 0;
  std::memcpy(&wanted, expected.data(), 8);
  return first_eight == wanted;
}

// The protected read of the text at the address when `matches` holds for it, after
// `may_match` on the text as single loads find it turned away most texts that cannot.
template <typename MayMatch, typename Matches>
[[gnu::always_inline]] inline std::optional<GuestText> TextMatching(uint8_t* base, uint32_t address,
                                                                    MayMatch&& may_match, Matches&& matches) {
  if (!may_match()) return std::nullopt;
  std::optional<GuestText> text(std::in_place, base, address);
  if (!text->readable() || !matches(text->view())) return std::nullopt;
  return text;
}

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

// The protected read of a text that holds one of the words (at most four), for a text
// that TurnedAwayAgain did not turn away.
[[gnu::always_inline]] inline std::optional<GuestText> TextHolding(uint8_t* base, uint32_t address,
                                                                   std::initializer_list<std::string_view> words,
                                                                   TextHook hook) {
  return TextMatching(
      base, address, [&] { return MayHold(base, address, words, hook); },
      [&](std::string_view text) { return Holds(text, words); });
}

uint32_t Caller(const PPCContext& ctx) { return static_cast<uint32_t>(ctx.lr); }

bool IsWaitEventId(uint32_t id) {
  return id == 0x25514861 || id == kLabelledWaitEvent || id == 0x385F2387 || id == 0xB88B0D98 || id == 0xCE6D9E2A;
}

// The label holder (an owner's word at +16) when the label at holder + 12 is the
// please-wait prompt.
std::optional<uint32_t> PleaseWaitHolder(uint8_t* base, uint32_t holder) {
  if (holder == 0) return std::nullopt;
  const std::optional<uint32_t> label_address = ReadGuestWord(base, uint64_t{holder} + 12);
  if (!label_address) return std::nullopt;
  if (!TextMatching(
          base, *label_address, [&] { return MayBe(base, *label_address, kPleaseWait); },
          [](std::string_view label) { return label == kPleaseWait; })) {
    return std::nullopt;
  }
  return holder;
}

// The big-endian word at a guest address in the usable window; false when it cannot be
// read now.
[[gnu::always_inline]] inline bool UsableWord(uint8_t* base, uint64_t address, uint32_t* word) {
  if (!LoadFaultTolerant(base + address, word)) return false;
  *word = __builtin_bswap32(*word);
  return true;
}

// Whether the owner's label may be the please-wait prompt, by single loads: false when
// the label holder (the word at owner + 16) is 0 or the label at holder + 12 does not begin
// with the prompt's first eight letters; true when it does, and for words and labels
// outside the usable window, which PleaseWaitHolder then tests.
[[gnu::always_inline]] inline bool MayBePleaseWaitOwner(uint8_t* base, uint32_t owner) {
  uint32_t holder = 0;
  uint32_t label = 0;
  uint64_t first_eight = 0;
  if (!InUsableWindow(uint64_t{owner} + 16, 4)) return true;
  if (!UsableWord(base, uint64_t{owner} + 16, &holder) || holder == 0) return false;
  if (!InUsableWindow(uint64_t{holder} + 12, 4)) return true;
  if (!UsableWord(base, uint64_t{holder} + 12, &label)) return false;
  if (!InUsableWindow(label, 8)) return true;
  uint64_t wanted = 0;
  std::memcpy(&wanted, kPleaseWait.data(), sizeof(wanted));
  return LoadFaultTolerant(base + label, &first_eight) && first_eight == wanted;
}

}  // namespace

namespace {

[[gnu::noinline]] void TraceWaitMessage(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(64);
  const std::optional<GuestText> label = TextHolding(base, ctx.r4.u32, {"WAIT", "LOADING"}, kWaitMessageText);
  if (label && lines.Take()) {
    qz7::GuardHookWork("sub_83234888", [&] {
      QZ7_LOG_INFO("QZ7_WAIT_MESSAGE label={} owner={:08X} count={} args={:08X} caller={:08X}", label->view(),
                   ctx.r3.u32, ctx.r5.u32, ctx.r6.u32, Caller(ctx));
    });
  }
  __imp__sub_83234888(ctx, base);
}

}  // namespace

// Shows a wait message (r4 the text).
QZ7_HOOK(83234888);
void sub_83234888(PPCContext& ctx, uint8_t* base) {
  if (TurnedAwayAgain(base, ctx.r4.u32, kWaitMessageText)) return __imp__sub_83234888(ctx, base);
  TraceWaitMessage(ctx, base);
}

// The HUD's event handler (r4 the event).
QZ7_HOOK(834A4560);
void sub_834A4560(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::string, 1024> keys;
  static qz7::LogBudget lines(1024);
  const uint32_t owner = ctx.r3.u32;
  const uint32_t event = ctx.r4.u32;
  const std::optional<uint32_t> id = ReadGuestWord(base, uint64_t{event} + 4) == kHudWaitEventType
                                         ? ReadGuestWord(base, uint64_t{event} + 8)
                                         : std::nullopt;
  bool logged = false;
  if (id && IsWaitEventId(*id)) {
    qz7::GuardHookWork(__func__, [&] {
      std::string label;
      if (*id == kLabelledWaitEvent) {
        label = GuestText(base, ReadGuestWordOrZero(base, uint64_t{event} + 48), true).view();
      }
      const std::string key =
          fmt::format("{:08X}:{:08X}:{}:{}", owner, *id, DumpGuestWords(base, event + 40, 9), label);
      if (!keys.InsertNew(key) || !lines.Take()) return;
      logged = true;
      QZ7_LOG_INFO(
          "QZ7_HUD_WAIT_EVENT owner={:08X} event={:08X} caller={:08X} label={} event_words:{} before:{} entries:{}",
          owner, event, Caller(ctx), label, DumpGuestWords(base, event, 19), DumpGuestWords(base, owner, 10),
          DumpGuestWords(base, ReadGuestWordOrZero(base, uint64_t{owner} + 4), 24));
    });
  }
  __imp__sub_834A4560(ctx, base);
  if (!logged) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_INFO("QZ7_HUD_WAIT_EVENT_AFTER owner={:08X} words:{}", owner, DumpGuestWords(base, owner, 10));
  });
}

namespace {

// `entry` holds LR and r3 at the hook's entry (LR << 32 | r3).
[[gnu::noinline]] void TraceWaitId(const PPCContext& ctx, uint8_t* base, uint64_t entry) {
  static qz7::LogBudget lines(64);
  const std::optional<GuestText> label = TextHolding(base, ctx.r3.u32, {"WAIT"}, kWaitIdText);
  if (!label || !lines.Take()) return;
  const auto code = static_cast<uint32_t>(entry);
  const auto caller = static_cast<uint32_t>(entry >> 32);
  qz7::GuardHookWork("sub_83227438",
                     [&] { QZ7_LOG_INFO("QZ7_WAIT_ID code={} label={} caller={:08X}", code, label->view(), caller); });
}

}  // namespace

// The text of a wait id (r3 the id; r3 on return the text).
QZ7_HOOK(83227438);
void sub_83227438(PPCContext& ctx, uint8_t* base) {
  const uint64_t entry = uint64_t{Caller(ctx)} << 32 | ctx.r3.u32;
  __imp__sub_83227438(ctx, base);
  if (TurnedAwayAgain(base, ctx.r3.u32, kWaitIdText)) return;
  TraceWaitId(ctx, base, entry);
}

// The HUD selection (r3 the owner, r4 the event).
QZ7_HOOK(83497DF0);
void sub_83497DF0(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget lines(256);
  const uint32_t owner = ctx.r3.u32;
  const uint32_t event_id = ctx.r4.u32;
  const uint32_t refresh = ctx.r5.u32;
  const uint32_t caller = Caller(ctx);
  const std::optional<uint32_t> before = ReadGuestWord(base, uint64_t{owner} + 120);
  __imp__sub_83497DF0(ctx, base);
  if (!before) return;
  const std::optional<uint32_t> after = ReadGuestWord(base, uint64_t{owner} + 120);
  if (!after || *after == *before || !lines.Take()) return;
  qz7::GuardHookWork(__func__, [&] {
    QZ7_LOG_INFO(
        "QZ7_HUD_SELECTION owner={:08X} caller={:08X} event_id={:08X} refresh={} before={:08X} after={:08X} "
        "revision={} ui:{}",
        owner, caller, event_id, refresh, *before, *after, ReadGuestWordOrZero(base, uint64_t{owner} + 132),
        DumpGuestWords(base, owner + 48, 10));
  });
}

namespace {

[[gnu::noinline]] void TraceHudTextDispatch(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::string, 256> keys;
  static qz7::LogBudget lines(256);
  const uint32_t args = ctx.r5.u32;
  const std::optional<GuestText> waiting =
      TurnedAwayAgain(base, args, kHudDispatchText)
          ? std::nullopt
          : TextHolding(base, args, {"warten", "WARTEN", "wait", "WAIT"}, kHudDispatchText);
  if (waiting || Caller(ctx) == kHudSelectionCaller) {
    qz7::GuardHookWork("sub_830A54C0", [&] {
      const GuestText text = waiting ? *waiting : GuestText(base, args);
      const std::string key = fmt::format("{:08X}:{:08X}:{:08X}:{}", ctx.r3.u32, ctx.r4.u32, Caller(ctx), text.view());
      if (!keys.InsertNew(key) || !lines.Take()) return;
      QZ7_LOG_INFO("QZ7_HUD_TEXT_DISPATCH target={:08X} message={:08X} args={:08X} caller={:08X} text={} words:{}",
                   ctx.r3.u32, ctx.r4.u32, args, Caller(ctx), text.readable() ? text.view() : "unreadable",
                   DumpGuestWords(base, args, 12));
    });
  }
  __imp__sub_830A54C0(ctx, base);
}

}  // namespace

// The HUD text dispatch (r3 the target, r5 the text).
QZ7_HOOK(830A54C0);
void sub_830A54C0(PPCContext& ctx, uint8_t* base) {
  if (Caller(ctx) != kHudSelectionCaller && TurnedAwayAgain(base, ctx.r5.u32, kHudDispatchText)) {
    return __imp__sub_830A54C0(ctx, base);
  }
  TraceHudTextDispatch(ctx, base);
}

// The HUD property update (r3 the owner).
QZ7_HOOK(8349E4C0);
void sub_8349E4C0(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::pair<uint32_t, uint32_t>, 256> pairs;
  // The pair handled last: a property read again for the same revision passes without
  // the set's lock.
  static std::atomic<uint64_t> last_pair{0};
  const uint32_t owner = ctx.r3.u32;
  const uint32_t output = ctx.r4.u32;
  const std::optional<uint32_t> selected = ReadGuestWord(base, uint64_t{owner} + 120);
  const std::optional<uint32_t> revision = ReadGuestWord(base, uint64_t{owner} + 132);
  __imp__sub_8349E4C0(ctx, base);
  if (!revision) return;
  const uint64_t pair = uint64_t{owner} << 32 | *revision;
  if (last_pair.load(std::memory_order_relaxed) == pair) return;
  qz7::GuardHookWork(__func__, [&] {
    const bool fresh = pairs.InsertNew({owner, *revision});
    last_pair.store(pair, std::memory_order_relaxed);
    if (!fresh) return;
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
  const std::optional<uint32_t> saved_lr = ReadGuestWord(base, uint64_t{entry.r1} + 2168);
  const uint32_t translator = entry.output - 20;
  const uint32_t text_object = entry.text_object;
  QZ7_LOG_INFO(
      "QZ7_PLEASE_WAIT_SOURCE caller={:08X} saved_lr_readable={} translator={:08X} text_object={:08X} "
      "translator_words:{} text_words:{}",
      saved_lr.value_or(0), saved_lr.has_value(), translator, text_object, DumpGuestWords(base, translator, 8),
      DumpGuestWords(base, text_object, 8));
}

[[gnu::noinline]] void TraceWaitLocalisation(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::string, 256> keys;
  const std::optional<GuestText> key = TextHolding(base, ctx.r4.u32, {"WAIT", "LOADING"}, kLocalisationKey);
  const LocalisationEntry entry{ctx.r1.u32, ctx.r3.u32, ctx.r29.u32, Caller(ctx)};
  __imp__sub_83227B30(ctx, base);
  if (!key) return;
  qz7::GuardHookWork("sub_83227B30", [&] {
    const uint32_t output = entry.output;
    const GuestText text(base, output);
    if (!keys.InsertNew(fmt::format("{:08X}:{}:{}", entry.caller, key->view(), text.view()))) return;
    QZ7_LOG_INFO("QZ7_WAIT_LOCALIZATION key={} caller={:08X} output={:08X} result={} text={} words:{}", key->view(),
                 entry.caller, output, ctx.r3.u32, text.readable() ? text.view() : "unreadable",
                 DumpGuestWords(base, output, 8));
    if (key->view() == kPleaseWait && entry.caller == kPleaseWaitLookupCaller) LogPleaseWaitSource(base, entry);
  });
}

}  // namespace

// The localisation of a key (r4 the key).
QZ7_HOOK(83227B30);
void sub_83227B30(PPCContext& ctx, uint8_t* base) {
  if (TurnedAwayAgain(base, ctx.r4.u32, kLocalisationKey)) return __imp__sub_83227B30(ctx, base);
  TraceWaitLocalisation(ctx, base);
}

namespace {

void LogGateRecipient(uint8_t* base, uint32_t owner, uint32_t event) {
  const uint32_t reference = ReadGuestWordOrZero(base, uint64_t{event} + 16);
  const uint32_t below_reference = reference != 0 ? ReadGuestWordOrZero(base, uint64_t{reference} - 8) : 0;
  const uint32_t player = below_reference > 7 ? below_reference : 0;
  const uint32_t vtable = player != 0 ? ReadGuestWordOrZero(base, player) : 0;
  const uint32_t getter = vtable != 0 ? ReadGuestWordOrZero(base, uint64_t{vtable} + 32) : 0;
  QZ7_LOG_INFO(
      "QZ7_GATE_WAIT_RECIPIENT owner={:08X} reference={:08X} player={:08X} vtable={:08X} getter={:08X} "
      "player_words:{}",
      owner, reference, player, vtable, getter, DumpGuestWords(base, player, 16));
}

[[gnu::noinline]] void TraceGateWaitEvent(PPCContext& ctx, uint8_t* base) {
  static qz7::LogBudget calls(1024);
  const uint32_t owner = ctx.r3.u32;
  const std::optional<uint32_t> holder = PleaseWaitHolder(base, ReadGuestWordOrZero(base, uint64_t{owner} + 16));
  const bool logged = holder && calls.Take();
  if (logged) {
    qz7::GuardHookWork("sub_832D87F8", [&] {
      const uint32_t event = ctx.r4.u32;
      LogGateRecipient(base, owner, event);
      QZ7_LOG_INFO("QZ7_GATE_WAIT_EVENT owner={:08X} caller={:08X} event:{} state:{} data:{}", owner, Caller(ctx),
                   DumpGuestWords(base, event, 6), DumpGuestWords(base, owner + 16, 4),
                   DumpGuestWords(base, *holder + 12, 5));
    });
  }
  __imp__sub_832D87F8(ctx, base);
  if (!logged) return;
  qz7::GuardHookWork("sub_832D87F8", [&] {
    QZ7_LOG_INFO("QZ7_GATE_WAIT_EVENT_AFTER owner={:08X} state:{}", owner, DumpGuestWords(base, owner + 16, 4));
  });
}

// The gate's timer (the float at owner + 20) may trace: it is at least 0 and below 60.
[[gnu::always_inline]] inline bool TimerMayTrace(uint32_t timer_bits) {
  const float timer = std::bit_cast<float>(timer_bits);
  return timer >= 0.0f && timer < 60.0f;
}

[[gnu::noinline]] void TraceGateWaitTick(PPCContext& ctx, uint8_t* base) {
  static qz7::BoundedKeySet<std::pair<uint32_t, int32_t>, 512> pairs;
  const uint32_t owner = ctx.r3.u32;
  const std::optional<uint32_t> timer_bits = ReadGuestWord(base, uint64_t{owner} + 20);
  const float timer = timer_bits ? std::bit_cast<float>(*timer_bits) : -1.0f;
  const std::optional<uint32_t> holder = timer_bits && TimerMayTrace(*timer_bits)
                                             ? PleaseWaitHolder(base, ReadGuestWordOrZero(base, uint64_t{owner} + 16))
                                             : std::nullopt;
  bool logged = false;
  if (holder) {
    qz7::GuardHookWork("sub_832D8550", [&] {
      if (!pairs.InsertNew({owner, static_cast<int32_t>(timer)})) return;
      logged = true;
      QZ7_LOG_INFO("QZ7_GATE_WAIT_TICK owner={:08X} update:{} before:{} data:{}", owner,
                   DumpGuestWords(base, ctx.r4.u32, 2), DumpGuestWords(base, owner + 16, 4),
                   DumpGuestWords(base, *holder + 12, 5));
    });
  }
  __imp__sub_832D8550(ctx, base);
  if (!logged) return;
  qz7::GuardHookWork("sub_832D8550", [&] {
    QZ7_LOG_INFO("QZ7_GATE_WAIT_TICK_AFTER owner={:08X} state:{}", owner, DumpGuestWords(base, owner + 16, 4));
  });
}

}  // namespace

// The gate's wait event.
QZ7_HOOK(832D87F8);
void sub_832D87F8(PPCContext& ctx, uint8_t* base) {
  if (!MayBePleaseWaitOwner(base, ctx.r3.u32)) return __imp__sub_832D87F8(ctx, base);
  TraceGateWaitEvent(ctx, base);
}

// The gate's wait tick (r3 + 20 the time waited).
QZ7_HOOK(832D8550);
void sub_832D8550(PPCContext& ctx, uint8_t* base) {
  // The timer first: it rejects most ticks with the word read beside the holder's.
  const uint32_t owner = ctx.r3.u32;
  uint32_t timer_bits = 0;
  if (InUsableWindow(uint64_t{owner} + 16, 8) &&
      (!UsableWord(base, uint64_t{owner} + 20, &timer_bits) || !TimerMayTrace(timer_bits) ||
       !MayBePleaseWaitOwner(base, owner))) {
    return __imp__sub_832D8550(ctx, base);
  }
  TraceGateWaitTick(ctx, base);
}
