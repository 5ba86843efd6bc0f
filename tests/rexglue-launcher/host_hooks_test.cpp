#include "host_hooks.h"
#include "portable/qol_settings.h"

#include <gtest/gtest.h>
#include <rex/kernel.h>
#include <rex/translated.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/given_back_pages.h"
#include "fixtures/guest_memory.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

// The splash-skip, unload and export-lookup hooks of default.xex. The skip setting is
// read once per process: each SplashWith* suite runs in a process of its own, whose
// QZ7_QOL_SETTINGS names a file in the working folder that the suite writes first.

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;
using rex::translated::FindDouble;

constexpr uint32_t kRecordBytes = 432;
// Hook calls while another thread gives a record's page back and takes it again, and the
// least number of times it does.
constexpr int kCallsWhilePagesGo = 20000;
constexpr uint64_t kLeastPageCycles = 2000;

// Programs the translation at `address` to do nothing but record, for the test's life.
class RecordedTranslation {
 public:
  using Recording = rex::translated::TranslatedDouble::Recording;
  explicit RecordedTranslation(uint32_t address, rex::translated::TranslatedDouble::Behaviour behaviour = {},
                               Recording recording = Recording::kRegisters)
      : double_(FindDouble(address)) {
    double_->Reset();
    double_->Program(behaviour ? std::move(behaviour) : [](PPCContext&, uint8_t*) {}, recording);
  }
  ~RecordedTranslation() { double_->Reset(); }
  std::vector<PPCContext> calls() const { return double_->calls(); }
  uint64_t call_count() const { return double_->call_count(); }

 private:
  rex::translated::TranslatedDouble* double_;
};

std::wstring QolPath() {
  wchar_t path[1024] = {};
  GetEnvironmentVariableW(L"QZ7_QOL_SETTINGS", path, 1024);
  return path;
}

void WriteQol(std::string_view text) { ASSERT_TRUE(fixtures::WriteFile(QolPath(), text)); }

// One call of the next-executable hook on a fresh zeroed record; returns the record.
uint32_t CallNextExecutable(GuestMemory& guest, uint32_t record = 0) {
  if (record == 0) record = guest.memory().SystemHeapAlloc(kRecordBytes, 16);
  PPCContext ctx{};
  ctx.r3.u64 = record;
  ctx.r4.u64 = 0x1234;
  ctx.r5.u64 = 0x5678;
  sub_82011520(ctx, guest.base());
  return record;
}

bool SplashSkipped(GuestMemory& guest) {
  fixtures::LogCapture log;
  RecordedTranslation translation(0x82011520);
  const uint32_t record = CallNextExecutable(guest);
  EXPECT_EQ(translation.calls().size(), 1u);
  const bool skipped = guest.ReadU8(record + 8) == 1;
  EXPECT_EQ(log.Contains("QZ7_QOL splash_ueberspringen: QZ7.Splash skipped, loading QZ7.Main directly"), skipped);
  return skipped;
}

TEST(SplashWithSwitchOn, MarksTheSplashDoneOnceAndAppliesThePokes) {
  WriteQol("[fixes]\r\nsplash_ueberspringen = an\r\n");
  SetEnvironmentVariableW(L"SPLASHTEST_SET", L"12=ff,500=1,20,7=3c,,9=1");
  GuestMemory guest;
  fixtures::LogCapture log;
  RecordedTranslation translation(0x82011520);
  const uint32_t record = CallNextExecutable(guest);
  EXPECT_EQ(guest.ReadU8(record + 8), 1);
  EXPECT_EQ(guest.ReadU8(record + 12), 0xFF);
  EXPECT_EQ(guest.ReadU8(record + 7), 0x3C);
  EXPECT_EQ(guest.ReadU8(record + 20), 0);
  EXPECT_EQ(guest.ReadU8(record + 9), 0) << "the empty item ends the list";
  const std::vector<std::string> expected = {
      "QZ7_QOL splash_ueberspringen: QZ7.Splash skipped, loading QZ7.Main directly",
      "QZ7_SPLASH_TEST set +12=FF", "QZ7_SPLASH_TEST set +7=3C"};
  std::vector<std::string> texts;
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.function, "sub_82011520");
    EXPECT_EQ(line.level, spdlog::level::info);
    if (line.text.rfind("QZ7_SPLASH_STATE", 0) != 0) texts.push_back(line.text);
  }
  EXPECT_EQ(texts, expected);
  ASSERT_EQ(translation.calls().size(), 1u);
  EXPECT_EQ(translation.calls()[0].r3.u32, record);
  EXPECT_EQ(translation.calls()[0].r4.u32, 0x1234u);

  // A record already marked is left alone.
  log.Clear();
  CallNextExecutable(guest, record);
  EXPECT_FALSE(log.Contains("skipped"));
  EXPECT_EQ(translation.calls().size(), 2u);
  SetEnvironmentVariableW(L"SPLASHTEST_SET", nullptr);
}

TEST(SplashWithSwitchOn, LeavesARecordItCannotWriteAndStillForwards) {
  GuestMemory guest;
  fixtures::LogCapture log;
  RecordedTranslation translation(0x82011520);
  guest.Commit(0x40100000, 0x1000, PageAccess::kReadOnly);
  CallNextExecutable(guest, 0x40100000);
  CallNextExecutable(guest, 0x40200000);  // not mapped at all
  CallNextExecutable(guest, 0xFFFFFF00);  // the record runs past the end of guest memory
  EXPECT_EQ(translation.calls().size(), 3u);
  EXPECT_FALSE(log.Contains("skipped"));
}

// Another thread gives the record's page back and takes it again while the hook runs:
// its dump, its read of the flag and its store can each find the page gone, and none of
// them ends the process.
TEST(SplashWithSwitchOn, ARecordWhosePageComesAndGoesNeverEndsTheProcess) {
  GuestMemory guest;
  RecordedTranslation translation(0x82011520, {}, RecordedTranslation::Recording::kCountOnly);
  constexpr uint32_t kRecord = 0x40300000;
  guest.Commit(kRecord, 0x1000);
  fixtures::GivenBackPages pages(guest);
  pages.Add(kRecord, 0x1000);
  int calls = 0;
  {
    fixtures::PageChurn churn(pages, 27);
    for (; calls < kCallsWhilePagesGo || churn.cycles() < kLeastPageCycles; ++calls) {
      CallNextExecutable(guest, kRecord);
    }
  }
  EXPECT_EQ(translation.call_count(), static_cast<uint64_t>(calls));
}

TEST(SplashWithSwitchOn, NetTraceDumpsTheRecordAndTheExportLookups) {
  GuestMemory guest;
  fixtures::LogCapture log;
  RecordedTranslation translation(0x82011520);
  const uint32_t record = guest.memory().SystemHeapAlloc(kRecordBytes, 16);
  guest.WriteU32(record, 0xA1B2C3D4);
  CallNextExecutable(guest, record);
  const std::string expected_start = fmt::format("QZ7_SPLASH_STATE addr={:08X} r4=00001234 r5=00005678 bytes=A1B2C3D4", record);
  ASSERT_FALSE(log.texts().empty());
  const std::string state = log.texts()[0];
  EXPECT_EQ(state.rfind(expected_start, 0), 0u) << state;
  EXPECT_EQ(state.size(), expected_start.size() - 8 + 2 * kRecordBytes);

  RecordedTranslation lookup(0x82018AB8, [](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 0x82A10000; });
  PPCContext ctx{};
  ctx.r3.u64 = 0x40001000;
  ctx.r4.u64 = 17;
  sub_82018AB8(ctx, guest.base());
  EXPECT_TRUE(log.Contains("QZ7_SPLASH_EXPORT handle=40001000 ordinal=17 -> 82A10000"));
  EXPECT_EQ(ctx.r3.u32, 0x82A10000u);
}

TEST(SplashWithSwitchOff, RunsTheSplash) {
  WriteQol("splash_ueberspringen = aus\r\n");
  GuestMemory guest;
  EXPECT_FALSE(SplashSkipped(guest));
}

TEST(SplashWithOtherKeys, RunsTheSplash) {
  WriteQol("bildrate_60 = an\r\n");
  GuestMemory guest;
  EXPECT_FALSE(SplashSkipped(guest));
}

TEST(SplashWithAbsentFile, RunsTheSplash) {
  DeleteFileW(QolPath().c_str());
  GuestMemory guest;
  EXPECT_FALSE(SplashSkipped(guest));
}

TEST(SplashWithUnreadableFile, RunsTheSplash) {
  WriteQol("splash_ueberspringen = an\r\n");
  HANDLE locked = CreateFileW(QolPath().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(locked, INVALID_HANDLE_VALUE);
  GuestMemory guest;
  EXPECT_FALSE(SplashSkipped(guest));
  CloseHandle(locked);
}

// 70,000 bytes: only the first 65,536 are read, so a key behind them does not count.
TEST(SplashWithLongFile, ReadsOnlyTheFirst64KiB) {
  std::string text;
  while (text.size() < 65536) text += "# padding line of the quality-of-life file\r\n";
  text += "splash_ueberspringen = an\r\n";
  text.resize(70000, '#');
  WriteQol(text);
  GuestMemory guest;
  EXPECT_FALSE(SplashSkipped(guest));
}

TEST(SplashWithLongFile, KeyInsideTheFirst64KiBCounts) {
  // The hook has read its setting; the reader itself shows the same file counts with the
  // key in front.
  std::string text = "splash_ueberspringen = an\r\n";
  while (text.size() < 70000) text += "# padding\r\n";
  ASSERT_TRUE(fixtures::WriteFile(QolPath(), text));
  EXPECT_TRUE(ReadSplashSkipSetting());
}

TEST(SplashWhenUnset, RunsTheSplashAndTracesNothing) {
  GuestMemory guest;
  EXPECT_FALSE(SplashSkipped(guest));
  fixtures::LogCapture log;
  RecordedTranslation lookup(0x82018AB8);
  PPCContext ctx{};
  sub_82018AB8(ctx, guest.base());
  EXPECT_EQ(lookup.calls().size(), 1u);
  EXPECT_TRUE(log.texts().empty());
}

// The unload hook over a loaded splash module whose translation leaves `count` in the
// record and answers `result`.
class SplashUnload : public testing::Test {
 protected:
  void SetUp() override {
    kernel_ = guest_.runtime().kernel_state();
    kernel_->RegisterRecompiledModule("qz7.splash.xex", "qz7.splash.xex", "qz7_launcher_QZ7_Splash");
    kernel_->RegisterRecompiledModule("engine.buildinfo.xex", "engine.buildinfo.xex", "qz7_launcher_Engine_BuildInfo");
    splash_ = kernel_->LoadModule("game:\\QZ7.Splash.xex");
    ASSERT_NE(splash_, 0u);
  }

  // Calls the hook; the translation leaves `count` in the record (when given) and
  // answers `result`.
  void Unload(uint32_t handle, std::optional<uint16_t> count, uint32_t result, bool hide_record = false) {
    RecordedTranslation translation(0x82018A80, [&](PPCContext& ctx, uint8_t*) {
      if (count) guest_.WriteU16(handle + 0x40, *count);
      if (hide_record) guest_.Protect(handle, 0x80, PageAccess::kNoAccess);
      ctx.r3.u64 = result;
    });
    PPCContext ctx{};
    ctx.r3.u64 = handle;
    sub_82018A80(ctx, guest_.base());
    if (hide_record) guest_.Protect(handle, 0x80, PageAccess::kReadWrite);
    EXPECT_EQ(translation.calls().size(), 1u);
    EXPECT_EQ(ctx.r3.u32, result);
  }

  std::vector<rex::runtime::GuestRange> InvalidatedRanges(const char* library) {
    rex::system::XModule* module = kernel_->GetModule(library, false);
    auto ranges = static_cast<rex::system::KernelModule*>(module)->invalidated_ranges();
    module->Release();
    return ranges;
  }

  bool SplashDispatched() { return kernel_->function_dispatcher()->IsRegistered("qz7.splash.xex"); }

  GuestMemory guest_;
  fixtures::LogCapture log_;
  rex::system::KernelState* kernel_ = nullptr;
  uint32_t splash_ = 0;
};

TEST_F(SplashUnload, ClearsDispatchOnlyAfterTheFinalSuccessfulUnload) {
  struct Case {
    uint16_t count;
    uint32_t result;
    bool hide_record;
    bool cleared;
  };
  const Case cases[] = {{2, 1, false, false}, {1, 1, false, false}, {0, 0, false, false},
                        {0, 1, true, false},  {0, 1, false, true}};
  for (const Case& c : cases) {
    Unload(splash_, c.count, c.result, c.hide_record);
    EXPECT_EQ(SplashDispatched(), !c.cleared) << c.count << " " << c.result;
    EXPECT_EQ(log_.Count("QZ7 unload: cleared Splash AOT dispatch after final guest unload"), c.cleared ? 1u : 0u);
  }
  for (const char* library : {"xboxkrnl.exe", "xam.xex"}) {
    const auto ranges = InvalidatedRanges(library);
    ASSERT_EQ(ranges.size(), 1u) << library;
    EXPECT_EQ(ranges[0].begin, 0x82A00000u);
    EXPECT_EQ(ranges[0].end, 0x82C00000u);
  }
  for (const auto& line : log_.lines()) {
    if (line.text.rfind("QZ7 unload", 0) != 0) continue;
    EXPECT_EQ(line.function, "sub_82018A80");
    EXPECT_EQ(line.level, spdlog::level::info);
    EXPECT_EQ(line.category, "core");
  }
}

TEST_F(SplashUnload, RealUnloadsCountDownToTheClearing) {
  ASSERT_EQ(kernel_->LoadModule("game:\\QZ7.Splash.xex"), splash_);  // count 2
  for (const bool cleared : {false, true}) {
    PPCContext ctx{};
    ctx.r3.u64 = splash_;
    sub_82018A80(ctx, guest_.base());
    EXPECT_EQ(ctx.r3.u32, 1u);
    EXPECT_EQ(SplashDispatched(), !cleared);
  }
  EXPECT_EQ(log_.Count("QZ7 unload: cleared Splash AOT dispatch"), 1u);
}

// The splash module's record on a page that another thread gives back and takes again
// (committed afresh, it reads as zeros until its bytes are back): each unload reads its
// load count or finds it gone, and none ends the process.
TEST_F(SplashUnload, ARecordWhosePageComesAndGoesNeverEndsTheProcess) {
  RecordedTranslation translation(0x82018A80, [](PPCContext& ctx, uint8_t*) { ctx.r3.u64 = 1; },
                                  RecordedTranslation::Recording::kCountOnly);
  fixtures::GivenBackPages pages(guest_);
  pages.Add(splash_ + 0x40, 2);
  int calls = 0;
  {
    fixtures::PageChurn churn(pages, 27);
    for (; calls < kCallsWhilePagesGo || churn.cycles() < kLeastPageCycles; ++calls) {
      PPCContext ctx{};
      ctx.r3.u64 = splash_;
      sub_82018A80(ctx, guest_.base());
    }
  }
  EXPECT_EQ(translation.call_count(), static_cast<uint64_t>(calls));
}

TEST_F(SplashUnload, OtherModulesAndUnknownHandlesOnlyForward) {
  const uint32_t engine = kernel_->LoadModule("game:\\engine.buildinfo.xex");
  ASSERT_NE(engine, 0u);
  Unload(engine, 0, 1);
  Unload(0x40300000, std::nullopt, 1);  // no module record there
  EXPECT_TRUE(SplashDispatched());
  EXPECT_TRUE(InvalidatedRanges("xboxkrnl.exe").empty());
  EXPECT_FALSE(log_.Contains("QZ7 unload"));
}

}  // namespace
