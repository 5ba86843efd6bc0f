/*
 * Runs the scan thread's probes over guest regions filled with chosen words and names, and
 * compares their log lines with texts built from the same memory. Each test gets its own
 * GuestProbes fixture, so addresses it doesn't commit are unreadable. Many words are placed just
 * before, across or after a limit of a region, where a probe has to leave them out. The last two
 * tests start Run on a module thread with faked sleeps and check which probes a mode calls, how
 * often and in what order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "toolkit/hook_toolkit.h"

// The scan thread's guest memory probes, on laid-out guest memory, and the order in which
// Run calls them.

namespace {

using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::PageAccess;

// The game time probe looks for this word and takes it as the one at +44 of an object.
constexpr uint32_t kSettingsPointer = 0x6FFAD9B0;
// Entry 0 of the dumped table. The dump goes 16 entries of 12 bytes in both directions from here.
constexpr uint32_t kGameTimeTable = 0x842E9044;

class GuestProbes : public testing::Test {
 protected:
  // The bytes [address, address + length) as upper-case hexadecimal digits.
  std::string Hex(uint32_t address, uint32_t length) const {
    std::string text;
    for (uint32_t at = address; at < address + length; ++at) text += fmt::format("{:02X}", guest_.ReadU8(at));
    return text;
  }

  // An entry is three words: the address of the name, the offset and the type. The probes print
  // the offset in decimal and the type in hexadecimal.
  void WriteEntry(uint32_t entry, uint32_t name, uint32_t offset, uint32_t type) {
    guest_.WriteU32(entry, name);
    guest_.WriteU32(entry + 4, offset);
    guest_.WriteU32(entry + 8, type);
  }

  // "AimScale" in the image, pointed at by one field-description entry.
  void WriteAimScaleEntry() {
    guest_.Commit(0x82100000, 0x1000);
    guest_.WriteString(0x82100010, "AimScale");
    guest_.Commit(0x84100000, 0x1000);
    // The offset 0x123 comes out as 291 in the log.
    WriteEntry(0x84100020, 0x82100010, 0x123, 0x82345678);
  }

  GuestMemory guest_;
  LogCapture log_;
};

TEST_F(GuestProbes, GameTimeProbeLogsTheConstantsAndAtMostTwelveObjects) {
  guest_.Commit(0x84070000, 0x10000);
  guest_.WriteF64(0x84076CC8, 1.0 / 30);
  guest_.WriteF64(0x84076CD0, 0.5);
  guest_.Commit(0x82A40000, 0x10000);
  guest_.WriteF32(0x82A4E148, 30.0f);  // 0x82A00A88, 0x82A00C50 and 0x82A00C58 are not mapped
  const uint32_t edges = 0x40100000;
  guest_.Commit(edges, 0x1000);
  // The object would start 44 bytes before this word, which is 24 bytes below the region.
  guest_.WriteU32(edges + 20, kSettingsPointer);            // its object would begin before the region
  guest_.WriteU32(edges + 0x102, kSettingsPointer);         // not a multiple of 4
  // From the object's start to the region's end there are 152 + 44 = 196 bytes, which is still too
  // few.
  guest_.WriteU32(edges + 0x1000 - 152, kSettingsPointer);  // its object runs past the region
  const uint32_t objects = 0x40200000;
  guest_.Commit(objects, 0x2000);
  // One object more than the probe logs, each with its own first word so that the lines can be
  // told apart.
  for (uint32_t i = 0; i < 13; ++i) {
    const uint32_t object = objects + 0x100 * i;
    guest_.WriteU32(object, 0x82000000 + i);
    guest_.WriteU32(object + 40, 2);
    guest_.WriteU32(object + 44, kSettingsPointer);
    guest_.WriteU32(object + 48, 30);
    guest_.WriteU32(object + 52, 7);
    guest_.WriteF64(object + 80, 1.5);
    guest_.WriteF64(object + 96, 0.25);
  }
  ProbeGameTime(guest_.base());
  const std::vector<std::string> texts = log_.texts();
  // One line of constants and twelve objects. None of the three words near the edges may add to
  // this.
  ASSERT_EQ(texts.size(), 13u);
  EXPECT_EQ(texts[0],
            "QZ7_FPSTEST const 84076CC8=0.03333333333333333 84076CD0=0.5 82A4E148(f)=30 82A00A88(f)=unreadable "
            "82A00C50=unreadable 82A00C58=unreadable");
  EXPECT_EQ(texts[1], "QZ7_FPSTEST gametime? obj=40200000 vt=82000000 mode(+40)=2 +48=30 +52=7 +56=0 +60=0 "
                      "tick(+80)=1.5 +96=0.25");
  // The twelfth object is the one with index 11, at 0x40200B00. The one at 0x40200C00 is dropped.
  EXPECT_EQ(texts[12].rfind("QZ7_FPSTEST gametime? obj=40200B00 ", 0), 0u) << texts[12];
}

TEST_F(GuestProbes, FieldOffsetsListTheAlignedEntriesPointingAtEachPlaceOfAName) {
  WriteAimScaleEntry();
  guest_.WriteString(0x82100100, "AimScale");
  guest_.WriteU32(0x84100042, 0x82100010);  // not a multiple of 4
  WriteEntry(0x84100080, 0x82100100, 7, 1);
  // Eight bytes are left in the region here, and an entry needs twelve.
  guest_.WriteU32(0x84100FF8, 0x82100100);  // the entry would run past the region
  // PacketDrops is nowhere in memory, so it must add no line.
  const std::string_view names[] = {"AimScale", "PacketDrops"};
  FieldOffsets(guest_.base(), names);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_FPSTEST name AimScale entry 84100020 offset=291 type=82345678",
                                                    "QZ7_FPSTEST name AimScale entry 84100080 offset=7 type=00000001"}));
}

// Entries below 0x842E9000 are not readable; a name ends where its region ends.
TEST_F(GuestProbes, FieldTableDumpNamesOnlyReadableLettersInTheImage) {
  guest_.Commit(0x842E8000, 0x2000);
  guest_.Commit(0x82200000, 0x2000);
  guest_.WriteString(0x82200000, "MaxSimFps");
  guest_.WriteString(0x82200020, "9lives");
  // Written without a terminator into the last four bytes before the unreadable page. A reader
  // that went on would return TailMore or fault.
  guest_.WriteBytes(0x82200FFC, "Tail");
  guest_.WriteString(0x82201000, "More");
  guest_.Protect(0x82201000, 0x1000, PageAccess::kNoAccess);
  guest_.Commit(0x84000000, 0x1000);
  guest_.WriteString(0x84000000, "Elsewhere");
  WriteEntry(kGameTimeTable, 0x82200000, 32, 0x82AA0000);
  WriteEntry(kGameTimeTable + 12, 0x84000000, 1, 1);   // not in the image
  WriteEntry(kGameTimeTable + 24, 0x83300000, 2, 2);   // not mapped
  WriteEntry(kGameTimeTable + 36, 0x82200020, 3, 3);   // no letter first
  WriteEntry(kGameTimeTable + 48, 0x82200FFC, 4, 4);   // up to the region's end
  WriteEntry(kGameTimeTable - 72, 0x82200000, 5, 5);  // entry -6, across the page made unreadable
  // Comes after the writes because entry -6 begins in this page. Its name word is at 0x842E8FFC
  // and its other two words at 0x842E9000 and 0x842E9004, so half an entry is readable and it must
  // still count as nameless.
  guest_.Protect(0x842E8000, 0x1000, PageAccess::kNoAccess);
  DumpFields(guest_.base(), kGameTimeTable, "GameTimeSettings");
  std::vector<std::string> expected;
  // All 33 entries get a line, including those whose words are zero or unreadable. Index i stands
  // at position i + 16, so the two named entries 0 and 4 replace positions 16 and 20.
  for (int index = -16; index <= 16; ++index) {
    expected.push_back(fmt::format("QZ7_FPSTEST field GameTimeSettings[{}] (no name)", index));
  }
  expected[16] = "QZ7_FPSTEST field GameTimeSettings[0] MaxSimFps offset=32 type=82AA0000";
  expected[20] = "QZ7_FPSTEST field GameTimeSettings[4] Tail offset=4 type=00000004";
  EXPECT_EQ(log_.texts(), expected);
}

TEST_F(GuestProbes, StringProbeListsEachPlaceBelowTheLimitAndItsFirstSixReferences) {
  guest_.Commit(0x82300000, 0x1000);
  guest_.WriteString(0x82300010, "MaxSimFps");
  guest_.WriteString(0x82300100, "MaxSimFps");
  guest_.Commit(0xA0100000, 0x1000);
  // This copy lies above the address limit of the search and must not be listed.
  guest_.WriteString(0xA0100000, "MaxSimFps");
  const uint32_t refs = 0x40300000;
  guest_.Commit(refs, 0x1000);
  // A reference is printed with the 16 bytes before it and 16 from it on, so all 32 have to lie
  // inside the region. At +4 the first twelve would be missing, and at +0xFF8 the last eight.
  guest_.WriteU32(refs + 4, 0x82300010);  // too close to the region's start
  // Seven references, one more than is listed for a place.
  for (uint32_t k = 0; k < 7; ++k) guest_.WriteU32(refs + 0x100 + 0x40 * k, 0x82300010);
  guest_.WriteU32(refs + 0x800, 0x82300100);
  guest_.WriteU32(refs + 0xFF8, 0x82300100);  // too close to the region's end
  Probe(guest_.base());
  std::vector<std::string> expected = {"QZ7_FPSTEST string 'MaxSimFps' at 82300010"};
  for (uint32_t k = 0; k < 6; ++k) {
    const uint32_t at = refs + 0x100 + 0x40 * k;
    // The expected bytes are read back from guest memory, so neighbouring words don't have to be
    // spelled out.
    expected.push_back(fmt::format("QZ7_FPSTEST   ref at {:08X}: {}", at, Hex(at - 16, 32)));
  }
  expected.push_back("QZ7_FPSTEST string 'MaxSimFps' at 82300100");
  expected.push_back(fmt::format("QZ7_FPSTEST   ref at {:08X}: {}", refs + 0x800, Hex(refs + 0x800 - 16, 32)));
  expected.push_back("QZ7_FPSTEST probe done");
  EXPECT_EQ(log_.texts(), expected);
}

// Places, references and entries in regions apart from each other: every region is walked.
TEST_F(GuestProbes, NameProbesWalkEveryRegion) {
  // The gaps between the regions are uncommitted, so a walk that ended at the first gap would miss
  // the second place, reference or entry of each kind.
  for (const uint32_t region : {0x82300000u, 0x82500000u, 0x40300000u, 0x40500000u, 0x84100000u, 0x84300000u}) {
    guest_.Commit(region, 0x1000);
  }
  guest_.WriteString(0x82300010, "MaxSimFps");
  guest_.WriteString(0x82500010, "MaxSimFps");
  guest_.WriteU32(0x40300100, 0x82300010);
  guest_.WriteU32(0x40500100, 0x82300010);
  guest_.WriteU32(0x40500200, 0x82500010);
  Probe(guest_.base());
  // References are grouped under the place they point to. The one at 0x40500200 therefore follows
  // the second place, although it shares a region with a reference to the first.
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{
                              "QZ7_FPSTEST string 'MaxSimFps' at 82300010",
                              fmt::format("QZ7_FPSTEST   ref at 40300100: {}", Hex(0x40300100 - 16, 32)),
                              fmt::format("QZ7_FPSTEST   ref at 40500100: {}", Hex(0x40500100 - 16, 32)),
                              "QZ7_FPSTEST string 'MaxSimFps' at 82500010",
                              fmt::format("QZ7_FPSTEST   ref at 40500200: {}", Hex(0x40500200 - 16, 32)),
                              "QZ7_FPSTEST probe done"}));
  log_.Clear();
  guest_.WriteString(0x82300100, "AimScale");
  guest_.WriteString(0x82500100, "AimScale");
  WriteEntry(0x84100020, 0x82300100, 1, 1);
  WriteEntry(0x84300020, 0x82300100, 2, 2);
  WriteEntry(0x84300040, 0x82500100, 3, 3);
  const std::string_view names[] = {"AimScale"};
  FieldOffsets(guest_.base(), names);
  EXPECT_EQ(log_.texts(), (std::vector<std::string>{"QZ7_FPSTEST name AimScale entry 84100020 offset=1 type=00000001",
                                                    "QZ7_FPSTEST name AimScale entry 84300020 offset=2 type=00000002",
                                                    "QZ7_FPSTEST name AimScale entry 84300040 offset=3 type=00000003"}));
}

TEST_F(GuestProbes, StringProbeKeepsAtMost4096PlacesOfAName) {
  const uint32_t names = 0x82400000;
  guest_.Commit(names, 0x10000);
  // Nine letters and one byte between them make a step of 10. All 4097 names take 40970 bytes and
  // fit into the 0x10000 committed.
  for (uint32_t i = 0; i < 4097; ++i) guest_.WriteString(names + 10 * i, "MaxSimFps");
  Probe(guest_.base());
  EXPECT_EQ(log_.Count("QZ7_FPSTEST string 'MaxSimFps' at "), 4096u);
  // Index 4095 is the last place kept, and index 4096 is the one too many.
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST string 'MaxSimFps' at {:08X}", names + 10 * 4095)));
  EXPECT_FALSE(log_.Contains(fmt::format("QZ7_FPSTEST string 'MaxSimFps' at {:08X}", names + 10 * 4096)));
}

// A mode string and the lines it must produce. Each run of the game time probe logs one constants
// line, so their count is the number of runs. A full table dump gives 2 * 33 = 66 field lines.
struct ScheduleCase {
  const char* mode;
  size_t constants;
  size_t names;
  size_t scans;
  size_t field_lines;
  bool string_probe;
};

// Run's schedule entries pass one by one (the clock stands still, so each sleep asks for
// its whole delay).
TEST_F(GuestProbes, RunCallsEachProbeAtItsScheduleEntries) {
  WriteAimScaleEntry();
  // The word early replaces the usual schedule: 28 scans instead of 3, and neither the name probe
  // nor the string probe runs, although probe3 or probe is also given.
  const ScheduleCase cases[] = {
      {"probe4,probe3", 3, 1, 3, 0, false},
      {"early,probe4,probe3", 15, 0, 28, 0, false},
      {"probe2,probe4", 1, 0, 0, 66, false},
      {"probe", 0, 0, 0, 0, true},
      {"probe,early", 0, 0, 28, 0, false},
  };
  int number = 0;
  for (const ScheduleCase& run : cases) {
    SCOPED_TRACE(run.mode);
    log_.Clear();
    // A fresh name for each run keeps its sleeps and its finish apart from those of the runs
    // before.
    const std::string thread = fmt::format("QZ7_TEST_PROBES_{}", number++);
    // Granted in advance and more than these schedules use, so the thread passes through without
    // the test stepping it.
    FakeSleep::Allow(thread, 100);
    // The mode is copied into the lambda, which runs on another thread. The leading :: is needed
    // because testing::Test has a private member Run that would be found first.
    ASSERT_TRUE(qz7::StartModuleThread(thread.c_str(), [mode = std::string(run.mode)] { ::Run(mode); }));
    ASSERT_TRUE(FakeThreads::AwaitFinished(thread, 1));
    EXPECT_EQ(log_.Count("QZ7_FPSTEST const "), run.constants);
    EXPECT_EQ(log_.Count("QZ7_FPSTEST name AimScale entry 84100020"), run.names);
    EXPECT_EQ(log_.Count("QZ7_FPSTEST scan at "), run.scans);
    EXPECT_EQ(log_.Count("QZ7_FPSTEST field "), run.field_lines);
    EXPECT_EQ(log_.Count("QZ7_FPSTEST probe done"), run.string_probe ? 1u : 0u);
  }
}

TEST_F(GuestProbes, TableDumpsFollowTheGameTimeProbeAndEndTheThreadBeforeAnyScan) {
  // A single sleep is granted. A thread that went on to a second one would stay there, and the
  // wait for its end would fail.
  FakeSleep::Allow("QZ7_TEST_PROBE2", 1);
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_PROBE2", [] { ::Run("probe2,probe4"); }));
  ASSERT_TRUE(FakeThreads::AwaitFinished("QZ7_TEST_PROBE2", 1));
  const std::vector<std::string> texts = log_.texts();
  // The mode line, the constants, two tables of 33 entries and the closing line. The exact size
  // also rules out any scan line.
  ASSERT_EQ(texts.size(), 1u + 1u + 66u + 1u);
  EXPECT_EQ(texts[0], "QZ7_FPSTEST mode=probe2,probe4 scanning guest memory");
  EXPECT_EQ(texts[1].rfind("QZ7_FPSTEST const ", 0), 0u);
  EXPECT_EQ(texts[2], "QZ7_FPSTEST field GameTimeSettings[-16] (no name)");
  EXPECT_EQ(texts[35], "QZ7_FPSTEST field ClientSettings[-16] (no name)");
  EXPECT_EQ(texts[68], "QZ7_FPSTEST probe2 done");
  EXPECT_EQ(FakeSleep::Lengths("QZ7_TEST_PROBE2"), std::vector<uint32_t>{60000});
}

}  // namespace
