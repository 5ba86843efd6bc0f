/*
 * Drives the hook sub_82E73440 with hand-built guest registers and checks which texture pointer it
 * passes on to the translated function and what it logs. A double stands in for that function and
 * records the registers of each call, so a test compares what went into the hook with what came
 * out. Textures, type tables and materials are laid out in guest memory first, some of them on
 * purpose outside the accepted ranges or on pages that cannot be read. The reports and the set of
 * pairs already seen outlive a single test, so tests use fresh objects, compare relative numbers,
 * or run alone in a process.
 */
#include "stability_guard/stability_guard.h"

#include <gtest/gtest.h>
#include <rex/translated.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/log_capture.h"
#include "fixtures/texture_objects.h"

namespace {

using fixtures::GuestMemory;
using fixtures::GuestObjects;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kBind = 0x82E73440;
// As the link register, this return address marks a bind as coming from the material code. Only
// then does the hook read r9, r28 and r29 as parameter, material and entry.
constexpr uint32_t kMaterialCall = 0x82E9FE34;
constexpr uint32_t kTable = fixtures::kTextureTypeTables;

class TextureBind : public testing::Test {
 protected:
  // The double has to be programmed and the default type table written before a bind, because
  // Texture() points new objects at kTable unless told otherwise.
  TextureBind() : objects_(guest_, fixtures::NextObjectWindow(), 0x100000) {
    FindDouble(kBind)->Program();
    fixtures::TextureTypeTable(guest_, kTable);
  }
  ~TextureBind() override { FindDouble(kBind)->Reset(); }

  // The registers the game's bind was given.
  PPCContext Bind(uint64_t texture, uint32_t caller = 0x82E80000, uint32_t slot = 2) {
    // All registers not set here are zero. The slot, the 0x101 and the caller come back in the
    // report as slot=2, srgb=1 and caller=, so changing a default also changes the expected lines.
    PPCContext ctx{};
    ctx.r1.u64 = 0x7000F000;
    ctx.r3.u64 = 0x40001230;
    ctx.r4.u64 = slot;
    ctx.r5.u64 = texture;
    ctx.r6.u64 = 0x101;
    ctx.lr = caller;
    // The count is compared before and after because the hook must forward each bind exactly once,
    // also when it replaces the texture. The result is the context the double received, not the
    // local ctx, since that is what the game would work with.
    const uint64_t calls = FindDouble(kBind)->call_count();
    sub_82E73440(ctx, guest_.base());
    EXPECT_EQ(FindDouble(kBind)->call_count(), calls + 1);
    return FindDouble(kBind)->calls().back();
  }
  uint32_t Texture(uint32_t type_table = kTable) { return fixtures::TextureObject(objects_, type_table); }

  // Must stay declared before objects_, whose constructor takes it: members are built in the order
  // of their declaration.
  GuestMemory guest_;
  fixtures::LogCapture log_;
  GuestObjects objects_;
};

// Pins the accepted range for a type table and for its slot 14: 0x82A00000 is the first address
// taken, 0x843A0000 the first refused. The remaining cases are objects or tables that cannot be
// read at all. A refused texture becomes 0, the same value a caller passes to ask for the default.
TEST_F(TextureBind, OnlyLiveTexturesReachTheGame) {
  const uint32_t valid = Texture();
  const uint32_t outside = Texture(0x843A0000);
  // A table is written at the refused address too, so the range check alone can turn this texture
  // down and not a failed read. The table just below the image is laid out for the same reason.
  fixtures::TextureTypeTable(guest_, 0x843A0000);
  const uint32_t lowest = Texture(fixtures::TextureTypeTable(guest_, 0x82A00000, 0x82A00000));
  const uint32_t below = Texture(fixtures::TextureTypeTable(guest_, 0x829FFFF0));
  const uint32_t slot_outside = Texture(fixtures::TextureTypeTable(guest_, kTable + 0x100, 0x843A0000));
  const uint32_t slot_last = Texture(fixtures::TextureTypeTable(guest_, kTable + 0x200, 0x8439FFFF));
  // Inside the accepted range, but no table is laid out there, so here it is the read that
  // decides.
  const uint32_t table_unmapped = Texture(0x83F00000);
  // Released objects: their pages no-access, guarded or given back.
  const uint32_t released = 0x40A00000;
  guest_.Commit(released, 0x3000);
  // Each page gets a valid table pointer while it is still writable. Changing the protection first
  // would make these writes fault, and without the pointers the objects would be refused for their
  // content instead of their page.
  for (uint32_t page = 0; page < 3; ++page) guest_.WriteU32(released + 0x1000 * page, kTable);
  guest_.Protect(released, 0x1000, PageAccess::kNoAccess);
  guest_.Protect(released + 0x1000, 0x1000, PageAccess::kGuard);
  ASSERT_TRUE(VirtualFree(guest_.Host(released + 0x2000), 0x1000, MEM_DECOMMIT));
  // At 0xFFFFFFFE a four-byte read would run past the end of the 32-bit space, and 0xFFF0 lies
  // under the lowest address taken for an object. The entry with high bits set shows that only the
  // low 32 bits name the texture.
  const struct {
    const char* name;
    uint64_t texture;
    uint32_t bound;
  } cases[] = {
      {"null asks for the default", 0, 0},
      {"live", valid, valid},
      {"live, high bits set", 0xFFFFFFFF00000000ull | valid, valid},
      {"table at the image end", outside, 0},
      {"table at the image start, slot 14 too", lowest, lowest},
      {"table below the image", below, 0},
      {"slot 14 at the image end", slot_outside, 0},
      {"slot 14 at the last image byte", slot_last, slot_last},
      {"table in the image but unmapped", table_unmapped, 0},
      {"object on a no-access page", released, 0},
      {"object on a guard page", released + 0x1000, 0},
      {"object on a decommitted page", released + 0x2000, 0},
      {"object below 0x10000", 0xFFF0, 0},
      {"object at the top of the space", 0xFFFFFFFE, 0},
  };
  for (const auto& c : cases) {
    const PPCContext bound = Bind(c.texture);
    // Only the low half is compared, as one case carries high bits. The slot and the flags must
    // arrive untouched even when the texture was replaced.
    EXPECT_EQ(bound.r5.u32, c.bound) << c.name;
    EXPECT_EQ(bound.r4.u64, 2u) << c.name;
    EXPECT_EQ(bound.r6.u64, 0x101u) << c.name;
  }
  // Here the full 64 bits count: a live texture passes through unchanged, and a replaced one
  // leaves no stale upper half behind.
  EXPECT_EQ(Bind(valid).r5.u64, valid);
  EXPECT_EQ(Bind(released + 0x2000).r5.u64, 0u);
}

TEST_F(TextureBind, ATextureFreedAndBoundAgainWithin49MsIsReplaced) {
  constexpr uint32_t kPage = 0x40A10000;
  guest_.Commit(kPage, 0x1000);
  guest_.WriteU32(kPage, kTable);
  // This first bind makes the guard remember the page as readable. Without it the second bind
  // would simply ask again and never reach the case under test, a remembered answer that is no
  // longer true.
  EXPECT_EQ(Bind(kPage).r5.u64, kPage);
  ASSERT_TRUE(VirtualFree(guest_.Host(kPage), 0x1000, MEM_DECOMMIT));
  EXPECT_EQ(Bind(kPage).r5.u64, 0u);  // the clock stands still: within the answers cached above
  // The type table is reported as 00000000 because the read of the vanished object yielded
  // nothing.
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_TEXTURE_GUARD invalid texture {:08X} (vtable 00000000", kPage)));
}

// The first line that holds the fragment.
std::string LineWith(const fixtures::LogCapture& log, const std::string& fragment) {
  for (const std::string& text : log.texts()) {
    if (text.find(fragment) != std::string::npos) return text;
  }
  return {};
}

// The number a report line ends with: "(#<n>)".
uint32_t ReportNumber(const fixtures::LogCapture& log, const std::string& fragment) {
  // Takes the last "(#" of the line, and stoul stops at the closing bracket: "(#17)" gives 17. A
  // result of 0 means that no line holds the fragment.
  for (const std::string& text : log.texts()) {
    if (text.find(fragment) == std::string::npos) continue;
    const size_t hash = text.rfind("(#");
    return static_cast<uint32_t>(std::stoul(text.substr(hash + 2)));
  }
  return 0;
}

// A pair is a texture together with its caller. Of the four binds the second repeats a pair and is
// counted without a line, so the lines carry n, n+2 and n+3.
TEST_F(TextureBind, AnInvalidPairIsReportedOnceWhileEveryBindIsCounted) {
  const uint32_t first = Texture(0x90000000);
  const uint32_t second = Texture(0x90000000);
  EXPECT_EQ(Bind(first, 0x82E81110).r5.u64, 0u);
  EXPECT_EQ(Bind(first, 0x82E81110).r5.u64, 0u);
  EXPECT_EQ(Bind(second, 0x82E81110).r5.u64, 0u);
  EXPECT_EQ(Bind(first, 0x82E82220).r5.u64, 0u);
  const std::string first_line = fmt::format("invalid texture {:08X} (vtable 90000000, [14] 00000000) slot=2 srgb=1 "
                                             "context=40001230 caller=82E81110, bound default instead",
                                             first);
  EXPECT_EQ(log_.Count(first_line), 1u);
  EXPECT_EQ(log_.Count(fmt::format("invalid texture {:08X}", second)), 1u);
  EXPECT_EQ(log_.Count(fmt::format("invalid texture {:08X}", first)), 2u);
  const uint32_t number = ReportNumber(log_, first_line);
  // Compared with the first number rather than a constant, since other tests in the same process
  // may have counted invalid binds before.
  EXPECT_EQ(ReportNumber(log_, fmt::format("invalid texture {:08X}", second)), number + 2);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_ORIGIN"), 0u);
}

TEST_F(TextureBind, AnInvalidMaterialTextureShowsWhereItCameFrom) {
  // Slot 14 holds an address outside the image, which makes each texture built on this table
  // invalid although the table itself can be read.
  const uint32_t table = fixtures::TextureTypeTable(guest_, kTable + 0x300, 0x12345678);
  const uint32_t material = objects_.Allocate(800);
  // Twelve words from offset 688 are what the report prints as material_tail. Numbering them shows
  // a wrong start or length: the last one, +2C, is word 11 and so AA00000B.
  for (uint32_t i = 0; i < 12; ++i) guest_.WriteU32(material + 688 + 4 * i, 0xAA000000 + i);
  const uint32_t entry = objects_.Allocate(64);
  guest_.WriteU32(entry, 0xEE000000);
  const uint32_t parameter = objects_.Allocate(32);
  const uint32_t other_parameter = objects_.Allocate(32);
  // Three values for r9: the parameter that holds the texture at +16, one that does not, and null.
  // The first parameter is updated in every round, so the match depends on the register alone.
  for (const uint32_t given : {parameter, other_parameter, 0u}) {
    log_.Clear();
    const uint32_t texture = Texture(table);  // a new pair each time
    guest_.WriteU32(parameter + 16, texture);
    PPCContext ctx{};
    ctx.r4.u64 = 1;
    ctx.r5.u64 = texture;
    ctx.r9.u64 = given;
    ctx.r28.u64 = material;
    // The register points 39 bytes past the start of the entry, and the hook has to step back by
    // that much to report entry= and its words.
    ctx.r29.u64 = entry + 39;
    ctx.lr = kMaterialCall;
    sub_82E73440(ctx, guest_.base());
    EXPECT_EQ(FindDouble(kBind)->calls().back().r5.u64, 0u);
    ASSERT_EQ(log_.Count("QZ7_TEXTURE_ORIGIN"), 1u) << given;
    const std::string origin = log_.texts().back();
    const bool matches = given == parameter;
    EXPECT_NE(origin.find(fmt::format("material={:08X} entry={:08X} parameter={:08X} parameter_matches={} texture={:08X} "
                                      "material_tail: +0=AA000000",
                                      material, entry, given, matches, texture)),
              std::string::npos)
        << origin;
    EXPECT_NE(origin.find(" +2C=AA00000B entry_words: +0=EE000000"), std::string::npos) << origin;
    // The words of the parameter are dumped only if its word at +10, decimal 16, is the bound
    // texture. Otherwise the report says so and goes straight on to the texture.
    const std::string parameter_words =
        matches ? fmt::format("parameter_words: +0=00000000 +4=00000000 +8=00000000 +C=00000000 +10={:08X} +14=", texture)
                : "parameter_words: not proven texture_words:";
    EXPECT_NE(origin.find(parameter_words), std::string::npos) << origin;
  }
}

TEST_F(TextureBind, WordDumpsMarkWhatCannotBeRead) {
  guest_.Commit(0x40B00000, 0x1000);
  guest_.Commit(0x40B01000, 0x1000, PageAccess::kNoAccess);
  guest_.WriteU32(0x40B00FF8, 0x11111111);
  guest_.WriteU32(0x40B00FFC, 0x22222222);
  // Each word is judged by itself: two lie at the end of the readable page, the next two on the
  // no-access page. One bad word must not hide the good ones before it.
  EXPECT_EQ(DumpGuestWords(guest_.base(), 0x40B00FF8, 4), " +0=11111111 +4=22222222 +8=unreadable +C=unreadable");
  EXPECT_EQ(DumpGuestWords(guest_.base(), 0, 4), " null");
  EXPECT_EQ(DumpGuestWords(guest_.base(), 0xFFFFFFFC, 2), " +0=unreadable +4=unreadable");
  // This word straddles the boundary with two bytes on each page, and half a word counts as
  // unreadable.
  EXPECT_EQ(DumpGuestWords(guest_.base(), 0x40B00FFE, 1), " +0=unreadable");
  EXPECT_EQ(DumpGuestWords(guest_.base(), 0x40B00000, 0), "");
}

// Alone in its process: the report set fills here.
TEST_F(TextureBind, FullReportsStillReplaceEveryInvalidTexture) {
  const uint32_t texture = Texture(0x90000000);
  // Every caller makes a new pair, 300 against room for 256. The last 44 binds are no longer
  // reported but must still be replaced.
  for (uint32_t caller = 0; caller < 300; ++caller) {
    EXPECT_EQ(Bind(texture, 0x82E90000 + 4 * caller).r5.u64, 0u);
  }
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_GUARD invalid texture"), 256u);
  // Index 255 gives 0x82E90000 + 4 * 255 = 0x82E903FC, the last pair that fits. The exact number
  // holds only if nothing was counted earlier in the process.
  EXPECT_EQ(ReportNumber(log_, "caller=82E903FC"), 256u);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_GUARD hook active"), 1u);
  EXPECT_TRUE(log_.Contains("QZ7_TEXTURE_GUARD hook active, fallback enabled"));
}

// With QZ7_MATERIAL_BIND_TRACE.
class MaterialTrace : public TextureBind {
 protected:
  // A bind of the material's slot 0 from the material call, with the label at the entry.
  void BindMaterial(uint32_t material, uint32_t texture, uint32_t entry, uint32_t slot = 0) {
    // Bind() cannot be used here because the trace needs the material in r28 and the entry,
    // shifted by 39, in r29.
    PPCContext ctx{};
    ctx.r3.u64 = 0x40001230;
    ctx.r4.u64 = slot;
    ctx.r5.u64 = texture;
    ctx.r6.u64 = 1;
    ctx.r28.u64 = material;
    ctx.r29.u64 = entry + 39;
    ctx.lr = kMaterialCall;
    sub_82E73440(ctx, guest_.base());
  }
  uint32_t Label(const std::string& text) {
    // The text is written byte for byte, so a caller that wants a terminator puts it into the
    // string.
    const uint32_t at = objects_.Allocate(static_cast<uint32_t>(text.size()) + 1);
    guest_.WriteBytes(at, text);
    return at;
  }
};

TEST_F(MaterialTrace, EachNewMaterialTexturePairIsTracedWithItsSource) {
  const uint32_t valid = Texture();
  const uint32_t invalid = Texture(0x90000000);
  const uint32_t label = Label(std::string("Materials/Wall_01") + '\0');
  // 62 characters and the terminator are the longest label accepted. With 63 the terminator comes
  // too late, and the label is reported as unreadable.
  const uint32_t longest = Label(std::string(62, 'L') + '\0');
  const uint32_t endless = Label(std::string(63, 'M') + '\0');
  // The six characters end exactly at 0x40C01000, the end of the committed page, so the search for
  // a terminator leaves readable memory.
  const uint32_t at_region_end = 0x40C00FFA;
  guest_.Commit(0x40C00000, 0x1000);
  guest_.WriteBytes(at_region_end, "Edge_1");
  const struct {
    uint32_t material;
    uint32_t texture;
    uint32_t entry;
    std::string expected;
  } cases[] = {
      {0x40E00000, 0, label, "texture=00000000 source=explicit-default srgb=1"},
      {0x40E00000, valid, label, "source=valid-object srgb=1 entry="},
      {0x40E00000, invalid, label, "source=guard-default"},
      {0x40E00004, valid, longest, "label=" + std::string(62, 'L') + " vtable="},
      {0x40E00008, valid, endless, "label=unreadable vtable="},
      {0x40E0000C, valid, at_region_end, "label=unreadable vtable="},
      {0x40E00010, valid, 0xFFF0, "label=unreadable vtable="},
  };
  for (const auto& c : cases) {
    log_.Clear();
    BindMaterial(c.material, c.texture, c.entry);
    ASSERT_EQ(log_.Count("QZ7_MATERIAL_BIND"), 1u) << c.expected;
    const std::string line = LineWith(log_, "QZ7_MATERIAL_BIND");
    EXPECT_NE(line.find(c.expected), std::string::npos) << line;
  }
  log_.Clear();
  // None of these three may log: two repeat a pair already traced, and the one with a new material
  // binds slot 1, while only slot 0 is traced.
  BindMaterial(0x40E00000, valid, label);
  BindMaterial(0x40E00014, valid, label, 1);
  BindMaterial(0x40E00000, 0, label);
  EXPECT_EQ(log_.Count("QZ7_MATERIAL_BIND"), 0u);
  BindMaterial(0x40E00018, valid, label);
  ASSERT_EQ(log_.Count("QZ7_MATERIAL_BIND"), 1u);
  const std::string line = LineWith(log_, "QZ7_MATERIAL_BIND");
  EXPECT_NE(line.find(fmt::format(
                "QZ7_MATERIAL_BIND material=40E00018 context=40001230 slot=0 texture={:08X} source=valid-object srgb=1 "
                "entry={:08X} label=Materials/Wall_01 vtable={:08X} fn14=82CB1000 texture_words: +0={:08X} +4=7E570001",
                valid, label, kTable, kTable)),
            std::string::npos)
      << line;
}

// With QZ7_NO_TEXTURE_GUARD and QZ7_MATERIAL_BIND_TRACE, alone in its process.
TEST_F(MaterialTrace, WithoutTheGuardInvalidTexturesReachTheGame) {
  // The same kind of texture that the guard would turn into 0 must arrive as it is, on the first
  // bind and on a repeat. The trace still recognises it as invalid and names it so, but no
  // replacement is reported.
  const uint32_t invalid = Texture(0x90000000);
  EXPECT_EQ(Bind(invalid).r5.u64, invalid);
  EXPECT_EQ(Bind(invalid).r5.u64, invalid);
  EXPECT_EQ(log_.Count("QZ7_TEXTURE_GUARD hook active"), 1u);
  EXPECT_TRUE(log_.Contains("QZ7_TEXTURE_GUARD hook active, fallback disabled"));
  BindMaterial(0x40E00000, invalid, Label(std::string("M") + '\0'));
  EXPECT_EQ(FindDouble(kBind)->calls().back().r5.u64, invalid);
  EXPECT_TRUE(log_.Contains("source=invalid-unguarded"));
  EXPECT_EQ(log_.Count("invalid texture"), 0u);
}

}  // namespace
