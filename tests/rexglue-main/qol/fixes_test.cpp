/*
 * Tests the process-wide loader of the switches: the first call reads the file the variable names,
 * if there is one, and logs a status line and one line for each problem; later calls return the
 * same settings. A test must therefore write its file before its first call to Qz7Qol.
 */
#include "qol/qol_fixes.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

// Each suite runs in a process of its own with its own QZ7_QOL_SETTINGS: the switches
// are read once per process.

namespace {

TEST(QolLoaderWithoutVariable, KeepsTheDefaultsAndSaysSo) {
  fixtures::LogCapture log;
  const QolSettings& settings = Qz7Qol();
  EXPECT_EQ(settings.dialogzweig_fix, 1);
  EXPECT_EQ(settings.bildrate_60, 0);
  // The field file tells whether the variable is set and loaded whether its file was read, so an
  // unset variable and a missing file stay apart in the log.
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"QZ7_QOL settings file=none loaded=false dialogzweig_fix=true "
                                                   "mg_ansage_fix=true ausruestung_ladefix=true"}));
  EXPECT_EQ(&Qz7Qol(), &settings);
}

// QZ7_QOL_SETTINGS names a file in the working folder that this test writes first.
TEST(QolLoaderWithFile, ReadsTheFileOnceAndLogsEachProblem) {
  ASSERT_TRUE(fixtures::WriteFile("qz7_qol_loader_test.ini",
                                  "[fixes]\r\nmg_ansage_fix = aus\r\nfoo = an\r\nsplash_ueberspringen = an\r\n"));
  fixtures::LogCapture log;
  const QolSettings& settings = Qz7Qol();
  EXPECT_EQ(settings.mg_ansage_fix, 0);
  EXPECT_EQ(settings.splash_ueberspringen, 1);
  // The file now says an, yet the value below stays 0: a change on disk has no effect until the
  // next process.
  ASSERT_TRUE(fixtures::WriteFile("qz7_qol_loader_test.ini", "mg_ansage_fix = an\r\n"));
  EXPECT_EQ(Qz7Qol().mg_ansage_fix, 0);
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"QZ7_QOL settings file=set loaded=true dialogzweig_fix=true "
                                                   "mg_ansage_fix=false ausruestung_ladefix=true",
                                                   "QZ7_QOL settings problem: unbekannter Schluessel: foo"}));
  const auto lines = log.lines();
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].category, "core");
  std::filesystem::remove("qz7_qol_loader_test.ini");
}

TEST(QolLoaderWithMissingFile, KeepsTheDefaults) {
  fixtures::LogCapture log;
  EXPECT_EQ(Qz7Qol().ausruestung_ladefix, 1);
  EXPECT_TRUE(log.Contains("QZ7_QOL settings file=set loaded=false dialogzweig_fix=true"));
}

}  // namespace
