#include "shell/bug_report.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "standins/standin_installation.h"

namespace {

namespace fs = std::filesystem;

// Single digits are padded to two, which keeps the names sortable by time. The seconds are cut
// off, not rounded: 09:05:59 still gives 0905.
TEST(BugReportArchiveName, DateAndTimeToTheMinute) {
  SYSTEMTIME time = {};
  time.wYear = 2025;
  time.wMonth = 3;
  time.wDay = 7;
  time.wHour = 9;
  time.wMinute = 5;
  time.wSecond = 59;
  EXPECT_EQ(BugReportArchiveName(time), L"qz7-bugreport-20250307-0905.zip");
  time.wMonth = 12;
  time.wDay = 31;
  time.wHour = 23;
  time.wMinute = 59;
  EXPECT_EQ(BugReportArchiveName(time), L"qz7-bugreport-20251231-2359.zip");
}

// The last two names stay relative because -C makes the tool change to the root first, so the
// archive holds logs and config without the path above them.
TEST(BugReportCommandLine, QuotedToolArchiveAndRootThenTheTwoFolders) {
  EXPECT_EQ(
      BugReportCommandLine(L"C:\\windows\\system32", L"D:\\QZ7 Port\\qz7-bugreport-20250307-0905.zip", L"D:\\QZ7 Port"),
      L"\"C:\\windows\\system32\\tar.exe\" -a -c -f \"D:\\QZ7 Port\\qz7-bugreport-20250307-0905.zip\" -C "
      L"\"D:\\QZ7 Port\" logs config");
}

// Packs the bug report of a temporary installation with the stand-in tool.
class PackBugReportTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standins::ArchiveToolStandin::IsPlaced()) << "no tar.exe stand-in: run the tests through ctest";
  }
  // Every call overwrites archive, so a test that needs an earlier path has to copy it first.
  bool Pack(DWORD waitMs = kArchiveToolWaitMs) { return PackBugReport(installation.layout(), archive, waitMs); }

  standins::StandinInstallation installation;
  std::wstring archive;
};

TEST_F(PackBugReportTest, TheSystemsToolPacksLogsAndConfigOfTheRoot) {
  standins::ArchiveToolStandin tool(L"write");
  ASSERT_TRUE(Pack());
  const fs::path path(archive);
  EXPECT_EQ(path.parent_path(), fs::path(installation.layout().root));
  EXPECT_TRUE(path.filename().wstring().starts_with(L"qz7-bugreport-"));
  EXPECT_EQ(path.extension(), L".zip");
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::is_directory(installation.layout().logs));

  standins::ReceivedRecord record;
  ASSERT_TRUE(tool.ReadRecord(record));
  EXPECT_EQ(record.commandLine,
            BugReportCommandLine(standins::ArchiveToolStandin::SystemFolder(), archive, installation.layout().root));
  const std::vector<std::wstring> arguments = {standins::ArchiveToolStandin::SystemFolder() + L"\\tar.exe",
                                               L"-a",
                                               L"-c",
                                               L"-f",
                                               archive,
                                               L"-C",
                                               installation.layout().root,
                                               L"logs",
                                               L"config"};
  EXPECT_EQ(record.arguments, arguments);
}

TEST_F(PackBugReportTest, OnlyExitCodeZeroWithTheArchiveCountsAsCreated) {
  {
    standins::ArchiveToolStandin tool(L"fail");
    EXPECT_FALSE(Pack());
    EXPECT_FALSE(fs::exists(archive));
  }
  {
    // A partly written archive is no archive.
    standins::ArchiveToolStandin tool(L"partial");
    // The file exists after this run, so its presence alone must not be taken for success.
    EXPECT_FALSE(Pack());
    EXPECT_TRUE(fs::exists(archive));
  }
}

TEST_F(PackBugReportTest, AnEarlierArchiveOfTheSameMinuteDoesNotHideAFailure) {
  standins::ArchiveToolStandin tool(L"write");
  ASSERT_TRUE(Pack());
  standins::ArchiveToolStandin failing(L"fail");
  // The archive of the first run is still on disk under this name. A check for the file alone
  // would find it and report the failed second run as a success.
  const std::wstring first = archive;
  EXPECT_FALSE(Pack());
  // Unless the minute changed in between, it is the same name.
  if (archive == first) {
    EXPECT_TRUE(fs::exists(archive));
  }
}

TEST_F(PackBugReportTest, AToolStillRunningAfterTheWaitHasNotCreatedTheArchive) {
  standins::ArchiveToolStandin tool(L"hang");
  EXPECT_FALSE(Pack(300));
  standins::ReceivedRecord record;
  ASSERT_TRUE(tool.ReadRecord(record));
  // The tool is left running; the test waits for it to end before its files go.
  const HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, record.processId);
  ASSERT_NE(process, nullptr);
  // A wait of zero only asks for the state: the tool outlived the 300 ms given to Pack and was not
  // ended by it. The next wait gives it up to 15 seconds to finish by itself.
  EXPECT_EQ(WaitForSingleObject(process, 0), static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(WaitForSingleObject(process, 15000), WAIT_OBJECT_0);
  CloseHandle(process);
}

}  // namespace
