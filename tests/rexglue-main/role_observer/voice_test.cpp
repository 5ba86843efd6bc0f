/*
 * Calls the voice hooks through their sub_ entry points while doubles stand in for the game's
 * functions behind them, then compares the registers, guest memory, cache entries and log lines
 * left behind. VoiceScene builds three soldiers in guest memory and programs the doubles; the
 * classes derived from it add what one group of hooks needs. A test usually programs a double to
 * record or change state in the middle of a call, runs the hook on a built PPCContext, and checks
 * both what the double saw and what remains afterwards. BravoMode and VoiceCache outlive a test,
 * so the scene's destructor puts them back. Tests that use up a line budget or fill a table need a
 * process of their own.
 */
#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/voice_objects.h"
#include "role_observer/role_observer.h"
#include "role_observer/voice.h"
#include "toolkit/hook_toolkit.h"

// The voice select and rebind, the voice-over property, speaker and package hooks, the
// play observation and the event dispatcher over a scene of one human and one AI
// partner. The main process runs with the role trace, the online voice rebind, the IsAI
// swap, the identity, one-liner and mission traces and the co-op route fix.

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kSelect = 0x83323F50;
constexpr uint32_t kRebind = 0x83321E20;
constexpr uint32_t kProperty = 0x83356FA0;
constexpr uint32_t kSetBoolean = 0x82E41600;
constexpr uint32_t kSpeaker = 0x83350AB0;
constexpr uint32_t kPackage = 0x83357CC8;
constexpr uint32_t kPlay = 0x82E247F8;
constexpr uint32_t kPlayWave = 0x832AC558;
constexpr uint32_t kDispatcher = 0x82E5D630;
// The scene programs and resets its doubles from this list, so an address that a test programs
// belongs here as well; otherwise its program would not be reset with the others.
constexpr uint32_t kTranslations[] = {kSelect,  kRebind,   kProperty,  kSetBoolean, kSpeaker,
                                      kPackage, kPlay,     kPlayWave,  kDispatcher};

// The rebind tests expect this word at +0x10 of a voice object while the player's 0x40 bit is
// clear, and kAlphaHash while it is set. Any other pairing counts as a failed validation.
constexpr uint32_t kClearHash = 0x0C9EE86D;
constexpr uint32_t kAlphaHash = 0x0C426471;
// The return address from which a rebind may reselect. A rebind that returns to 0x83357D4C, four
// bytes further on, leaves the voice alone.
constexpr uint32_t kPackageChoiceCall = 0x83357D48;

// While it lives, logging a line that holds `fragment` throws out of the log call, as a
// failed allocation in the formatting would.
class ThrowingLine {
 public:
  // The sink alone is not enough: spdlog catches what a sink throws and hands the text to the
  // logger's error handler. The handler therefore throws again, and that second exception is the
  // one that leaves the log call.
  explicit ThrowingLine(std::string fragment) : logger_(qz7::CoreLogger()), sink_(std::make_shared<Sink>(fragment)) {
    logger_->sinks().push_back(sink_);
    logger_->set_error_handler([](const std::string& what) { throw std::runtime_error(what); });
  }
  ~ThrowingLine() {
    std::vector<spdlog::sink_ptr>& sinks = logger_->sinks();
    // Removes this very sink by pointer, so sinks added by others, such as the log capture, stay
    // attached. The empty handler set afterwards gives the logger its default error handling back.
    sinks.erase(std::find(sinks.begin(), sinks.end(), sink_));
    logger_->set_error_handler(nullptr);
  }
  ThrowingLine(const ThrowingLine&) = delete;
  ThrowingLine& operator=(const ThrowingLine&) = delete;

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    explicit Sink(std::string fragment) : fragment_(std::move(fragment)) {}

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      // The payload is the bare message without the pattern's prefix, and it need not end in a
      // NUL, so the view is built from pointer and length.
      if (std::string_view(message.payload.data(), message.payload.size()).find(fragment_) != std::string_view::npos) {
        throw std::runtime_error("broken line");
      }
    }
    void flush_() override {}

   private:
    std::string fragment_;
  };

  spdlog::logger* logger_;
  std::shared_ptr<Sink> sink_;
};

class VoiceScene : public testing::Test {
 protected:
  // Soldier 0 is the human, soldier 1 the partner, and soldier 2 a third party that the hooks must
  // treat as neither. Every double gets an empty program first, so a hook can call through to the
  // game even where a test does not care about that call.
  VoiceScene() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000), lists_(guest_) {
    for (const uint32_t address : kTranslations) FindDouble(address)->Program();
    guest_.CommitStack();
    fixtures::PropertyHashWords(guest_);
    // The third entry shares just the first of the partner's two values. That is enough to keep it
    // out of the partner's role: its mission line is traced as role=other.
    lists_.Write({{0, 0}, {1, 1}, {1, 0}});
    human_voice_ = objects_.Allocate(16);
    partner_voice_ = objects_.Allocate(16);
    human_owner_ = fixtures::VoiceOwnerChain(objects_, Human(), "Alpha", human_voice_);
    partner_owner_ = fixtures::VoiceOwnerChain(objects_, Partner(), "Bravo", partner_voice_);
    fixtures::VoiceOwnerChain(objects_, lists_.Soldier(2), "Charlie");
    // Ties each soldier to its player inside guest memory, besides the entry both have in the
    // player lists.
    for (uint32_t i = 0; i < 3; ++i) guest_.WriteU32(lists_.Soldier(i) + 0xCC, lists_.Player(i));
  }
  // Several programs capture a test's locals or the fixture by reference, so they must be dropped
  // before those are gone. The mode and the cache are cleared too, or the next test in the process
  // would start with this one's entries.
  ~VoiceScene() override {
    for (const uint32_t address : kTranslations) FindDouble(address)->Reset();
    BravoMode.store(0);
    std::lock_guard lock(VoiceCache.mutex);
    VoiceCache.entries.clear();
  }

  uint32_t Human() const { return lists_.Soldier(0); }
  uint32_t Partner() const { return lists_.Soldier(1); }
  uint32_t HumanPlayer() const { return lists_.Player(0); }
  uint32_t PartnerPlayer() const { return lists_.Player(1); }

  // Builds the registers of one guest call. Indexing from r0 relies on the general registers lying
  // one after another in PPCContext. Registers not named are zero, r1 starts 0x1000 below the
  // stack top, and the default return address is not the package choice's, so a rebind made with
  // it does not reselect.
  static PPCContext Registers(std::initializer_list<std::pair<int, uint64_t>> values, uint32_t lr = 0x82F00000) {
    PPCContext ctx{};
    ctx.r1.u64 = GuestMemory::kStackTop - 0x1000;
    for (const auto& [reg, value] : values) (&ctx.r0)[reg].u64 = value;
    ctx.lr = lr;
    return ctx;
  }

  // Declared before objects_ and lists_, which are constructed from it; members are destroyed in
  // reverse order, so the guest memory also outlives both.
  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
  fixtures::PlayerLists lists_;
  uint32_t human_voice_ = 0;
  uint32_t partner_voice_ = 0;
  uint32_t human_owner_ = 0;
  uint32_t partner_owner_ = 0;
};

// --- Bounded readers -------------------------------------------------------------------

TEST(VoiceReaders, StringsAndWordsNeverLeaveReadableMemory) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x1000);
  guest.Commit(0x40010000, 0x2000);
  guest.Commit(0x40012000, 0x1000, PageAccess::kNoAccess);
  guest.Commit(0x40013000, 0x1000, PageAccess::kGuard);
  guest.Commit(0x40014000, 0x1000);
  guest.Commit(0xDFFFF000, 0x1000);
  // Leaves the page reserved but not committed, a third kind of unreadable page beside the
  // no-access and the guard page. A guard page also loses its guard on the first touch, so probing
  // it by a plain read would change it.
  ASSERT_TRUE(VirtualFree(guest.Host(0x40014000), 0x1000, MEM_DECOMMIT));
  guest.WriteString(0x40000000, "Alpha");
  // These three strings bracket the limits. The checked reader accepts 511 characters, which with
  // the NUL fill 512 bytes, and returns nothing for 512 or 600. The text reader cuts all three to
  // 64 characters instead.
  guest.WriteString(0x40010000, std::string(600, 'a'));
  guest.WriteString(0x40010400, std::string(511, 'b'));
  guest.WriteString(0x40010800, std::string(512, 'c'));
  // A control character makes the checked reader refuse the whole string, while the text reader
  // keeps what stands before it.
  guest.WriteString(0x40010C00, "tab\there");
  guest.WriteBytes(0x40011FF0, "sixteen bytes ok");  // up to the no-access page, no NUL
  guest.WriteString(0x40011FD0, "end");              // its chunk reaches the no-access page
  // From here 64 bytes remain up to 0xE0000000 and the checked reader still succeeds. At
  // 0x40011FD0 just 48 remain before the unreadable page, and it returns an empty string although
  // the NUL comes after three characters.
  guest.WriteString(0xDFFFFFC0, "high");
  guest.WriteString(0xDFFFFF00, "below");
  const struct {
    uint32_t address;
    std::string checked;  // ReadGuestStringChecked
    std::string text;     // ReadGuestText
  } cases[] = {
      {0x40000000, "Alpha", "Alpha"},
      {0x40010000, "", std::string(64, 'a')},
      {0x40010400, std::string(511, 'b'), std::string(64, 'b')},
      {0x40010800, "", std::string(64, 'c')},
      {0x40010C00, "", "tab"},
      {0x40011FF0, "", "sixteen bytes ok"},
      {0x40011FD0, "", "end"},
      {0x40012000, "", ""},
      {0x40013000, "", ""},
      {0x40014000, "", ""},
      {0xDFFFFFC0, "high", "high"},
      {0xDFFFFF00, "below", "below"},
      {0x3FFFFFC0, "", ""},
      {0xE0000000, "", ""},
      {0xFFFFFFFF, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadGuestStringChecked(guest.base(), c.address), c.checked) << std::hex << c.address;
    EXPECT_EQ(ReadGuestText(guest.base(), c.address), c.text) << std::hex << c.address;
  }
  guest.WriteU32(0xDFFFFFFC, 0x11223344);
  guest.WriteU32(0x40011FFC, 0x55667788);
  // A word counts only if all four of its bytes can be read. 0x40011FFC ends exactly at the page's
  // edge and is returned; 0x40011FFE would take two bytes from the no-access page and gives zero.
  // 0xDFFFFFFD runs past the upper end in the same way, and at 0xFFFFFFFF the address would wrap.
  const std::pair<uint32_t, uint32_t> words[] = {
      {0xDFFFFFFC, 0x11223344}, {0xDFFFFFFD, 0}, {0x40011FFC, 0x55667788}, {0x40011FFE, 0}, {0x40012000, 0},
      {0x40013000, 0},          {0x40014000, 0}, {0x3FFFFFFE, 0},         {0xFFFFFFFF, 0},
  };
  for (const auto& [address, word] : words) {
    EXPECT_EQ(ReadUsableGuestWordOrZero(guest.base(), address), word) << std::hex << address;
  }
}

// --- Voice select and rebind -------------------------------------------------------------

TEST_F(VoiceScene, InBravoModeTheSelectSeesTheAlphaBitOfThePartnerByte) {
  BravoMode.store(1);
  uint8_t seen = 0xFF;
  // Reads the flag byte while the game's select is running, the one moment at which the changed
  // bit may be visible.
  FindDouble(kSelect)->Program([&](PPCContext& ctx, uint8_t*) { seen = guest_.ReadU8(ctx.r4.u32 + 0x459); });
  // Only bit 0x40 may differ during the call: the partner's 0x81 becomes 0xC1 and the human's 0x40
  // becomes 0x00. The human's 0x3F has the bit clear already and passes unchanged. After the call
  // the byte must equal the flags it had before.
  const struct {
    uint32_t soldier;
    uint32_t player;
    uint8_t flags;
    uint8_t during;
  } cases[] = {
      {Partner(), PartnerPlayer(), 0x00, 0x40},
      {Partner(), PartnerPlayer(), 0x81, 0xC1},
      {Human(), HumanPlayer(), 0x40, 0x00},
      {Human(), HumanPlayer(), 0x3F, 0x3F},
  };
  for (const auto& c : cases) {
    guest_.WriteU8(c.player + 0x459, c.flags);
    PPCContext ctx = Registers({{3, c.soldier}, {4, c.player}});
    sub_83323F50(ctx, guest_.base());
    EXPECT_EQ(seen, c.during);
    EXPECT_EQ(guest_.ReadU8(c.player + 0x459), c.flags);
    // A finished select leaves no soldier or player marked as current, so a later call is not
    // taken for a part of it.
    EXPECT_EQ(VoiceSelectSoldier(), 0u);
    EXPECT_EQ(VoiceSelectPlayer(), 0u);
  }
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VOICE select soldier={:08X} r4={:08X} vt=82A3F850 player=true bot=1 "
                                        "pai=1 flags=00->40 voice_owner={:08X}",
                                        Partner(), PartnerPlayer(), partner_owner_)));
  // With the mode off the partner's byte reaches the select as it is, here 0x00 where the same
  // byte gave 0x40 above.
  BravoMode.store(0);
  guest_.WriteU8(PartnerPlayer() + 0x459, 0);
  PPCContext ctx = Registers({{3, Partner()}, {4, PartnerPlayer()}});
  sub_83323F50(ctx, guest_.base());
  EXPECT_EQ(seen, 0x00);
}

TEST_F(VoiceScene, TheSelectsFlagsComeBackWhenItsTraceEndsTheWork) {
  BravoMode.store(1);
  guest_.WriteU8(PartnerPlayer() + 0x459, 0x00);
  uint8_t seen = 0xFF;
  FindDouble(kSelect)->Program([&](PPCContext& ctx, uint8_t*) { seen = guest_.ReadU8(ctx.r4.u32 + 0x459); });
  {
    // The trace fails after the flag byte has been changed. The game's select must still run and
    // see 0x40, and the byte must still go back to 0x00; otherwise a failed log line would leave
    // the partner's flags altered for good.
    const ThrowingLine broken("QZ7_VOICE select");
    PPCContext ctx = Registers({{3, Partner()}, {4, PartnerPlayer()}});
    sub_83323F50(ctx, guest_.base());
  }
  EXPECT_TRUE(log_.Contains("own work ended by an exception"));
  EXPECT_EQ(seen, 0x40);
  EXPECT_EQ(guest_.ReadU8(PartnerPlayer() + 0x459), 0x00);
}

TEST_F(VoiceScene, OnlyAnAlphaOwnerIsRememberedAndAFullCacheStartsOver) {
  const uint32_t lower = objects_.Allocate(0x400);
  const uint32_t longer = objects_.Allocate(0x400);
  fixtures::VoiceOwnerChain(objects_, lower, "alpha");
  fixtures::VoiceOwnerChain(objects_, longer, "AlphaOne");
  guest_.WriteU8(HumanPlayer() + 0x459, 0x40);
  // The name is compared whole and with its case, so "alpha" and "AlphaOne" leave no entry. Of the
  // three selects, the human's alone is remembered.
  for (const uint32_t soldier : {lower, longer, Human()}) {
    PPCContext ctx = Registers({{3, soldier}, {4, HumanPlayer()}});
    sub_83323F50(ctx, guest_.base());
  }
  {
    std::lock_guard lock(VoiceCache.mutex);
    ASSERT_EQ(VoiceCache.entries.size(), 1u);
    const VoiceCacheEntry& entry = VoiceCache.entries.at(Human());
    EXPECT_EQ(entry.player, HumanPlayer());
    EXPECT_EQ(entry.voice_owner, human_owner_);
    EXPECT_TRUE(entry.alpha);
    // Fills the cache up to 256 entries with made-up keys. The loop tests the size rather than a
    // count, because the human's entry is in there already.
    for (uint32_t i = 0; VoiceCache.entries.size() < 256; ++i) VoiceCache.entries[0x50000000 + i] = {};
  }
  const uint32_t another = objects_.Allocate(0x400);
  fixtures::VoiceOwnerChain(objects_, another, "Alpha");
  PPCContext ctx = Registers({{3, another}, {4, HumanPlayer()}});
  sub_83323F50(ctx, guest_.base());
  // The size is checked before a new entry goes in: 256 still lets one more in and makes 257. The
  // next select finds more than 256, empties the cache and stores its own entry, which leaves
  // exactly one.
  EXPECT_EQ(VoiceCache.entries.size(), 257u);
  ctx = Registers({{3, Human()}, {4, HumanPlayer()}});
  sub_83323F50(ctx, guest_.base());
  EXPECT_EQ(VoiceCache.entries.size(), 1u);
  EXPECT_EQ(VoiceCache.entries.count(Human()), 1u);
}

// Starts from a cache entry that is out of date: it was made while the human's 0x40 bit was clear,
// and the bit is set now. A rebind from the package choice therefore has a reason to reselect in
// every test that does not change this first.
class VoiceRebind : public VoiceScene {
 protected:
  VoiceRebind() {
    // The voice object holds the hash at +0x10 and the cached word at +0x14. The last argument is
    // the name hash that a package record picks up.
    voice_ = fixtures::VoiceObject(objects_, kClearHash, 0xCAC4E000, 0x4E4E0000);
    guest_.WriteU8(HumanPlayer() + 0x459, 0x00);
    PPCContext select = Registers({{3, Human()}, {4, HumanPlayer()}});
    sub_83323F50(select, guest_.base());
    // The select that made the entry ran through the same double. Resetting it puts the call count
    // back to zero, so the tests count reselects and not this setup.
    FindDouble(kSelect)->Reset();
    FindDouble(kSelect)->Program();
    guest_.WriteU8(HumanPlayer() + 0x459, 0x40);  // the alpha bit changed since
    FindDouble(kRebind)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = voice_; });
  }
  // Returns the registers as the hook left them, so a test can check that r1 and r3 came through
  // the nested select unharmed.
  PPCContext Rebind(uint32_t lr = kPackageChoiceCall) {
    PPCContext ctx = Registers({{3, Human()}}, lr);
    sub_83321E20(ctx, guest_.base());
    return ctx;
  }
  // Takes the cache's lock itself, so don't call it with the lock held. at() throws if the human
  // has no entry, which ends the test instead of reporting a false bit.
  bool CachedAlpha() {
    std::lock_guard lock(VoiceCache.mutex);
    return VoiceCache.entries.at(Human()).alpha;
  }
  uint32_t voice_ = 0;
};

TEST_F(VoiceRebind, AChangedAlphaBitReselectsAndKeepsTheExpectedVoice) {
  // Starts at 1 so that the zero expected later proves that the cached word was cleared before the
  // select ran.
  uint32_t cache_during = 1;
  FindDouble(kSelect)->Program([&](PPCContext& ctx, uint8_t*) {
    cache_during = guest_.ReadU32(voice_ + 0x14);
    guest_.WriteU32(voice_ + 0x10, kAlphaHash);
    // A result of the select that must not reach the rebind's caller, who still expects the voice
    // object in r3.
    ctx.r3.u64 = 0x1234;
  });
  const PPCContext after = Rebind();
  ASSERT_EQ(FindDouble(kSelect)->call_count(), 1u);
  const PPCContext call = FindDouble(kSelect)->calls()[0];
  EXPECT_EQ(call.r3.u32, Human());
  EXPECT_EQ(call.r4.u32, HumanPlayer());
  // The nested select gets a stack pointer 768 bytes lower, which keeps its frame off the
  // caller's; the caller's own r1 is unchanged afterwards.
  EXPECT_EQ(call.r1.u64, after.r1.u64 - 768);
  EXPECT_EQ(cache_during, 0u);
  EXPECT_EQ(after.r3.u32, voice_);
  EXPECT_EQ(after.r1.u64, GuestMemory::kStackTop - 0x1000);
  EXPECT_EQ(guest_.ReadU32(voice_ + 0x10), kAlphaHash);
  EXPECT_TRUE(CachedAlpha());
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_ONLINE_VO_REBIND actor={:08X} player={:08X} alpha=true "
                                        "hash=0C9EE86D->0C426471 cache=CAC4E000 validated=true",
                                        Human(), HumanPlayer())));
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 1u);  // the entry now holds the bit
}

TEST_F(VoiceRebind, AWrongVoicePutsTheOldWordsBack) {
  // The select answers with the hash for a clear bit although the bit is set. The rebind then
  // restores both words, including the cached one it had zeroed, and leaves the entry's alpha
  // false, so a later rebind can try again.
  FindDouble(kSelect)->Program([&](PPCContext&, uint8_t*) { guest_.WriteU32(voice_ + 0x10, kClearHash); });
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 1u);
  EXPECT_EQ(guest_.ReadU32(voice_ + 0x10), kClearHash);
  EXPECT_EQ(guest_.ReadU32(voice_ + 0x14), 0xCAC4E000u);
  EXPECT_FALSE(CachedAlpha());
  EXPECT_TRUE(log_.Contains("hash=0C9EE86D->0C9EE86D cache=CAC4E000 validated=false"));
}

TEST_F(VoiceRebind, NoReselectFromAnotherCallerInsideASelectOrOnReadOnlyVoiceWords) {
  Rebind(0x83357D4C);
  // A rebind made from inside a select is left alone even with the right return address, since a
  // reselect there would start a second select within the first.
  FindDouble(kSelect)->Program([&](PPCContext&, uint8_t*) {
    PPCContext nested = Registers({{3, Human()}}, kPackageChoiceCall);
    sub_83321E20(nested, guest_.base());
  });
  PPCContext select = Registers({{3, Partner()}, {4, PartnerPlayer()}});
  sub_83323F50(select, guest_.base());
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 1u);  // only the outer select
  FindDouble(kSelect)->Reset();
  FindDouble(kSelect)->Program();
  // The hash and the cached word have to be writable before a reselect begins, because both may
  // need to be put back. On a read-only page the select is not called at all.
  guest_.Protect(voice_ & ~0xFFFu, 0x1000, fixtures::PageAccess::kReadOnly);
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 0u);
  guest_.Protect(voice_ & ~0xFFFu, 0x1000, fixtures::PageAccess::kReadWrite);
  guest_.WriteU32(PartnerPlayer() + 0x3EC, 0);  // unrelated player: the entry still holds
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 1u);
}

TEST_F(VoiceRebind, AnEntryWhoseSoldierChangedIsForgotten) {
  // Gives the human the partner's voice owner, reached through the soldier's word at +0x21C. The
  // entry remembers the old owner, so it no longer describes this soldier: it is erased, and no
  // reselect is made from it.
  guest_.WriteU32(guest_.ReadU32(Human() + 0x21C) + 0x108, partner_owner_);
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 0u);
  std::lock_guard lock(VoiceCache.mutex);
  EXPECT_EQ(VoiceCache.entries.count(Human()), 0u);
}

// The game's select may wait for another thread's select; the cache is free meanwhile.
TEST_F(VoiceRebind, TheReselectMayWaitForAnotherThreadsSelect) {
  std::mutex mutex;
  std::condition_variable done;
  bool other_finished = false;
  FindDouble(kSelect)->Program([&](PPCContext& ctx, uint8_t*) {
    // InVoiceRebind is false on the second thread, so its select returns here at once instead of
    // starting a third thread.
    if (!InVoiceRebind()) return;  // the other thread's select
    std::thread other([&] {
      PPCContext select = Registers({{3, Human()}, {4, HumanPlayer()}});
      sub_83323F50(select, guest_.base());
      std::lock_guard lock(mutex);
      other_finished = true;
      done.notify_all();
    });
    std::unique_lock lock(mutex);
    // If the cache stayed locked during the reselect, the other thread could not store its entry
    // and this wait would run out after 20 seconds.
    const bool finished = done.wait_for(lock, std::chrono::seconds(20), [&] { return other_finished; });
    // The other thread takes this mutex to report that it has finished, so the mutex must be free
    // before the join.
    lock.unlock();
    other.join();
    EXPECT_TRUE(finished);
    guest_.WriteU32(voice_ + 0x10, kAlphaHash);
  });
  Rebind();
  EXPECT_TRUE(other_finished);
  EXPECT_TRUE(log_.Contains("validated=true"));
}

TEST_F(VoiceRebind, AVoiceThatFailsItsCheckIsTriedThreeTimesUntilTheNextSelect) {
  // The double never writes the expected hash, so each reselect fails its check. The first three
  // calls reselect and the last three do not.
  for (int i = 0; i < 6; ++i) Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 3u);
  EXPECT_EQ(log_.Count("validated=false"), 3u);
  PPCContext select = Registers({{3, Human()}, {4, HumanPlayer()}});
  sub_83323F50(select, guest_.base());  // the game selects again: a new entry
  // The game's own select is counted by the same double, so the count is taken again here.
  // Clearing the bit then makes the new entry out of date, and the rebind reselects once more,
  // which shows that the new entry brought new tries.
  const uint64_t selects = FindDouble(kSelect)->call_count();
  guest_.WriteU8(HumanPlayer() + 0x459, 0x00);
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), selects + 1);
}

// Another thread's rebind of the same voice object, made while this one's select runs,
// could put back the hash this one replaces: it gives way.
TEST_F(VoiceRebind, ASecondRebindOfTheVoiceObjectGivesWayWhileTheFirstRuns) {
  bool first = true;
  FindDouble(kSelect)->Program([&](PPCContext&, uint8_t*) {
    if (!first) return;
    // Cleared before the thread starts. If the second rebind did reselect, its select would return
    // at the check above and raise the count to 2 instead of starting threads without end.
    first = false;
    std::thread([&] { Rebind(); }).join();
    guest_.WriteU32(voice_ + 0x10, kAlphaHash);
  });
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 1u);
  EXPECT_EQ(guest_.ReadU32(voice_ + 0x10), kAlphaHash);
  EXPECT_TRUE(CachedAlpha());
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 1u) << "the claim is given back";
  // Clearing the bit calls for another reselect. It would be refused if the first rebind still
  // held its claim on the voice object.
  guest_.WriteU8(HumanPlayer() + 0x459, 0x00);
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 2u);
}

// Another voice object of the same actor, rebound on another thread while this one's
// select runs, is rebound too.
TEST_F(VoiceRebind, ARebindOfAnotherVoiceObjectOfTheActorRunsWhileTheFirstRuns) {
  const uint32_t other_voice = fixtures::VoiceObject(objects_, kClearHash, 0xCAC4E001, 0x4E4E0001);
  bool first = true;
  // The first rebind gets voice_ and the one on the other thread gets other_voice, because the
  // flag is cleared before that thread starts. Both belong to the human, so the claim has to be
  // held per voice object and not per actor.
  FindDouble(kRebind)->Program([&](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = first ? voice_ : other_voice; });
  FindDouble(kSelect)->Program([&](PPCContext&, uint8_t*) {
    if (!first) {
      guest_.WriteU32(other_voice + 0x10, kAlphaHash);
      return;
    }
    first = false;
    std::thread([&] { Rebind(); }).join();
    guest_.WriteU32(voice_ + 0x10, kAlphaHash);
  });
  Rebind();
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 2u);
  EXPECT_EQ(guest_.ReadU32(other_voice + 0x10), kAlphaHash);
  EXPECT_EQ(guest_.ReadU32(voice_ + 0x10), kAlphaHash);
  EXPECT_EQ(log_.Count("validated=true"), 2u);
}

// The game's select runs 768 bytes below r1; the rebind needs the 1024 bytes below it.
TEST_F(VoiceRebind, NoReselectWhenTheStackBelowR1CannotBeRead) {
  constexpr uint32_t kStackBottom = GuestMemory::kStackTop - GuestMemory::kStackBytes;
  // The test depends on the word just under the stack being unreadable; otherwise both cases would
  // reselect.
  ASSERT_FALSE(IsReadableRange(guest_.Host(kStackBottom - 4), 4));
  // At 1023 bytes above the bottom the needed 1024 bytes reach one byte below the stack, and the
  // select is skipped. At 1024 they fit exactly.
  for (const auto& [stack, reselects] : {std::pair{kStackBottom + 1023, 0u}, std::pair{kStackBottom + 1024, 1u}}) {
    FindDouble(kSelect)->Reset();
    FindDouble(kSelect)->Program();
    PPCContext ctx = Registers({{3, Human()}}, kPackageChoiceCall);
    ctx.r1.u64 = stack;
    sub_83321E20(ctx, guest_.base());
    EXPECT_EQ(FindDouble(kSelect)->call_count(), reselects) << std::hex << stack;
  }
}

// Alone in its process: the rebind lines stop at 256.
TEST_F(VoiceRebind, AFullRebindLineBudgetEndsTheLines) {
  // Writes the hash that fits the current bit, so each reselect is validated and the entry follows
  // the bit. With a wrong hash the limit of three tries would end the selects long before 300.
  FindDouble(kSelect)->Program([&](PPCContext& ctx, uint8_t*) {
    const bool alpha = (guest_.ReadU8(ctx.r4.u32 + 0x459) & 0x40) != 0;
    guest_.WriteU32(voice_ + 0x10, alpha ? kAlphaHash : kClearHash);
  });
  for (int i = 0; i < 300; ++i) {
    // Starts with the bit set, the opposite of the entry, and flips it each time, so all 300
    // rebinds find a change. The lines stop at 256 while the reselects go on.
    guest_.WriteU8(HumanPlayer() + 0x459, i % 2 == 0 ? 0x40 : 0x00);
    Rebind();
  }
  EXPECT_EQ(FindDouble(kSelect)->call_count(), 300u);
  EXPECT_EQ(log_.Count("QZ7_ONLINE_VO_REBIND"), 256u);
}

TEST_F(VoiceRebind, TheRunningPackageChoiceLearnsTheVoice) {
  OnoPackageRecord record{Human()};
  OnoPackageRecord other{Partner()};
  // The active record belongs to the partner while the human is being rebound, so it must stay
  // empty. A record is filled only when its actor is the one in the call.
  SetActiveOnoPackageRecord(&other);
  Rebind(0x82F00000);
  EXPECT_EQ(other.component, 0u);
  SetActiveOnoPackageRecord(&record);
  // This return address makes no reselect, yet the record is filled: learning the voice does not
  // depend on the caller. The pointer is cleared right after, because the record lives on this
  // test's stack.
  Rebind(0x82F00000);
  SetActiveOnoPackageRecord(nullptr);
  EXPECT_EQ(record.component, voice_);
  EXPECT_EQ(record.name_hash, 0x4E4E0000u);
  EXPECT_EQ(record.cached_value, kClearHash);
}

// --- Property, speaker and package ------------------------------------------------------

class VoProperty : public VoiceScene {
 protected:
  VoProperty() {
    name_ = fixtures::HashRecord(objects_, 0, fixtures::VoPropertyHash(fixtures::kIsAiIndex));
    value_ = objects_.Allocate(48);
    FindDouble(kProperty)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; });
  }
  // The return address is part of the trace's key, so tests pass their own when they need a line
  // of their own or want to repeat an earlier one.
  PPCContext Ask(uint32_t soldier, uint32_t name, uint32_t lr = 0x83360000) {
    PPCContext ctx = Registers({{5, name}, {6, soldier}, {7, value_}}, lr);
    sub_83356FA0(ctx, guest_.base());
    return ctx;
  }
  uint32_t name_ = 0;
  uint32_t value_ = 0;
};

TEST_F(VoProperty, InBravoModeIsAiIsAnsweredForTheOtherRole) {
  BravoMode.store(1);
  const uint32_t other = lists_.Soldier(2);
  // The answers are crossed: the human is reported as 1 and the partner as 0. The game's own
  // answer is replaced by a second call that writes into the same value buffer on the same stack
  // pointer, and r3 still says handled.
  for (const auto& [soldier, answer] : {std::pair{Human(), 1u}, std::pair{Partner(), 0u}}) {
    const uint64_t calls = FindDouble(kSetBoolean)->call_count();
    const PPCContext after = Ask(soldier, name_);
    ASSERT_EQ(FindDouble(kSetBoolean)->call_count(), calls + 1);
    const PPCContext set = FindDouble(kSetBoolean)->calls().back();
    EXPECT_EQ(set.r3.u32, value_);
    EXPECT_EQ(set.r4.u64, answer);
    EXPECT_EQ(set.r5.u64, 0u);
    EXPECT_EQ(set.r1.u64, after.r1.u64);
    EXPECT_EQ(after.r3.u64, 1u);
  }
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VOPROP IsAI soldier={:08X} player={:08X} bot=0 pai=0 handled=1 type=0 "
                                        "data=00000000 (IsAI swapped) lr=83360000",
                                        Human(), HumanPlayer())));
  // The third soldier has neither role and keeps the game's answer, as do the calls that follow;
  // the count of 2 stems from the loop alone.
  Ask(other, name_);
  // Another property, and a soldier that is no listed player's.
  Ask(Human(), fixtures::HashRecord(objects_, 0, fixtures::VoPropertyHash(1)), 0x8336000C);
  Ask(objects_.Allocate(0x400), name_, 0x83360010);
  // An answer of 0 means that the game did not handle the property, so there is nothing to swap.
  FindDouble(kProperty)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0; });
  Ask(Human(), name_, 0x83360004);
  EXPECT_EQ(FindDouble(kSetBoolean)->call_count(), 2u);
  BravoMode.store(0);
  FindDouble(kProperty)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; });
  Ask(Human(), name_, 0x83360008);
  EXPECT_EQ(FindDouble(kSetBoolean)->call_count(), 2u);
}

// The game's property names lie in its heap and image: a name record below 0x40000000 or
// at 0xE0000000 and above is not read, however readable that memory is.
TEST_F(VoProperty, ANameRecordOutsideTheGameHeapAndImageSwapsNothing) {
  BravoMode.store(1);
  for (const uint32_t window : {0x3FFF0000u, 0xE0010000u}) {
    SCOPED_TRACE(window);
    GuestObjects outside(guest_, window, 0x1000);
    Ask(Human(), fixtures::HashRecord(outside, 0, fixtures::VoPropertyHash(fixtures::kIsAiIndex)), 0x83360020);
    EXPECT_EQ(FindDouble(kSetBoolean)->call_count(), 0u);
  }
  // The same question with a record inside the bounds is swapped, so it is the record's address
  // that made the difference above.
  Ask(Human(), name_, 0x83360020);
  EXPECT_EQ(FindDouble(kSetBoolean)->call_count(), 1u);
}

TEST_F(VoProperty, WithoutTheHashTableNothingIsSwappedAndHashesPrintRaw) {
  BravoMode.store(1);
  // The hook finds out which property is asked by looking its hash up in this table. With the page
  // unreadable it cannot recognise IsAI, so it leaves the answer alone and prints the hash itself
  // in place of a name.
  guest_.Protect(fixtures::kGameStateHashes & ~0xFFFu, 0x1000, fixtures::PageAccess::kNoAccess);
  Ask(Human(), name_, 0x83360010);
  EXPECT_EQ(FindDouble(kSetBoolean)->call_count(), 0u);
  EXPECT_TRUE(log_.Contains("QZ7_VOPROP hash_00001015 soldier="));
}

TEST_F(VoProperty, OnlyNewKeysAndChangedAnswersAreTraced) {
  const uint32_t health = fixtures::HashRecord(objects_, 0, fixtures::VoPropertyHash(1));
  Ask(Partner(), health, 0x83360020);
  Ask(Partner(), health, 0x83360020);
  // The second question repeated key and answer and added no line; the changed data adds one.
  // Below, the word at +0x28 is set to 2, and then even new data adds nothing, so two lines
  // remain.
  guest_.WriteU32(value_, 7);
  Ask(Partner(), health, 0x83360020);
  guest_.WriteU32(value_ + 0x28, 2);
  guest_.WriteU32(value_, 8);
  Ask(Partner(), health, 0x83360020);
  EXPECT_EQ(log_.Count("QZ7_VOPROP Health"), 2u);
  EXPECT_TRUE(log_.Contains("handled=1 type=0 data=00000007 lr=83360020"));
}

// Alone in its process: the property table fills.
TEST_F(VoProperty, AFullPropertyTableSaysSoOnceAndStops) {
  const uint32_t health = fixtures::HashRecord(objects_, 0, fixtures::VoPropertyHash(1));
  // Each question comes from another return address and so makes a new key. The first 4095 are
  // traced, the next one reports the full table, and the last four stay silent.
  for (uint32_t caller = 0; caller < 4100; ++caller) Ask(Partner(), health, 0x83400000 + 4 * caller);
  EXPECT_EQ(log_.Count("QZ7_VOPROP Health"), 4095u);
  EXPECT_EQ(log_.Count("QZ7_VOPROP table full (4096 keys); trace stopped"), 1u);
  // After the trace has stopped, a changed answer to a key that is already in the table is not
  // logged either.
  guest_.WriteU32(value_, 9);
  Ask(Partner(), health, 0x83400000);
  EXPECT_EQ(log_.Count("QZ7_VOPROP Health"), 4095u);
}

TEST_F(VoiceScene, SpeakerNamesAreTracedByIdentityAndByObject) {
  const uint32_t package = fixtures::VoiceObject(objects_, 0xF1F1F1F1, 0x0FF00FF0);
  // Alpha comes twice with Charlie in between. The identity line appears once for each name, the
  // speaker line on all three calls. No select is running, so soldier and player are printed as
  // zero.
  for (const char* name : {"Alpha", "Charlie", "Alpha"}) {
    const uint32_t holder = objects_.Allocate(4);
    guest_.WriteU32(holder, objects_.String(name));
    PPCContext ctx = Registers({{3, package}, {4, holder}}, 0x83351000);
    sub_83350AB0(ctx, guest_.base());
  }
  EXPECT_EQ(log_.Count("QZ7_VO_IDENTITY"), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VO_IDENTITY soldier=00000000 player=00000000 package_object={:08X} "
                                        "requested=Alpha final_hash=F1F1F1F1 override=0FF00FF0 bravo=false lr=83351000",
                                        package)));
  EXPECT_EQ(log_.Count("QZ7_VOICE speaker"), 3u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VOICE speaker object={:08X} name='Charlie'", package)));
}

TEST_F(VoiceScene, EachNewPackageOfTheHumanOrPartnerIsTracedOnce) {
  const uint32_t voice = fixtures::VoiceObject(objects_, kClearHash, 0, 0xAB000000);
  FindDouble(kRebind)->Program([&](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = voice; });
  // The package double calls the rebind hook while it runs, which is how the active record gets
  // the component and hashes that the package line prints. The copy keeps the outer registers
  // intact and carries a return address that does not reselect.
  FindDouble(kPackage)->Program([&](PPCContext& ctx, uint8_t* base) {
    PPCContext rebind = ctx;
    rebind.r3.u64 = ctx.r4.u64;
    sub_83321E20(rebind, base);
    ctx.r3.u64 = 0x9A000000;
  });
  // Five calls give two lines: the human's second package is a repeat, and the null actor and the
  // third soldier have no role here. After each call no record may stay active, as it would point
  // to a finished call.
  for (const uint32_t actor : {Human(), Human(), 0u, lists_.Soldier(2), Partner()}) {
    PPCContext ctx = Registers({{4, actor}}, 0x83358000);
    sub_83357CC8(ctx, guest_.base());
    EXPECT_EQ(ActiveOnoPackageRecord(), nullptr);
  }
  EXPECT_EQ(FindDouble(kPackage)->call_count(), 5u);
  EXPECT_EQ(log_.Count("QZ7_ONO_PACKAGE"), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_ONO_PACKAGE actor={:08X} role=human component={:08X} "
                                        "name_hash=AB000000 cached_before=0C9EE86D package=9A000000 bravo=false "
                                        "lr=83358000",
                                        Human(), voice)));
  // Each thread keeps its own table, released when the thread ends.
  for (int i = 0; i < 3; ++i) {
    std::thread([&] {
      PPCContext ctx = Registers({{4, Human()}}, 0x83358000);
      sub_83357CC8(ctx, guest_.base());
    }).join();
  }
  // One line comes from the loop on the main thread and one from each of the three threads, whose
  // tables start empty.
  EXPECT_EQ(log_.Count(fmt::format("QZ7_ONO_PACKAGE actor={:08X} role=human", Human())), 4u);
}

// --- Play observation and the dispatcher ---------------------------------------------------

class VoicePlay : public VoiceScene {
 protected:
  // A play request of the dispatcher for the actor's wave; the game answers `accepted`.
  void Play(uint32_t actor, const std::string& path, bool accepted, uint32_t lr = 0x82E5EC30, uint32_t clip = 0xC11F) {
    const uint32_t wave = WaveFor(path);
    // The answer is in the low byte alone. Both values are nonzero, so a hook that tested the
    // whole register would take the refusal 0x100 for an acceptance.
    FindDouble(kPlay)->Program([accepted](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = accepted ? 0x101 : 0x100; });
    PPCContext ctx = Registers({{4, wave}, {21, 0xC0C0}, {24, clip}, {25, TrackFor(actor)}}, lr);
    sub_82E247F8(ctx, guest_.base());
  }
  // Gives the same path the same wave address each time, as TrackFor does for an actor, so a
  // repeated play looks the same to the repeat filter. A zero in the map means not built yet.
  uint32_t WaveFor(const std::string& path) {
    auto& wave = waves_[path];
    if (wave == 0) wave = fixtures::Wave(objects_, path);
    return wave;
  }
  uint32_t TrackFor(uint32_t actor) {
    auto& track = tracks_[actor];
    if (track == 0) track = fixtures::Track(objects_, actor);
    return track;
  }
  std::map<std::string, uint32_t> waves_;
  std::map<uint32_t, uint32_t> tracks_;
};

TEST_F(VoicePlay, AOneLinerShowsTheVoiceExpectedForTheRole) {
  BravoMode.store(1);
  Play(Human(), "/sound/vo/alpha/ono/pain_01.wav", true);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_ONO_PLAY kind=1 actor={:08X} role=human human={:08X} partner={:08X} vo_class=55500000 conversation=0000C0C0 "
      "track={:08X} clip=0000C11F wave={:08X} wave_name=/sound/vo/alpha/ono/pain_01.wav wave_voice=Alpha "
      "expected=Bravo candidate_mismatch=true accepted=true bravo=true lr=82E5EC30",
      Human(), Human(), Partner(), TrackFor(Human()), WaveFor("/sound/vo/alpha/ono/pain_01.wav"))));
  log_.Clear();
  // Neither of these return addresses gives a line from this hook, but the call still reaches the
  // game with the wave unchanged.
  Play(Human(), "/sound/vo/alpha/ono/pain_01.wav", true, 0x82E5EC34);
  Play(Human(), "/sound/vo/alpha/ono/pain_01.wav", true, 0x82E5EC40);
  EXPECT_EQ(log_.Count("QZ7_ONO_PLAY"), 0u);
  EXPECT_EQ(FindDouble(kPlay)->calls().back().r4.u32, WaveFor("/sound/vo/alpha/ono/pain_01.wav"));
}

TEST_F(VoicePlay, ARepeatedAnswerWithinASecondIsLoggedOnce) {
  Play(Partner(), "/sound/vo/bravo/ono/hit_02.wav", false);
  Play(Partner(), "/sound/vo/bravo/ono/hit_02.wav", false);
  EXPECT_EQ(log_.Count("accepted=false"), 1u);
  // A changed answer is logged at once, without waiting for the second to pass. The same answer
  // returns only after the manual clock has moved by 1000.
  Play(Partner(), "/sound/vo/bravo/ono/hit_02.wav", true);
  EXPECT_EQ(log_.Count("QZ7_ONO_PLAY"), 2u);
  fixtures::ManualClock::Advance(1000);
  Play(Partner(), "/sound/vo/bravo/ono/hit_02.wav", true);
  EXPECT_EQ(log_.Count("QZ7_ONO_PLAY"), 3u);
  // A thread of its own filters by its own table, released when the thread ends.
  for (int i = 0; i < 2; ++i) std::thread([&] { Play(Partner(), "/sound/vo/bravo/ono/hit_02.wav", true); }).join();
  EXPECT_EQ(log_.Count("QZ7_ONO_PLAY"), 5u);
}

TEST_F(VoicePlay, EachRoleAndKindStopsAfter32OneLiners) {
  // A new clip each time keeps the repeat filter from holding lines back, since the clock does not
  // move here. What ends the lines after 32 of the 40 plays is the budget.
  for (uint32_t clip = 0; clip < 40; ++clip) Play(Partner(), "/sound/vo/bravo/ono/wounded_1.wav", true, 0x82E5EC30, clip);
  EXPECT_EQ(log_.Count("QZ7_ONO_PLAY kind=3"), 32u);
}

TEST_F(VoicePlay, MissionLinesNameSpeakerAndExpectedSide) {
  BravoMode.store(1);
  // The four plays give three lines, as the path under logic gives none. In this mode the human is
  // expected to speak as bravo and the partner as alpha, so only the human's line is a mismatch.
  // The third soldier has no expected side and cannot mismatch.
  Play(lists_.Soldier(2), "/sound/vo/os_04/alpha/line_01.wav", true);
  Play(Human(), "/sound/vo/os_04/alpha/line_02.wav", true);
  Play(Partner(), "/sound/vo/os_04/alpha/line_03.wav", false);
  Play(Partner(), "/sound/vo/logic/alpha/line_04.wav", true);
  EXPECT_EQ(log_.Count("QZ7_MISSION_VO_PLAY"), 3u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_MISSION_VO_PLAY actor={:08X} role=other speaker=alpha expected=- "
                                        "speaker_mismatch=false accepted=true",
                                        lists_.Soldier(2))));
  EXPECT_TRUE(log_.Contains("role=human speaker=alpha expected=bravo speaker_mismatch=true"));
  EXPECT_TRUE(log_.Contains("role=partner speaker=alpha expected=alpha speaker_mismatch=false accepted=false"));
}

TEST_F(VoicePlay, TheDispatchersPlayRequestsAreObserved) {
  const uint32_t wave = WaveFor("/sound/vo/bravo/ono/melee_03.wav");
  FindDouble(kPlayWave)->Program([](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; });
  FindDouble(kDispatcher)->Program([&](PPCContext& ctx, uint8_t* base) {
    PPCContext request = ctx;
    // This request carries the wave in r5, while the other play hook takes it from r4; the track
    // is in r25 for both. It is made from inside the dispatcher, with the return address that this
    // hook observes.
    request.r5.u64 = wave;
    request.r25.u64 = TrackFor(Partner());
    request.lr = 0x82E5EC40;
    sub_832AC558(request, base);
  });
  PPCContext ctx = Registers({{3, 0}, {4, 0}}, 0x82F70000);
  sub_82E5D630(ctx, guest_.base());
  EXPECT_EQ(FindDouble(kPlayWave)->call_count(), 1u);
  EXPECT_TRUE(log_.Contains("QZ7_ONO_PLAY kind=2"));
  EXPECT_TRUE(log_.Contains("wave_voice=Bravo expected=Bravo candidate_mismatch=false accepted=true bravo=false"));
}

class RouteFix : public VoiceScene {
 protected:
  static constexpr uint32_t kPellu = 0x0C40910A;
  // Returns the registers that the game's dispatcher was called with, so a test sees the key in r4
  // after the hook may have replaced it.
  PPCContext Dispatch(uint32_t event, uint32_t key, uint32_t lr = 0x82F6F200) {
    PPCContext ctx = Registers({{3, fixtures::EventContext(objects_, event)}, {4, key}, {6, Human()}}, lr);
    sub_82E5D630(ctx, guest_.base());
    return FindDouble(kDispatcher)->calls().back();
  }
};

TEST_F(RouteFix, TheEventsOwnRecordOfTheKeyReplacesTheKey) {
  BravoMode.store(1);
  // The first three records have equal contents at different addresses, and other differs in its
  // first word. A match therefore needs both words equal, and the result shows which address was
  // chosen.
  const uint32_t key = fixtures::HashRecord(objects_, 0x11, kPellu);
  const uint32_t own = fixtures::HashRecord(objects_, 0x11, kPellu);
  const uint32_t twin = fixtures::HashRecord(objects_, 0x11, kPellu);
  const uint32_t other = fixtures::HashRecord(objects_, 0x12, kPellu);
  // The key is replaced only if the event holds one distinct matching record. Own listed twice
  // still counts as one, but own and twin are two and leave the key. 16 records are searched and
  // 17 are not. Return address 0x82F6FA83 is accepted while 0x82F6FA84 is not, and the name with
  // one more part is refused.
  const struct {
    const char* name;
    std::vector<uint32_t> records;
    uint32_t lr;
    uint32_t bound;
  } cases[] = {
      {"OS_04_01", {other, own}, 0x82F6F200, own},
      {"Os_05", {own}, 0x82F6FA83, own},
      {"OS_04_01", {own, twin}, 0x82F6F200, key},
      {"OS_04_01", {own, own}, 0x82F6F200, own},
      {"OS_04_01", {key}, 0x82F6F200, key},
      {"OS_04_01_00", {own}, 0x82F6F200, key},
      {"OS_04_01", {own}, 0x82F6FA84, key},
      {"OS_04_01", {own}, 0x82F6F15C, key},
      {"OS_04_01", std::vector<uint32_t>(17, own), 0x82F6F200, key},
      {"OS_04_01", std::vector<uint32_t>(16, own), 0x82F6F200, own},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Dispatch(fixtures::DialogueEvent(objects_, c.name, c.records), key, c.lr).r4.u32, c.bound)
        << c.name << " " << c.records.size();
  }
  // The event's own record right after the table's last one is not in the table.
  const uint32_t decoyed = fixtures::DialogueEvent(objects_, "OS_04_01", {other, own});
  // The count sits in the word before the record table. Lowering it to 1 leaves just other in the
  // table, with own directly behind it, so a search that ran one entry too far would find a match.
  guest_.WriteU32(guest_.ReadU32(decoyed + 0x10) - 4, 1);
  EXPECT_EQ(Dispatch(decoyed, key).r4.u32, key);
  // Four of the table's cases change the key. Where the key stays as it was, even because it is
  // the event's own record already, no line is written.
  EXPECT_EQ(log_.Count("QZ7_COOP_PARAMETER"), 4u);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_COOP_PARAMETER event=OS_04_01 key={:08X}->{:08X} hash=0C40910A actor={:08X}; original value", key, own,
      Human())));
  BravoMode.store(0);
  EXPECT_EQ(Dispatch(fixtures::DialogueEvent(objects_, "OS_04_01", {own}), key).r4.u32, key);
}

TEST_F(RouteFix, MissionParameterEventsAreTracedOnceASecond) {
  const uint32_t key = fixtures::HashRecord(objects_, 0, 0x677CD87E);
  const uint32_t event = fixtures::DialogueEvent(objects_, "DL-D_04_05_01");
  Dispatch(event, key, 0x82F80000);
  Dispatch(event, key, 0x82F80000);
  EXPECT_EQ(log_.Count("QZ7_MISSION_VO_PARAMETER"), 1u);
  EXPECT_TRUE(log_.Contains(fmt::format(
      "QZ7_MISSION_VO_PARAMETER event=DL-D_04_05_01 key=SP_AlphaPlayer key_hash=677CD87E actor={:08X} role=human "
      "vo_class=00000000 actor_vo={:08X} human={:08X} partner={:08X} human_vo={:08X} partner_vo={:08X} bravo=false "
      "lr=82F80000",
      Human(), human_voice_, Human(), Partner(), human_voice_, partner_voice_)));
  // The repeat was held back while the clock stood still; once it has moved by 1000, the same
  // event is logged again.
  fixtures::ManualClock::Advance(1000);
  Dispatch(event, key, 0x82F80000);
  // None of these names gives a mission line, so the count stays at 2. The two ONO names get a
  // line of another kind, and near misses such as O_04_01, OSABCD_01 and OS_A show how strictly
  // the mission form is matched.
  for (const char* name : {"General_ONO_Melee", "Friendly_ONO_Hit", "Enemy_Spotted_01", "O_04_01", "OSABCD_01", "OS_A"}) {
    Dispatch(fixtures::DialogueEvent(objects_, name), key, 0x82F80000);
  }
  EXPECT_EQ(log_.Count("QZ7_MISSION_VO_PARAMETER"), 2u);
  EXPECT_TRUE(log_.Contains("QZ7_ONO_PARAMETER event=General_ONO_Melee kind=2"));
  EXPECT_TRUE(log_.Contains("QZ7_ONO_PARAMETER event=Friendly_ONO_Hit kind=1"));
  for (const std::string& line : log_.texts()) {
    if (line.starts_with("QZ7_ONO_PARAMETER")) {
      EXPECT_NE(line.find(" bravo=false lr=82F80000"), std::string::npos) << line;
    }
  }
}

TEST_F(RouteFix, SenderKeysOfHitEventsAreTraced) {
  const uint32_t key = fixtures::HashRecord(objects_, 0, 0xC6F3092E);
  // The whole event name has to match: General_Hits has one letter more and is not traced, which
  // leaves two lines.
  for (const char* name : {"Friendly_Hit", "General_Hit", "General_Hits"}) {
    Dispatch(fixtures::DialogueEvent(objects_, name), key, 0x82F80000);
  }
  EXPECT_EQ(log_.Count("QZ7_VO_SENDER"), 2u);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_VO_SENDER event=General_Hit context=")));
  EXPECT_TRUE(log_.Contains(fmt::format("human={:08X} partner={:08X} resolved=true bravo=false", Human(), Partner())));
}

// --- Without switches --------------------------------------------------------------------

TEST_F(VoProperty, WithoutSwitchesNothingIsSwappedOrTraced) {
  BravoMode.store(1);
  Ask(Human(), name_);
  EXPECT_EQ(FindDouble(kSetBoolean)->call_count(), 0u);
  guest_.WriteU8(PartnerPlayer() + 0x459, 0);
  PPCContext select = Registers({{3, Partner()}, {4, PartnerPlayer()}});
  sub_83323F50(select, guest_.base());
  EXPECT_EQ(VoiceCache.entries.size(), 0u);
  EXPECT_EQ(log_.lines().size(), 0u);
}

}  // namespace
