#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fps_experiment/fps_experiment.h"
#include "fps_experiment/monitor.h"
#include "toolkit/hook_toolkit.h"

// The process runs with FPSTEST_MODE=posprobe and TMP in a folder of its own; the probe
// runs as the module's thread "QZ7_POSPROBE" at the test's pace.

namespace {

using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::ManualClock;

constexpr uint32_t kA = 0x40A00000;
constexpr uint32_t kB = 0x40A00100;
constexpr uint32_t kC = 0x40A00200;
constexpr uint32_t kD = 0x40A00800;
constexpr uint32_t kSoldier = 0x40A10000;
constexpr size_t kRecordBytes = 16 + 4096;

std::filesystem::path PositionFile() {
  wchar_t folder[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, folder);
  return std::filesystem::path(folder) / ("qz7_pos_" + std::to_string(GetCurrentProcessId()) + ".bin");
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// Lets the probe run `passes` more loop passes and waits until it is asleep again.
void RunPasses(uint32_t passes) {
  const uint64_t begun = FakeSleep::Started("QZ7_POSPROBE");
  FakeSleep::Allow("QZ7_POSPROBE", passes);
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_POSPROBE", begun + passes));
}

TEST(PositionProbe, RecordsTheSoldierAtTheEndOfTheChainThenEndsAfterFourMinutes) {
  std::filesystem::remove_all(PositionFile());
  GuestMemory guest;
  LogCapture log;
  guest.CommitGameGlobals();
  guest.Commit(kA, 0x1000);
  guest.Commit(kSoldier, 0x2000);
  guest.WriteU32(0x841350DC, kA);
  guest.WriteU32(kA + 52, kB);
  guest.WriteU32(kB + 184, kC);
  guest.WriteU32(kC, 0x82A3F850);
  guest.WriteU32(kC + 1004, kD);
  guest.WriteU32(kD, kSoldier + 4);
  guest.WriteU32(kSoldier, 0x82AAB0D0);
  guest.WriteU32(kSoldier + 28, 0x1234);  // a source whose upper half is 0: logged as read
  guest.WriteU32(kSoldier + 100, 0xCAFEF00D);
  ASSERT_TRUE(qz7::StartModuleThread("QZ7_POSPROBE", [] { PosProbe(); }));
  ASSERT_TRUE(FakeSleep::AwaitStarted("QZ7_POSPROBE", 1));  // the first 100 ms sleep
  RunPasses(3);
  EXPECT_EQ(ProbedSoldier.load(), kSoldier);
  EXPECT_EQ(log.Count("QZ7_FPSTEST posprobe soldier 40A10000"), 1u);
  EXPECT_TRUE(log.Contains("QZ7_FPSTEST possrc obj=40A10000 src=00001234"));
  const std::string records = ReadAll(PositionFile());
  ASSERT_EQ(records.size(), 3 * kRecordBytes);
  uint32_t soldier = 0, tick = 7;
  std::memcpy(&soldier, records.data() + 8, 4);
  std::memcpy(&tick, records.data() + 12, 4);
  EXPECT_EQ(soldier, kSoldier);
  EXPECT_EQ(tick, 0u) << "no GameTime followed yet";
  EXPECT_EQ(static_cast<uint8_t>(records[16 + 100]), 0xCA) << "the soldier's bytes as in guest memory";
  guest.WriteU32(kD, 0);  // the chain breaks: no record
  RunPasses(1);
  EXPECT_EQ(ReadAll(PositionFile()).size(), 3 * kRecordBytes);
  guest.WriteU32(kD, kSoldier + 4);
  // A source block behind the soldier's +28 counts only while bit 0x40 of the soldier's
  // byte +9 is set; then its bytes +6 and +7 move the source on. Neighbouring bytes differ.
  const uint32_t source = kSoldier + 0x1000;
  guest.FillDistinct(source, 16);
  guest.WriteU32(kSoldier + 28, source);
  const uint32_t moved = source + 16 + 32 * guest.ReadU8(source + 6) + 64 * guest.ReadU8(source + 7);
  const struct {
    uint8_t byte8, byte9, byte10;
    uint32_t source;
  } sources[] = {{0xBF, 0x40, 0xBF, moved}, {0x40, 0xBF, 0x40, source}};
  for (const auto& c : sources) {
    guest.WriteU8(kSoldier + 8, c.byte8);
    guest.WriteU8(kSoldier + 9, c.byte9);
    guest.WriteU8(kSoldier + 10, c.byte10);
    RunPasses(1);
    EXPECT_TRUE(log.Contains(fmt::format("QZ7_FPSTEST possrc obj=40A10000 src={:08X}", c.source))) << c.source;
  }
  ManualClock::Advance(240001);
  FakeSleep::Allow("QZ7_POSPROBE", 1);
  ASSERT_TRUE(FakeThreads::AwaitFinished("QZ7_POSPROBE", 1));
  EXPECT_EQ(ReadAll(PositionFile()).size(), 5 * kRecordBytes);
}

}  // namespace

namespace {

TEST(PositionProbeStart, TheModuleLoadStartsTheProbeThread) {
  fixtures::FakeThreads::HoldNew(true);
  qz7::RunLoadSteps();
  EXPECT_EQ(fixtures::FakeThreads::Started("QZ7_POSPROBE"), 1u);
}

}  // namespace
