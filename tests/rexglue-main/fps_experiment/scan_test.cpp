/*
 * Tests four passes over guest memory by placing hand-built records in committed windows and
 * comparing memory and log lines afterwards. Scan finds settings records and leaves their keys in
 * a set, and UnlockGameTime reads such a set to choose which game-time objects to switch; both are
 * called directly. DumpImage and AiScan are thread bodies, so their tests start them under a name
 * and use FakeSleep to grant one sleep at a time. A pass counts as finished once the next sleep
 * has begun, and only then is memory checked.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "toolkit/hook_toolkit.h"

// The scan threads' passes over guest memory. AiScan reads the process's mode string:
// this suite runs in the process of the 60 frames-per-second mode ("aibudget").

namespace {

using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::PageAccess;

// The windows lie 64 KiB apart and 4 KiB of each is committed, so each one forms a region that can
// be protected without touching its neighbours.
constexpr uint32_t kReadWrite = 0x41230000;
constexpr uint32_t kReadOnly = 0x41240000;
constexpr uint32_t kNoAccess = 0x41250000;
constexpr uint32_t kHigh = kReadWrite + 0x80000000;  // its old 32-bit key is kReadWrite's

// Lays out a record that Scan recognises: seven signature words from +28 to +52. The word at +32
// is 30.0f (0x41F00000), the one at +36 is 200.0f, and the byte at +60, logged as VarSim, is left
// unwritten. The second word carries the low half of the address, so a record at window + 0x100
// logs word1=ABCD0100.
void WriteGameTimeSettings(GuestMemory& guest, uint32_t record, uint32_t word0) {
  guest.WriteU32(record, word0);
  guest.WriteU32(record + 4, 0xABCD0000 | (record & 0xFFFF));
  const uint32_t signature[] = {0x41200000, 0x41F00000, 0x43480000, 2, 0xBF800000, 0xFFFFFFFF, 0x3F800000};
  for (uint32_t i = 0; i < 7; ++i) guest.WriteU32(record + 28 + 4 * i, signature[i]);
}

// The six floats are the key, and the bytes at +161 and +162 are the ones logged as Vsync and
// VisualFrameInterpolation. Passing false for with_vsync skips the write at +161, which a record
// placed near the end of its committed memory has no room for.
void WriteClientSettings(GuestMemory& guest, uint32_t record, bool with_vsync = true) {
  const std::pair<uint32_t, uint32_t> values[] = {{40, 0x3CA3D70A},  {68, 0x3C23D70A}, {76, 0x3E4CCCCD},
                                                  {92, 0x3F800000},  {104, 0x3DCCCCCD}, {112, 0x3C23D70A}};
  for (const auto& [offset, value] : values) guest.WriteU32(record + offset, value);
  if (with_vsync) guest.WriteU8(record + 161, 1);
}

// Settings records in a read-write, a read-only and a no-access window and above
// 0x80000000.
class SettingsRecords : public testing::Test {
 protected:
  // The records go in while all windows are still writable; the protection is narrowed only after
  // the loop.
  SettingsRecords() {
    for (uint32_t window : {kReadWrite, kReadOnly, kNoAccess, kHigh}) {
      guest_.Commit(window, 0x1000);
      WriteGameTimeSettings(guest_, window + 0x100, window);
      WriteClientSettings(guest_, window + 0x400);
    }
    guest_.Protect(kReadOnly, 0x1000, PageAccess::kReadOnly);
    guest_.Protect(kNoAccess, 0x1000, PageAccess::kNoAccess);
  }

  GuestMemory guest_;
  LogCapture log_;
};

TEST_F(SettingsRecords, EachRecordIsReportedOnceAndChangedOnlyWhereWritable) {
  SeenObjects seen;
  Scan(guest_.base(), "sim60,var,vfi", seen);
  // A key is twice the address, plus one for ClientSettings, and needs 64 bits. For kHigh + 0x100
  // = 0xC1230100 it is 0x182460200; cut to 32 bits it would be 0x82460200, the key of kReadWrite +
  // 0x100, and one of the two records would be taken for the other. The no-access window adds no
  // entry, which leaves three windows with two records each.
  EXPECT_EQ(seen, (SeenObjects{uint64_t{kReadWrite + 0x100} * 2, uint64_t{kReadWrite + 0x400} * 2 + 1,
                               uint64_t{kReadOnly + 0x100} * 2, uint64_t{kReadOnly + 0x400} * 2 + 1,
                               uint64_t{kHigh + 0x100} * 2, uint64_t{kHigh + 0x400} * 2 + 1}));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST GameTimeSettings guest={:08X} word0={:08X} word1=ABCD0100 "
                                        "MaxSimFps=41F00000 MaxVariableFps=43480000 ClampTicks=2 VarSim=0",
                                        kHigh + 0x100, kHigh)));
  EXPECT_TRUE(log_.Contains(fmt::format("QZ7_FPSTEST ClientSettings guest={:08X} word0=00000000 word1=00000000 "
                                        "Vsync=1 VisualFrameInterpolation=0",
                                        kReadOnly + 0x400)));
  // In both writable windows "sim60" has raised 30.0f to 60.0f, "var" has set the byte at +60 and
  // "vfi" the one at +162.
  for (uint32_t window : {kReadWrite, kHigh}) {
    EXPECT_EQ(guest_.ReadF32(window + 0x100 + 32), 60.0f);
    EXPECT_EQ(guest_.ReadU8(window + 0x100 + 60), 1);
    EXPECT_EQ(guest_.ReadU8(window + 0x400 + 162), 1);
  }
  // The read-only records are logged and remembered like the others, yet keep their values.
  EXPECT_EQ(guest_.ReadF32(kReadOnly + 0x100 + 32), 30.0f);
  EXPECT_EQ(guest_.ReadU8(kReadOnly + 0x100 + 60), 0);
  EXPECT_EQ(guest_.ReadU8(kReadOnly + 0x400 + 162), 0);
  EXPECT_EQ(log_.Count("VisualFrameInterpolation -> 1"), 2u);
  // A second pass: the changed records lost their signature, the others are not logged again.
  log_.Clear();
  guest_.WriteU8(kHigh + 0x400 + 162, 0);
  // The same set is passed in again, since it is what keeps a record from being logged twice. The
  // byte at +162 was cleared first, so a write by this pass would show.
  Scan(guest_.base(), "var", seen);
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST GameTimeSettings"), 0u);
  EXPECT_EQ(log_.Count("QZ7_FPSTEST ClientSettings"), 0u);
  EXPECT_EQ(guest_.ReadU8(kHigh + 0x400 + 162), 0);  // no "vfi" this time
}

TEST_F(SettingsRecords, RecordsCutByTheirRegionAreNotRecognised) {
  const uint32_t window = 0x41300000;
  guest_.Commit(window, 0x1000);
  WriteGameTimeSettings(guest_, window + 0x1000 - 60, 1);  // VarSim would lie behind the region
  WriteClientSettings(guest_, window + 0x1000 - 120, false);  // 64 bytes behind the key do not fit
  SeenObjects seen;
  Scan(guest_.base(), "", seen);
  EXPECT_EQ(seen.count(uint64_t{window + 0x1000 - 60} * 2), 0u);
  EXPECT_EQ(seen.count(uint64_t{window + 0x1000 - 120} * 2 + 1), 0u);
  // The six entries are the fixture's own: two each from the read-write, the read-only and the
  // high window.
  EXPECT_EQ(seen.size(), 6u);
}

// Five objects refer to settings, and only the first meets all conditions: mode 2, rate 30, a
// multiple of 4 as address, settings in the set and a writable page. Each of the others breaks one
// of them and must keep mode 2.
TEST_F(SettingsRecords, UnlockSwitchesTheGameTimesOfFoundSettingsOnly) {
  const uint32_t objects = 0x40100000;
  guest_.Commit(objects, 0x2000);
  // The fields the pass reads: mode at +40, the guest address of the settings at +44 and the rate
  // at +48.
  const auto game_time = [&](uint32_t object, uint32_t mode, uint32_t settings, uint32_t rate) {
    guest_.WriteU32(object + 40, mode);
    guest_.WriteU32(object + 44, settings);
    guest_.WriteU32(object + 48, rate);
  };
  const uint32_t high_settings = kHigh + 0x100;
  game_time(objects + 0x100, 2, high_settings, 30);
  game_time(objects + 0x200, 2, high_settings, 45);
  game_time(objects + 0x302, 2, high_settings, 30);      // not a multiple of 4
  game_time(objects + 0x400, 2, kReadWrite + 0x100, 30);  // settings not seen
  game_time(objects + 0x1100, 2, high_settings, 30);
  guest_.Protect(objects + 0x1000, 0x1000, PageAccess::kReadOnly);
  // The set holds the high GameTimeSettings but only the ClientSettings of the read-write window.
  // The object at +0x400 therefore stays locked although its settings record exists, and it would
  // be switched if keys were compared in 32 bits, where both settings addresses give 0x82460200.
  UnlockGameTime(guest_.base(), SeenObjects{uint64_t{high_settings} * 2, uint64_t{kReadWrite + 0x400} * 2 + 1});
  EXPECT_EQ(guest_.ReadU32(objects + 0x100 + 40), 0u);
  EXPECT_EQ(guest_.ReadU32(objects + 0x200 + 40), 2u);
  EXPECT_EQ(guest_.ReadU32(objects + 0x302 + 40), 2u);
  EXPECT_EQ(guest_.ReadU32(objects + 0x400 + 40), 2u);
  EXPECT_EQ(guest_.ReadU32(objects + 0x1100 + 40), 2u);
  // Comparing the whole list of lines also proves that the four skipped objects log nothing.
  EXPECT_EQ(log_.texts(), std::vector<std::string>{fmt::format("QZ7_FPSTEST GameTime {:08X} mode 2 -> 0 (settings "
                                                               "{:08X})",
                                                               objects + 0x100, high_settings)});
}

// Binary mode matters on Windows, where text mode would turn CR LF into LF and change the size
// under test. A file that can't be opened gives an empty string, so the caller's size check fails
// instead of its reads.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ImageDump, WritesEveryReadableRegionOfTheImageAfterAMinute) {
  GuestMemory guest;
  LogCapture log;
  guest.Commit(0x82000000, 0x2000);
  guest.WriteU32(0x82000000, 0x11223344);
  guest.Commit(0x83000000, 0x1000, PageAccess::kNoAccess);
  guest.Commit(0x84000000, 0x1000);
  guest.WriteU32(0x84000FFC, 0x55667788);
  guest.Protect(0x84000000, 0x1000, PageAccess::kReadOnly);
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_DUMP", DumpImage));
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_DUMP", 1));
  // The thread sleeps a minute before it writes, and the fake records that length without waiting
  // for it.
  EXPECT_EQ(FakeSleep::Lengths("QZ7_TEST_DUMP"), std::vector<uint32_t>{60000});
  FakeSleep::Allow("QZ7_TEST_DUMP", 1);
  ASSERT_TRUE(FakeThreads::AwaitFinished("QZ7_TEST_DUMP", 1));
  wchar_t folder[MAX_PATH] = {};
  GetTempPathW(MAX_PATH, folder);
  const std::filesystem::path path =
      std::filesystem::path(folder) / fmt::format("qz7_image_{}.bin", GetCurrentProcessId());
  // The file is complete here, because the thread has finished. It is read and removed before the
  // checks, so a failed one leaves nothing in the temporary folder.
  const std::string dump = ReadFile(path);
  std::filesystem::remove(path);
  // Each region is written as an 8-byte header, address then size, followed by its bytes. The
  // first takes 0 to 0x2007, so the second header starts at 0x2008. The no-access region at
  // 0x83000000 leaves neither header nor bytes.
  ASSERT_EQ(dump.size(), 8u + 0x2000 + 8u + 0x1000);
  const auto word = [&](size_t at) {
    uint32_t value = 0;
    std::memcpy(&value, dump.data() + at, 4);
    return value;
  };
  EXPECT_EQ(word(0), 0x82000000u);
  EXPECT_EQ(word(4), 0x2000u);
  // Headers are in host byte order, while the region's bytes are copied as the guest holds them,
  // big-endian, and have to be swapped.
  EXPECT_EQ(__builtin_bswap32(word(8)), 0x11223344u);
  EXPECT_EQ(word(8 + 0x2000), 0x84000000u);
  EXPECT_EQ(word(12 + 0x2000), 0x1000u);
  EXPECT_EQ(__builtin_bswap32(word(16 + 0x2000 + 0xFFC)), 0x55667788u);
  // 12288 is 0x2000 + 0x1000: the logged size leaves out the two headers.
  EXPECT_TRUE(log.Contains("QZ7_FPSTEST image dump 12288 bytes"));
}

TEST(AiBudget, EachRecordIsDoubledOnceAndAgainAfterTheGameResetsIt) {
  GuestMemory guest;
  LogCapture log;
  const uint32_t window = 0x41400000;
  guest.Commit(window, 0x2000);
  // A record starts with the word 0x82BC0AF8 and has eight floats from +12 on. The first is the
  // update time under test; the other seven hold 1 to 7 so that the log line shows their order.
  const auto record = [&](uint32_t at, float update_time) {
    guest.WriteU32(at, 0x82BC0AF8);
    guest.WriteF32(at + 12, update_time);
    for (uint32_t i = 1; i < 8; ++i) guest.WriteF32(at + 12 + 4 * i, static_cast<float>(i));
    return at;
  };
  const uint32_t one = record(window + 0x100, 1.0f);
  const uint32_t three = record(window + 0x200, 3.0f);
  const uint32_t ten = record(window + 0x300, 10.0f);
  const uint32_t half = record(window + 0x400, 0.5f);
  const uint32_t sixteen = record(window + 0x500, 16.0f);
  const uint32_t misaligned = record(window + 0x602, 1.0f);
  const uint32_t read_only = record(window + 0x1100, 2.0f);
  guest.Protect(window + 0x1000, 0x1000, PageAccess::kReadOnly);
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_AISCAN", AiScan));
  // The body sleeps before it scans, so sleep 1 comes before pass 1. Pass n is over once sleep n +
  // 1 has begun, which makes the reads after it free of races with the thread.
  const auto pass = [&](uint64_t number) {
    FakeSleep::Allow("QZ7_TEST_AISCAN", 1);
    ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_AISCAN", number + 1));
  };
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_AISCAN", 1));
  pass(1);
  EXPECT_EQ(guest.ReadF32(one + 12), 2.0f);
  EXPECT_EQ(guest.ReadF32(three + 12), 6.0f);
  // 10, 0.5 and 16 stay as they are, while 1 and 3 are doubled: the value itself decides whether a
  // record is changed.
  EXPECT_EQ(guest.ReadF32(ten + 12), 10.0f);
  EXPECT_EQ(guest.ReadF32(half + 12), 0.5f);
  EXPECT_EQ(guest.ReadF32(sixteen + 12), 16.0f);
  EXPECT_EQ(guest.ReadF32(misaligned + 12), 1.0f);
  EXPECT_EQ(guest.ReadF32(read_only + 12), 2.0f);
  // Six of the seven records count: the misaligned one is not found, the read-only one is found
  // but not changed. The line shows the value after doubling, 2 instead of 1.
  EXPECT_TRUE(log.Contains(fmt::format("QZ7_FPSTEST aiscan TimingConstantData count=6 {:08X}[2 | 1 2 3 4 5 6 7]",
                                       one)));
  EXPECT_TRUE(log.Contains(fmt::format("QZ7_FPSTEST aibudget {:08X} UpdateTimePerFrame -> 6", three)));
  // Nothing was reset, so the records keep 2 and 6 instead of growing with each pass.
  pass(2);
  EXPECT_EQ(guest.ReadF32(one + 12), 2.0f);
  EXPECT_EQ(guest.ReadF32(three + 12), 6.0f);
  guest.WriteF32(one + 12, 1.0f);  // the game resets the record
  pass(3);
  EXPECT_EQ(guest.ReadF32(one + 12), 2.0f);
  EXPECT_EQ(guest.ReadF32(three + 12), 6.0f);
  // The three lines are both records in pass 1 and the reset one in pass 3. The aiscan line, in
  // contrast, comes with each pass.
  EXPECT_EQ(log.Count("QZ7_FPSTEST aibudget"), 3u);
  EXPECT_EQ(log.Count("QZ7_FPSTEST aiscan TimingConstantData count=6"), 3u);
  EXPECT_EQ(FakeSleep::Lengths("QZ7_TEST_AISCAN"), (std::vector<uint32_t>{15000, 15000, 15000, 15000}));
}

// What a pass remembers is what it saw: after a level's 4096 records are gone, the
// records of the next level are doubled too.
TEST(AiBudget, RecordsOfALaterLevelAreDoubledAfterManyAreGone) {
  // The thread gets a name of its own, so its sleeps are counted from one, apart from those of the
  // test above.
  GuestMemory guest;
  LogCapture log;
  const uint32_t first_level = 0x41800000;
  const uint32_t next_level = 0x41A00000;
  guest.Commit(first_level, 4096 * 48);
  for (uint32_t i = 0; i < 4096; ++i) {
    guest.WriteU32(first_level + 48 * i, 0x82BC0AF8);
    guest.WriteF32(first_level + 48 * i + 12, 1.0f);
  }
  guest.Commit(next_level, 0x1000);
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_TEST_AISCAN_LEVELS", AiScan));
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_AISCAN_LEVELS", 1));
  FakeSleep::Allow("QZ7_TEST_AISCAN_LEVELS", 1);
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_AISCAN_LEVELS", 2));
  EXPECT_EQ(log.Count("QZ7_FPSTEST aibudget "), 4096u);
  // Decommitting the pages makes all 4096 records unreadable at once, as when a level is unloaded.
  // The new record is written only now, so the first pass can't have seen it.
  ASSERT_TRUE(VirtualFree(guest.Host(first_level), 4096 * 48, MEM_DECOMMIT));
  guest.WriteU32(next_level + 0x40, 0x82BC0AF8);
  guest.WriteF32(next_level + 0x40 + 12, 1.0f);
  FakeSleep::Allow("QZ7_TEST_AISCAN_LEVELS", 1);
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_TEST_AISCAN_LEVELS", 3));
  EXPECT_EQ(guest.ReadF32(next_level + 0x40 + 12), 2.0f);
  EXPECT_TRUE(log.Contains(fmt::format("QZ7_FPSTEST aibudget {:08X} UpdateTimePerFrame -> 2", next_level + 0x40)));
}

}  // namespace
