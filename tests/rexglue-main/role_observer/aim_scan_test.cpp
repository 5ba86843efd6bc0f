/*
 * Drives the aim scanner's thread one sleep at a time and checks the snapshot files, log lines,
 * beeps and guest memory it leaves behind. The thread blocks in a fake sleep; a test sets keys or
 * memory, allows a sleep, and waits for the next one to begin, at which point the scanner's work
 * is done and can be inspected. F5 writes a snapshot, which is parsed back here, and F2 runs the
 * test of the addresses in candidates.txt. The scanner outlives the single tests, so the count of
 * snapshots written is shared between them and has to match its own numbering.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fixtures/guest_memory.h"
#include "fixtures/guest_objects.h"
#include "fixtures/hook_fakes.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "toolkit/hook_toolkit.h"
#include "role_observer/role_observer.h"

// The aim scanner's own thread, with fake keys, sleeps and beeps, over guest memory the
// tests lay out. AimScan runs with QZ7_AIM_SCAN naming the folder below (its thread and
// snapshot numbers live for the whole process, so the tests count the snapshots written);
// AimScanTooLong with a value longer than its buffer (see tests/CMakeLists.txt).

namespace {

using fixtures::FakeBeeper;
using fixtures::FakeKeyboard;
using fixtures::FakeSleep;
using fixtures::FakeThreads;
using fixtures::GuestMemory;
using fixtures::LogCapture;
using fixtures::PageAccess;
using fixtures::PlayerLists;
using Beeps = std::vector<std::pair<uint32_t, uint32_t>>;

// Names both the environment variable and the thread whose sleeps the fakes count.
constexpr char kThread[] = "QZ7_AIM_SCAN";
constexpr char kFolder[] = "qz7_aim_scan_test";
constexpr int kF5 = 0x74;
constexpr int kF2 = 0x71;
const Beeps kDoneBeeps{{1200, 70}, {1200, 70}};
const Beeps kFailedBeep{{300, 600}};

// Has to rise by one for each snapshot that is written, and stay put when one fails; otherwise
// later tests look for the wrong file name.
uint32_t snapshots_written = 0;  // by this process's scanner

std::string Hex(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", value);
  return text;
}

uint32_t LE32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  // Goes from the highest byte down, so the bytes 78 56 34 12 give 0x12345678. The cast keeps
  // bytes from 0x80 up from being sign-extended into the higher bits. The caller makes sure that
  // four bytes are there.
  for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// A snapshot read back. An address that occurs twice would appear twice in order but once in
// blocks, where the later bytes win.
struct SnapshotFile {
  uint32_t count = 0;
  std::map<uint32_t, std::string> blocks;  // address -> bytes
  std::vector<uint32_t> order;
  bool well_formed = false;
};

// Reads the four characters QZ7S and a block count, then for each block its address, its size and
// that many bytes. With one block of 5120 bytes the file ends at 8 + 8 + 5120 = 5136. An early
// return leaves well_formed false.
SnapshotFile ParseSnapshot(const std::filesystem::path& path) {
  const std::string bytes = fixtures::ReadFile(path);
  SnapshotFile file;
  if (bytes.size() < 8 || bytes.compare(0, 4, "QZ7S") != 0) return file;
  file.count = LE32(bytes, 4);
  size_t at = 8;
  while (at + 8 <= bytes.size()) {
    const uint32_t address = LE32(bytes, at);
    const uint32_t size = LE32(bytes, at + 4);
    if (at + 8 + size > bytes.size()) return file;
    file.blocks[address] = bytes.substr(at + 8, size);
    file.order.push_back(address);
    at += 8 + size;
  }
  // One to seven stray bytes at the end stop the loop before the file's end, so they fail this
  // check, as does a header count that differs from the blocks found.
  file.well_formed = at == bytes.size() && file.order.size() == file.count;
  return file;
}

std::filesystem::path SnapshotPath(uint32_t number) {
  return std::filesystem::path(kFolder) / ("aim-scan-" + std::to_string(number) + ".bin");
}

class AimScan : public testing::Test {
 protected:
  AimScan() : lists_(guest_), window_(fixtures::NextObjectWindow()) {
    std::filesystem::create_directories(kFolder);
    // The entry {0, 0} is the human player: without it the scanner reports that there is none.
    lists_.Write({{0, 0}, {1, 1}});
    guest_.Commit(window_, 0x10000);
    ObservedGuestBase.store(guest_.base());
    FakeKeyboard::Reset();
  }
  void SetUp() override {
    qz7::RunLoadSteps();
    // Counts sleeps since the process began, so this waits for the new thread in the first test
    // and is already met in later ones.
    ASSERT_TRUE(FakeSleep::AwaitStarted(kThread, 1));
    Poll(false, false);  // forgets the keys an earlier test left down
    FakeBeeper::Clear();
  }
  ~AimScan() override {
    // Takes the base away before guest_ is destroyed, which happens after this body, so the
    // surviving thread does not find a pointer to released memory.
    ObservedGuestBase.store(nullptr);
    FakeKeyboard::Reset();
    // With an error code remove_all does not throw for a file system error, which would end the
    // process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(kFolder, ignored);
  }

  // Lets the scanner poll once with the keys as given; returns once it sleeps again.
  void Poll(bool f5, bool f2) {
    FakeKeyboard::SetKeyDown(kF5, f5);
    FakeKeyboard::SetKeyDown(kF2, f2);
    AllowOneSleep();
  }
  void AllowOneSleep() {
    // Read before the sleep is allowed. Read afterwards, it could already include the scanner's
    // next sleep, and the wait would be for one too many.
    const uint64_t begun = FakeSleep::Started(kThread);
    FakeSleep::Allow(kThread, 1);
    ASSERT_TRUE(FakeSleep::AwaitStarted(kThread, begun + 1));
  }
  void Press(int key) {
    Poll(key == kF5, key == kF2);
    // The poll with both keys up lets the next press count as a new one.
    Poll(false, false);
  }
  // F5 pressed and released: the number of the snapshot written.
  uint32_t Snapshot() {
    Press(kF5);
    return ++snapshots_written;
  }
  void WriteCandidates(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    ASSERT_TRUE(fixtures::WriteFile(std::filesystem::path(kFolder) / "candidates.txt", text));
  }

  // Declared before lists_, which is constructed from it.
  GuestMemory guest_;
  PlayerLists lists_;
  uint32_t window_;
};

TEST_F(AimScan, SnapshotHoldsThePointerGraphOfThePlayerAndSoldierAsStored) {
  const uint32_t player = lists_.Player(0);
  // The blocks form a chain: player to pass0 to pass1 to pass2. Each pass reads fewer bytes of a
  // block for pointers than the snapshot stores: pass0 is stored with 2048 bytes, but the pointer
  // at 0x7FC (2044) lies past the 1024 that are searched.
  const uint32_t pass0 = window_, pass1 = window_ + 0x2000, pass2 = window_ + 0x3000;
  guest_.WriteU32(player + 0x100, pass0);
  guest_.WriteU32(player + 0x104, window_ + 0xFFC0);  // 64 bytes before the window ends
  guest_.WriteU32(player + 0x108, window_ + 0xFFF0);  // 16: no block
  guest_.WriteU32(player + 0x10C, window_ + 0x5002);  // not a multiple of 4
  guest_.WriteU32(player + 0x110, 0x90000000);        // above the range
  guest_.WriteU32(pass0 + 0x10, pass1);
  guest_.WriteU32(pass0 + 0x7FC, window_ + 0x1000);  // beyond pass 1's 1024 bytes
  // 0xFC is the last word within the 256 bytes searched, so this pointer is still followed.
  guest_.WriteU32(pass1 + 0xFC, pass2);
  guest_.WriteU32(pass1 + 0x104, window_ + 0x6000);  // beyond pass 2's 256 bytes
  guest_.WriteU32(pass2, window_ + 0x4000);          // added in the last pass: not scanned
  guest_.WriteU32(pass2 + 0x20, 0x3F800000);

  LogCapture log;
  const uint32_t number = Snapshot();
  const SnapshotFile file = ParseSnapshot(SnapshotPath(number));
  ASSERT_TRUE(file.well_formed);
  ASSERT_GE(file.order.size(), 2u);
  EXPECT_EQ(file.order[0], player);
  EXPECT_EQ(file.order[1], lists_.Soldier(0));
  const std::map<uint32_t, size_t> sizes{{player, 5120}, {lists_.Soldier(0), 5120}, {pass0, 2048},
                                         {window_ + 0xFFC0, 64}, {pass1, 1024},      {pass2, 1024}};
  for (const auto& [address, size] : sizes) {
    ASSERT_TRUE(file.blocks.count(address)) << Hex(address);
    EXPECT_EQ(file.blocks.at(address).size(), size) << Hex(address);
  }
  for (const uint32_t absent : {window_ + 0xFFF0, window_ + 0x5002, window_ + 0x1000, window_ + 0x6000,
                                window_ + 0x4000, 0x90000000u}) {
    EXPECT_FALSE(file.blocks.count(absent)) << Hex(absent);
  }
  for (const auto& [address, bytes] : file.blocks) {
    // Block contents keep the guest's byte order; the little-endian reading applies to the file's
    // own header fields.
    EXPECT_EQ(std::memcmp(bytes.data(), guest_.Host(address), bytes.size()), 0) << Hex(address);
  }
  EXPECT_TRUE(log.Contains("QZ7_AIM_SCAN key F5 base=set"));
  EXPECT_TRUE(log.Contains("QZ7_AIM_SCAN " + std::to_string(number) + " player=" + Hex(player) +
                           " soldier=" + Hex(lists_.Soldier(0)) + " blocks=" + std::to_string(file.count)));
  EXPECT_EQ(FakeBeeper::Played(), kDoneBeeps);
}

TEST_F(AimScan, ABlockNoLongerReadableWhenWrittenIsLeftOutAndTheCountStaysRight) {
  guest_.WriteU32(lists_.Player(0) + 0x100, window_);
  guest_.WriteU32(window_ + 0x10, window_ + 0x800);
  // Shows that the window is in the snapshot while readable, and makes the scanner remember it as
  // such for the second one.
  ASSERT_TRUE(ParseSnapshot(SnapshotPath(Snapshot())).blocks.count(window_));
  // The scanner's cached answer for the window still says readable.
  guest_.Protect(window_, 0x10000, PageAccess::kNoAccess);
  const SnapshotFile file = ParseSnapshot(SnapshotPath(Snapshot()));
  ASSERT_TRUE(file.well_formed);
  EXPECT_TRUE(file.blocks.count(lists_.Player(0)));
  for (const auto& [address, bytes] : file.blocks) {
    EXPECT_FALSE(address >= window_ && address < window_ + 0x10000) << Hex(address);
  }
}

TEST_F(AimScan, KeysFireOnceWhenTheyGoDownWithTheGameInFront) {
  LogCapture log;
  FakeKeyboard::SetOwnProcessInFront(false);
  Press(kF5);
  EXPECT_EQ(log.Count("QZ7_AIM_SCAN key"), 0u);
  FakeKeyboard::SetOwnProcessInFront(true);
  Poll(true, false);
  Poll(true, false);  // held: no second snapshot
  Poll(false, false);
  // Counted by hand, since the polls above did not go through Snapshot.
  const uint32_t first = ++snapshots_written;
  EXPECT_EQ(log.Count("QZ7_AIM_SCAN key F5"), 1u);
  const uint32_t second = Snapshot();
  EXPECT_EQ(second, first + 1);
  EXPECT_TRUE(std::filesystem::exists(SnapshotPath(first)));
  EXPECT_TRUE(std::filesystem::exists(SnapshotPath(second)));
  EXPECT_FALSE(std::filesystem::exists(SnapshotPath(second + 1)));
}

TEST_F(AimScan, BothKeysInOnePollRunTheCandidateTest) {
  LogCapture log;
  Poll(true, true);
  Poll(false, false);
  EXPECT_TRUE(log.Contains("QZ7_AIM_SCAN key F5 base=set"));
  EXPECT_TRUE(log.Contains("QZ7_AIM_TEST no candidates.txt"));
  // F5 is logged, yet the next snapshot number has no file: F2 wins when both go down together.
  EXPECT_FALSE(std::filesystem::exists(SnapshotPath(snapshots_written + 1)));
  EXPECT_EQ(FakeBeeper::Played(), kFailedBeep);
}

TEST_F(AimScan, WithoutGuestMemoryOrHumanPlayerNothingIsWritten) {
  LogCapture log;
  ObservedGuestBase.store(nullptr);
  Press(kF5);
  EXPECT_TRUE(log.Contains("QZ7_AIM_SCAN key F5 base=null"));
  EXPECT_TRUE(FakeBeeper::Played().empty());
  ObservedGuestBase.store(guest_.base());
  lists_.Write({{1, 1}});
  Press(kF5);
  EXPECT_TRUE(log.Contains("QZ7_AIM_SCAN no human player"));
  // The beeps add up over the test, so a single one also shows that the press without a base
  // stayed silent.
  EXPECT_EQ(FakeBeeper::Played(), kFailedBeep);
  EXPECT_FALSE(std::filesystem::exists(SnapshotPath(snapshots_written + 1)));
}

TEST_F(AimScan, AFolderThatCannotBeWrittenKeepsTheNumber) {
  LogCapture log;
  std::filesystem::remove_all(kFolder);
  Press(kF5);
  // errno 2 is ENOENT, from the folder removed above.
  EXPECT_TRUE(log.Contains("QZ7_AIM_SCAN cannot write the snapshot file (errno 2)"));
  EXPECT_EQ(FakeBeeper::Played(), kFailedBeep);
  std::filesystem::create_directories(kFolder);
  EXPECT_TRUE(ParseSnapshot(SnapshotPath(Snapshot())).well_formed);  // the number not spent
}

TEST_F(AimScan, CandidatesAreNudgedKeptOrDroppedAndSkippedByTheirAddressAndValue) {
  const uint32_t free_value = window_ + 0x100, reset_value = window_ + 0x10C;
  const uint32_t read_only = window_ + 0x8000;
  guest_.WriteF32(free_value, 1.5f);
  guest_.WriteF32(window_ + 0x104, NAN);
  guest_.WriteF32(window_ + 0x108, 20000.0f);
  guest_.WriteF32(reset_value, -2.0f);
  guest_.WriteF32(read_only, 2.0f);
  guest_.Protect(read_only, 0x1000, PageAccess::kReadOnly);
  guest_.Commit(window_ + 0x20000, 0x1000, PageAccess::kNoAccess);
  // Nine lines, of which two are tested: free_value, written with leading spaces and 0x, and
  // reset_value. The others are passed over without ending the run, the last one not being a
  // number at all.
  WriteCandidates({"0x30000000", "8234ABC2", "  0x" + Hex(free_value), Hex(window_ + 0x104), Hex(window_ + 0x108),
                   Hex(read_only), Hex(reset_value), Hex(window_ + 0x20000), "not a number"});
  LogCapture log;
  FakeKeyboard::SetKeyDown(kF2, true);
  // Press would not do here, because the scanner also sleeps between a nudge and its check, and
  // the test has to look at memory during that wait.
  AllowOneSleep();  // the poll, up to the first nudge's wait
  EXPECT_FLOAT_EQ(guest_.ReadF32(free_value), 1.8f);
  FakeKeyboard::SetKeyDown(kF2, false);
  AllowOneSleep();  // kept, then the next nudge's wait
  // 1.8 was still there after the wait, so the candidate is kept and its old value put back before
  // the next one goes from -2.0 to -1.7.
  EXPECT_FLOAT_EQ(guest_.ReadF32(free_value), 1.5f);
  EXPECT_FLOAT_EQ(guest_.ReadF32(reset_value), -1.7f);
  guest_.WriteF32(reset_value, -2.0f);  // the game resets it
  AllowOneSleep();
  EXPECT_FLOAT_EQ(guest_.ReadF32(reset_value), -2.0f);
  EXPECT_EQ(guest_.ReadF32(read_only), 2.0f);
  EXPECT_TRUE(log.Contains("QZ7_AIM_TEST " + Hex(free_value) + " 1.5000 -> +0.3 -> 1.8000 KEPT"));
  EXPECT_TRUE(log.Contains("QZ7_AIM_TEST " + Hex(reset_value) + " -2.0000 -> +0.3 -> -2.0000 dropped"));
  EXPECT_TRUE(log.Contains("QZ7_AIM_TEST done: 2 tested, 1 kept"));
  // The latest sleep is the one between polls, so the candidate run is over.
  EXPECT_EQ(FakeSleep::Lengths(kThread).back(), 30u);
  EXPECT_EQ(FakeBeeper::Played(), kDoneBeeps);
}

TEST_F(AimScan, AtMost400CandidatesAreTested) {
  guest_.WriteF32(window_, 0.5f);
  WriteCandidates(std::vector<std::string>(401, Hex(window_)));
  LogCapture log;
  FakeKeyboard::SetKeyDown(kF2, true);
  const uint64_t begun = FakeSleep::Started(kThread);
  // One sleep to reach the poll and 400 waits, one per nudge, add up to 401. The sleep then begun
  // is the next poll's; a 401st candidate would still be waiting there, with no done line logged.
  FakeSleep::Allow(kThread, 401);
  ASSERT_TRUE(FakeSleep::AwaitStarted(kThread, begun + 401));
  FakeKeyboard::SetKeyDown(kF2, false);
  EXPECT_TRUE(log.Contains("QZ7_AIM_TEST done: 400 tested, 400 kept"));
  // Each nudge is undone before the next; 400 of them left in place would give 120.5. The
  // tolerance leaves room for rounding.
  EXPECT_NEAR(guest_.ReadF32(window_), 0.5f, 1e-4f);
}

// Does without the fixture, whose SetUp waits for the scanner's first sleep and would fail here.
TEST(AimScanTooLong, AValueLongerThanItsBufferStartsNoScanner) {
  // Without the variable no scanner would be expected either, and the check below would prove
  // nothing about the length.
  ASSERT_TRUE(qz7::EnvPresent(L"QZ7_AIM_SCAN"));
  qz7::RunLoadSteps();
  EXPECT_EQ(FakeThreads::Started(kThread), 0u);
}

}  // namespace
