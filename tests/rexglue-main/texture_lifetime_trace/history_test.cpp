/*
 * Drives the texture lifetime hooks with test guest memory and programmed doubles of the game
 * functions, then checks the lines they log. A texture becomes tracked through
 * Qz7ObserveMaterialTexture or a material bind. Later hook calls add events to its ring, and those
 * events, payload changes and armed watches appear as log lines. The suites need different
 * environment switches. The tracking table and the line budget outlive a test, so the tests that
 * use them up must run alone in their process.
 */
#include "texture_lifetime_trace/texture_lifetime_trace.h"

#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/texture_objects.h"
#include "stability_guard/stability_guard.h"

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::ManualClock;
using fixtures::Texture2dShape;
using rex::translated::FindDouble;

constexpr uint32_t kAddReference = 0x82EC07F8;
constexpr uint32_t kRelease = 0x82E76348;
constexpr uint32_t kDestroy = 0x82E75D70;
constexpr uint32_t kGpuBind = 0x82CB5EF0;
constexpr uint32_t kBind = 0x82E73440;
constexpr uint32_t kMaterialCall = 0x82E9FE34;
constexpr uint32_t kCaller = 0x82E80010;
constexpr uint32_t kHooked[] = {kAddReference, kRelease, kDestroy, kGpuBind, kBind};

// The doubles are looked up by address and are not members, so whatever the constructor programs
// into them has to be undone by the destructor.
class TextureTraces : public testing::Test {
 protected:
  TextureTraces() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    for (const uint32_t address : kHooked) FindDouble(address)->Program();
    // The reference functions return what the test asks for.
    for (const uint32_t address : {kAddReference, kRelease}) {
      // The program reads returns_ when the double runs, so Call can pick a new result before each
      // hook call. It captures this, and the destructor body resets the doubles before the members
      // are destroyed.
      FindDouble(address)->Program([this](PPCContext& ctx, uint8_t*) { ctx.r3.s64 = returns_; });
    }
    ctx_.r1.u64 = 0x7000F000;
  }
  ~TextureTraces() override {
    for (const uint32_t address : kHooked) FindDouble(address)->Reset();
  }

  uint32_t Texture(const Texture2dShape& shape = {}) { return fixtures::Texture2d(objects_, shape); }
  // Shows a new texture to the observer as a diffuse map. ctx_ is given no link register, so the
  // caller=82E9FE34 in the expected lines does not come from the context.
  uint32_t Tracked(const Texture2dShape& shape = {}) {
    const uint32_t texture = Texture(shape);
    Qz7ObserveMaterialTexture(ctx_, guest_.base(), texture, "Diffuse_Map");
    return texture;
  }
  // One call of the hook on the object from kCaller; the translation returns `returns`.
  void Call(GuestFunction hook, uint32_t object, int32_t returns = 1) {
    returns_ = returns;
    PPCContext ctx{};
    ctx.r1.u64 = 0x7000F000;
    ctx.r3.u64 = object;
    ctx.lr = kCaller;
    hook(ctx, guest_.base());
  }
  // Counts event lines only: the line that announces tracking has the word tracking before object=
  // and does not match.
  size_t EventLines(uint32_t object) const { return log_.Count(fmt::format("QZ7_TEXTURE_LIFETIME object={:08X}", object)); }
  std::vector<std::string> Lines(const std::string& fragment) const {
    std::vector<std::string> found;
    for (const std::string& text : log_.texts()) {
      if (text.find(fragment) != std::string::npos) found.push_back(text);
    }
    return found;
  }

  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
  PPCContext ctx_{};
  int32_t returns_ = 1;
};

// Without switches.
using TextureTracesOff = TextureTraces;

// With no switch set, each hook must still reach its translation exactly once with r3 and r5
// unchanged. The registers are laid out for the GPU bind, with the slot in r4 and the data in r5;
// the other three hooks get the same values.
TEST_F(TextureTracesOff, NothingIsTrackedAndTheGameFunctionsRunUntouched) {
  const uint32_t texture = Tracked({.references = 1});
  EXPECT_FALSE(Observe(guest_.base(), texture, kCaller, "add-enter", -1, true));
  const GuestFunction hooks[] = {sub_82EC07F8, sub_82E76348, sub_82E75D70, sub_82CB5EF0};
  const uint32_t addresses[] = {kAddReference, kRelease, kDestroy, kGpuBind};
  for (size_t i = 0; i < std::size(hooks); ++i) {
    PPCContext ctx{};
    ctx.r3.u64 = texture;
    ctx.r4.u64 = 3;
    ctx.r5.u64 = texture + 60;
    ctx.lr = kCaller;
    hooks[i](ctx, guest_.base());
    ASSERT_EQ(FindDouble(addresses[i])->call_count(), 1u) << i;
    const PPCContext seen = FindDouble(addresses[i])->calls().back();
    EXPECT_EQ(seen.r3.u64, texture);
    EXPECT_EQ(seen.r5.u64, texture + 60u);
  }
  EXPECT_TRUE(log_.texts().empty());
}

// With QZ7_MATERIAL_BIND_TRACE.
using TextureLifetime = TextureTraces;

// The size word holds the width in its high half and the height in its low half: 0x01000080 is 256
// by 128 and 0x02000100 is 512 by 256, while 0x01000100, 256 by 256, is refused. The label must
// match exactly, case included, and the object's first word must be the expected type table.
TEST_F(TextureLifetime, OnlyDiffuseMapsOfTheTwoSizesAreTracked) {
  const uint32_t other_table = fixtures::TextureTypeTable(guest_, fixtures::kTextureTypeTables);
  const struct {
    const char* label;
    uint32_t size_word;
    bool other_type;
    const char* dimensions;  // null: not tracked
  } cases[] = {
      {"Diffuse_Map", 0x01000080, false, "256x128"}, {"Diffuse_Map", 0x02000100, false, "512x256"},
      {"Normal_Map", 0x01000080, false, nullptr},    {"diffuse_map", 0x01000080, false, nullptr},
      {"Diffuse_Map2", 0x01000080, false, nullptr},  {"Diffuse_Map", 0x01000100, false, nullptr},
      {"Diffuse_Map", 0x01000080, true, nullptr},
  };
  for (const auto& c : cases) {
    log_.Clear();
    const uint32_t texture = Texture({.references = 3, .size_word = c.size_word});
    if (c.other_type) guest_.WriteU32(texture, other_table);
    Qz7ObserveMaterialTexture(ctx_, guest_.base(), texture, c.label);
    Qz7ObserveMaterialTexture(ctx_, guest_.base(), texture, c.label);
    Call(sub_82EC07F8, texture);
    // add-return is the newest event when the call ends, so only the dump it triggers can hold it,
    // which gives one line.
    const size_t expected = c.dimensions != nullptr ? 1 : 0;
    EXPECT_EQ(log_.Count("QZ7_TEXTURE_LIFETIME tracking"), expected) << c.label << " " << c.size_word;
    EXPECT_EQ(log_.Count("op=add-return"), expected) << c.label;
    if (c.dimensions == nullptr) continue;
    EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TEXTURE_LIFETIME tracking object={:08X} dimensions={} vtable=82A26788 "
                                          "observed_refs=3",
                                          texture, c.dimensions)));
  }
  // Address 0, a page the test never committed, an address so high that later fields would wrap
  // past 32 bits, and one in the low 64 KiB.
  for (const uint32_t unreadable : {0u, 0x50000000u, 0xFFFFFFF0u, 0xFFF0u}) {
    Qz7ObserveMaterialTexture(ctx_, guest_.base(), unreadable, "Diffuse_Map");
  }
  EXPECT_EQ(FindDouble(kAddReference)->call_count(), std::size(cases));  // the hold probe is off
}

TEST_F(TextureLifetime, TheRingKeepsTheLast64EventsAndAReleaseToZeroLogsThemAll) {
  const uint32_t texture = Tracked({.references = 7});
  Call(sub_82EC07F8, texture, 8);
  Call(sub_82E76348, texture, 7);
  // Events 1-4 each log the ring so far (1 + 2 + 3 + 4 lines); the fifth logs nothing.
  EXPECT_EQ(EventLines(texture), 10u);
  // The bind is the oldest event in the ring, so it shows up once in each of those four dumps.
  EXPECT_EQ(log_.Count("op=first-material-bind caller=82E9FE34"), 4u);
  for (int i = 0; i < 30; ++i) Call(sub_82EC07F8, texture, 8);
  // The 30 calls add 60 events to the first five and this release adds two more, 67 in all. None
  // of them logs, because the early events are past and a returned count of 3 is not zero.
  Call(sub_82E76348, texture, 3);
  EXPECT_EQ(EventLines(texture), 10u);
  log_.Clear();
  // This release brings the total to 69. Only its return event dumps the ring, so the dump starts
  // at event 6, the add-enter of the first of the 30 calls. An enter event has no result yet and
  // shows -1.
  Call(sub_82E76348, texture, 0);
  const std::vector<std::string> dump = Lines("QZ7_TEXTURE_LIFETIME object=");
  ASSERT_EQ(dump.size(), 64u);
  // 69 events: the oldest five are gone.
  EXPECT_NE(dump.front().find("op=add-enter"), std::string::npos) << dump.front();
  EXPECT_NE(dump.front().find("returned_refs=-1"), std::string::npos) << dump.front();
  // The doubles leave guest memory alone, so observed_refs is still the 7 written at creation,
  // while returned_refs shows the 0 from r3.
  EXPECT_EQ(dump.back(), fmt::format("QZ7_TEXTURE_LIFETIME object={:08X} tick={} thread={} op=release-return "
                                     "caller={:08X} vtable=82A26788 observed_refs=7 returned_refs=0",
                                     texture, ManualClock::Now(), GetCurrentThreadId(), kCaller));
  log_.Clear();
  Call(sub_82E75D70, texture);
  // A destroy dumps the full ring once, with its own enter event as the last line, whatever the
  // reference count says.
  EXPECT_EQ(EventLines(texture), 64u);
  EXPECT_NE(Lines("QZ7_TEXTURE_LIFETIME object=").back().find("op=destroy-enter"), std::string::npos);
  // An object whose page was given back still records its event, with words of 0.
  guest_.Protect(texture & ~0xFFFu, 0x1000, fixtures::PageAccess::kNoAccess);
  log_.Clear();
  Call(sub_82E75D70, texture);
  EXPECT_NE(Lines("QZ7_TEXTURE_LIFETIME object=").back().find("vtable=00000000 observed_refs=0"), std::string::npos);
}

// Goes through the bind hook instead of the observer: r5 is the texture, r28 the material and r29
// the address of the label plus 39. The first bind starts the tracking. Once the object's first
// word is overwritten, the guard refuses it and the history is logged.
TEST_F(TextureLifetime, AReusedObjectCaughtByTheGuardShowsItsHistory) {
  const uint32_t texture = Texture({.references = 2});
  const uint32_t entry = objects_.Allocate(64);
  guest_.WriteString(entry, "Diffuse_Map");
  PPCContext ctx{};
  ctx.r5.u64 = texture;
  ctx.r28.u64 = 0x40E00000;
  ctx.r29.u64 = entry + 39;
  ctx.lr = kMaterialCall;
  // The hook may change the context it gets, so the first bind works on a copy and the second
  // starts from the same registers apart from r28.
  PPCContext first = ctx;
  sub_82E73440(first, guest_.base());
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_LIFETIME tracking object={:08X}", texture)), 1u);
  guest_.WriteU32(texture, 0x90000000);  // released and reused
  log_.Clear();
  ctx.r28.u64 = 0x40E00004;
  sub_82E73440(ctx, guest_.base());
  EXPECT_EQ(FindDouble(kBind)->calls().back().r5.u64, 0u);
  const std::vector<std::string> history = Lines("QZ7_TEXTURE_LIFETIME object=");
  // The log was cleared after the first bind, so both lines come from the dump that the invalid
  // bind triggers.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NE(history[0].find("op=first-material-bind caller=82E9FE34 vtable=82A26788 observed_refs=2"),
            std::string::npos);
  EXPECT_NE(history[1].find("op=invalid-material-bind caller=82E9FE34 vtable=90000000"), std::string::npos);
}

TEST_F(TextureLifetime, AMaterialBindFollowsOnlyATextureTheGuardFindsLive) {
  const uint32_t texture = Texture({.references = 2});
  const uint32_t entry = objects_.Allocate(64);
  guest_.WriteString(entry, "Diffuse_Map");
  // The table address, the label and the size are all ones the tracker accepts, so only the
  // guard's verdict on the table's slot 14 keeps this texture out. The bind itself is still
  // reported, with the guard's default as its source.
  fixtures::TextureTypeTable(guest_, fixtures::kTexture2dTable, 0x12345678);  // its slot 14 outside the image
  PPCContext ctx{};
  ctx.r5.u64 = texture;
  ctx.r28.u64 = 0x40E00100;
  ctx.r29.u64 = entry + 39;
  ctx.lr = kMaterialCall;
  sub_82E73440(ctx, guest_.base());
  fixtures::TextureTypeTable(guest_, fixtures::kTexture2dTable);
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_MATERIAL_BIND material=40E00100 context=00000000 slot=0 texture={:08X} "
                                        "source=guard-default",
                                        texture)));
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_LIFETIME tracking"), 0u);
}

// Alone in its process: the table fills.
TEST_F(TextureLifetime, The129thTextureIsNotTracked) {
  // Fills all 128 places. The next texture must leave no line, not even on a release to zero,
  // which dumps the ring of a tracked one.
  for (int i = 0; i < 128; ++i) Tracked();
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_LIFETIME tracking"), 128u);
  const uint32_t last = Tracked();
  Call(sub_82EC07F8, last);
  Call(sub_82E76348, last, 0);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_LIFETIME tracking"), 128u);
  EXPECT_EQ(EventLines(last), 0u);
}

// Alone in its process: the lines of the whole process are bounded.
TEST_F(TextureLifetime, EventLinesStopAt8192) {
  const uint32_t texture = Tracked();
  // From the 32nd call on, the ring is full (1 + 2 x 32 = 65 events), so each return dumps 64
  // lines. The 169 calls from there to the 200th would give 10816 lines without the bound. The
  // translation must still run for all 200.
  for (int i = 0; i < 200; ++i) Call(sub_82E76348, texture, 0);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_LIFETIME object="), 8192u);
  EXPECT_EQ(FindDouble(kRelease)->call_count(), 200u);
}

// With QZ7_MATERIAL_BIND_TRACE, QZ7_TEXTURE_PAYLOAD_TRACE, QZ7_TEXTURE_WRITER_WATCH and
// QZ7_TEXTURE_COPY_TRACE.
class TexturePayload : public TextureTraces {
 protected:
  // A GPU bind of fetch slot `slot` of the device with texture data `data`.
  void GpuBind(uint32_t device, uint32_t slot, uint32_t data) {
    PPCContext ctx{};
    ctx.r3.u64 = device;
    ctx.r4.u64 = slot;
    ctx.r5.u64 = data;
    // Compared before and after, because the translation has to run once even for a bind that the
    // trace refuses.
    const uint64_t calls = FindDouble(kGpuBind)->call_count();
    sub_82CB5EF0(ctx, guest_.base());
    ASSERT_EQ(FindDouble(kGpuBind)->call_count(), calls + 1);
  }
  // Reads the process environment through the Win32 call, which sees changes made while the
  // process runs. An unset variable and an empty one both give an empty string.
  static std::string Variable(const char* name) {
    char value[64] = {};
    return GetEnvironmentVariableA(name, value, 64) != 0 ? value : "";
  }
};

// The second word of a fetch constant carries the page and the format together: 0x00200014 is page
// 0x00200000 and format 0x14, printed as 20. The texture has two constants, at +88 and +140, and
// each gets its own payload line.
TEST_F(TexturePayload, TrackedEventsLogThemselvesAndBothFetchConstants) {
  fixtures::ZeroPage(guest_, 0x00200000);
  const uint32_t texture = Tracked({.physical = 0x00200000});
  EXPECT_EQ(EventLines(texture), 1u);
  const std::string words = "words=00000002,00200014,000FE0FF,33333333,33333333,33333333 physical=00200000 format=20 "
                            "page_readable=true page_fnv64=B93A0C83CE3B6325";
  for (const uint32_t offset : {88u, 140u}) {
    EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_PAYLOAD object={:08X} tick={} reason=first-material-bind "
                                     "fetch={:08X} {}",
                                     texture, ManualClock::Now(), texture + offset, words)),
              1u)
        << offset;
  }
  // Each event logs itself alone; the same payloads are not logged again.
  for (int i = 0; i < 6; ++i) Call(sub_82EC07F8, texture);
  // One bind event and six calls with an enter and a return each: 1 + 6 x 2 = 13.
  EXPECT_EQ(EventLines(texture), 13u);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_PAYLOAD"), 2u);
  // A page that cannot be read, and a constant that is no texture fetch.
  guest_.WriteU32(texture + 92, 0x00300014);
  // With 3 in place of 2 in its first word, the second constant drops out. The next call then logs
  // the moved first constant once, since its enter and return events see the same payload.
  guest_.WriteU32(texture + 140, 0x00000003);
  Call(sub_82EC07F8, texture);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_PAYLOAD"), 3u);
  EXPECT_TRUE(log_.Contains("physical=00300000 format=20 page_readable=false page_fnv64=0000000000000000"));
}

TEST_F(TexturePayload, GpuBindsOfATrackedTextureAreGatedAndLoggedWhenTheyChange) {
  fixtures::ZeroPage(guest_, 0x00400000);
  const uint32_t texture = Tracked({.physical = 0x00400000});
  const uint32_t device = objects_.Allocate(2048);
  // The device's constants start at +1152 and take 24 bytes each, so slot 3 is at +1224. Slot 31
  // is the last one; the constant written at slot 32 is valid too, so a bound that is off by one
  // would produce a line.
  const uint32_t fetch = device + 1152 + 24 * 3;
  fixtures::FetchConstant(guest_, fetch, 0x00400000);
  fixtures::FetchConstant(guest_, device + 1152 + 24 * 31, 0x00400000);
  fixtures::FetchConstant(guest_, device + 1152 + 24 * 32, 0x00400000);  // right after the last slot's
  log_.Clear();
  const auto bound = [&] { return log_.Count(fmt::format("reason=gpu-bind fetch={:08X}", fetch)); };
  GpuBind(device, 3, texture + 60);
  EXPECT_EQ(bound(), 1u);
  GpuBind(device, 3, texture + 60);
  ManualClock::Advance(250);
  GpuBind(device, 3, texture + 112);  // the same payload
  EXPECT_EQ(bound(), 1u);
  guest_.WriteU32(fetch + 12, 0x44444444);
  // The wait of 250 ticks runs from the last bind that was examined, even though that one logged
  // nothing. Counted from the first bind, this one comes at +499, only 249 after the bind at +250,
  // and is refused. The refusal does not restart the wait, so the bind at +500 is logged.
  ManualClock::Advance(249);
  GpuBind(device, 3, texture + 60);  // too soon
  EXPECT_EQ(bound(), 1u);
  ManualClock::Advance(1);
  GpuBind(device, 3, texture + 60);
  EXPECT_EQ(bound(), 2u);
  // No time passes after the last bind of slot 3, so the slots do not share a wait.
  GpuBind(device, 31, texture + 112);
  EXPECT_EQ(log_.Count(fmt::format("fetch={:08X}", device + 1152 + 24 * 31)), 1u);
  // Not a tracked object, a slot of 32 or more, no data.
  const uint32_t untracked = Texture({.physical = 0x00400000});
  GpuBind(device, 3, untracked + 60);
  GpuBind(device, 32, texture + 60);
  GpuBind(device, 3, 0);
  // Adding the offset of slot 31 to 0xFFFFFF00 wraps past 32 bits, so there is no constant to
  // read.
  GpuBind(0xFFFFFF00, 31, texture + 60);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_PAYLOAD"), 3u);
  // At most 32 payloads per object and constant.
  for (uint32_t i = 0; i < 40; ++i) {
    // Two payloads of this constant are logged already, so the first 30 of these 40 changes reach
    // the limit and the last ten are dropped.
    guest_.WriteU32(fetch + 16, i);
    ManualClock::Advance(250);
    GpuBind(device, 3, texture + 60);
  }
  EXPECT_EQ(bound(), 32u);
}

// A target needs the right page content, format and third word together. Each of the three near
// misses breaks one of them.
TEST_F(TexturePayload, OnlyTheFirstTargetTextureIsArmedOncePerPage) {
  fixtures::TargetPage(guest_, 0x00600000);
  fixtures::TargetPage(guest_, 0x00601000);
  fixtures::TargetPage(guest_, 0x00602000);
  fixtures::ZeroPage(guest_, 0x00603000);
  const struct {
    Texture2dShape shape;
  } not_targets[] = {{{.physical = 0x00603000}}, {{.physical = 0x00600000, .format = 0x15}},
                     {{.physical = 0x00600000, .word2 = 0x000FE0FE}}};
  for (const auto& c : not_targets) Tracked(c.shape);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_WRITER_ARM"), 0u);
  EXPECT_EQ(Variable("QZ7_TEXTURE_COPY_TARGET"), "");

  const uint32_t first = Tracked({.physical = 0x00600000});
  EXPECT_TRUE(IsTargetTexture(guest_.base(), first));
  EXPECT_EQ(Variable("QZ7_TEXTURE_COPY_TARGET"), "00600000");
  // The descriptor is the guest address of the constant's second word, the one that holds the
  // page: 88 + 4 = 92.
  EXPECT_EQ(Variable("QZ7_TEXTURE_COPY_DESCRIPTOR"), fmt::format("{:08X}", first + 92));
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_COPY_TARGET object={:08X} physical=00600000", first)), 1u);
  const uintptr_t page = reinterpret_cast<uintptr_t>(guest_.Host(0xA0600000));
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_WRITER_ARM object={:08X} physical=00600000 native_physical={:016X} "
                                   "native_alias={:016X} descriptor={:08X}",
                                   first, page, page, first + 92)),
            1u);
  TexturePayloadWatch watch = LastTexturePayloadWatch();
  EXPECT_EQ(watch.native_physical, page);
  EXPECT_EQ(watch.native_alias, page);
  // The watch holds the descriptor's host address, while the log line prints the guest address.
  EXPECT_EQ(watch.descriptor, reinterpret_cast<uintptr_t>(guest_.Host(first + 92)));
  EXPECT_EQ(watch.physical, 0x00600000u);

  const uint32_t second = Tracked({.physical = 0x00601000});
  EXPECT_TRUE(IsTargetTexture(guest_.base(), second));
  // Neither a second target on another page nor a new event of the first object on its old page
  // arms anything.
  Call(sub_82EC07F8, first);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_WRITER_ARM"), 1u);
  // The first object's payload moves to another page: armed again, by its second
  // constant's descriptor when only that one points there.
  guest_.WriteU32(first + 88, 0);
  // The zeroed first word takes the first constant out, so the second one decides. Its second word
  // is at 140 + 4 = 144, and 0x00602014 gives page 0x00602000.
  guest_.WriteU32(first + 144, 0x00602014);
  Call(sub_82EC07F8, first);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_WRITER_ARM"), 2u);
  EXPECT_EQ(Variable("QZ7_TEXTURE_COPY_TARGET"), "00602000");
  EXPECT_EQ(Variable("QZ7_TEXTURE_COPY_DESCRIPTOR"), fmt::format("{:08X}", first + 144));
  EXPECT_EQ(LastTexturePayloadWatch().physical, 0x00602000u);
}

// With QZ7_MATERIAL_BIND_TRACE and QZ7_TEXTURE_HOLD_PROBE, alone in its process.
using TextureHoldProbe = TextureTraces;

TEST_F(TextureHoldProbe, SixteenTexturesWithReferencesGetOneMoreForGood) {
  // A count of 0 or of 0x100000 is outside the accepted range, so no reference is added.
  Tracked({.references = 0});
  Tracked({.references = 0x100000});
  EXPECT_EQ(FindDouble(kAddReference)->call_count(), 0u);
  returns_ = 5;
  std::vector<uint32_t> held;
  // Alternates the two ends of the accepted range, 1 and 0xFFFFF. The 17th texture is one over the
  // limit.
  for (uint32_t i = 0; i < 17; ++i) held.push_back(Tracked({.references = i % 2 == 0 ? 1u : 0xFFFFFu}));
  const std::vector<PPCContext> calls = FindDouble(kAddReference)->calls();
  ASSERT_EQ(calls.size(), 16u);
  for (uint32_t i = 0; i < 16; ++i) {
    EXPECT_EQ(calls[i].r3.u64, held[i]);
    // The probe's call gets a stack pointer 256 bytes lower, which keeps it below the frame of the
    // interrupted code. The observer's own context must come back with r1 and r3 as they were.
    EXPECT_EQ(calls[i].r1.u64, 0x7000F000u - 256);
    EXPECT_EQ(calls[i].lr, kBind);
  }
  EXPECT_EQ(ctx_.r3.u64, 0u);
  EXPECT_EQ(ctx_.r1.u64, 0x7000F000u);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_HOLD_PROBE object="), 16u);
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_HOLD_PROBE object={:08X} original_addref_return=5 "
                                   "scope=process-diagnostic-only max_objects=16",
                                   held[0])),
            1u);
  // The probe's own event logs the whole ring.
  EXPECT_EQ(log_.Count(fmt::format("QZ7_TEXTURE_LIFETIME object={:08X}", held[0])), 3u);
  // The observation logs one line and the probe event then logs the ring of two, which makes the
  // three above. The probe event is in the second dump only, hence one line for each held object.
  EXPECT_EQ(log_.Count("op=probe-addref caller=82E9FE34"), 16u);
}

}  // namespace
