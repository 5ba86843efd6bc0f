/*
 * Checks the lines LogNativeStack writes to the log by capturing them and matching each against
 * the form of frame number, module and place. Two functions kept out of line shape the stack: a
 * recursion deep enough to reach the frame limit, and a caller that has to turn up as frame 0. The
 * other tests cover the form without symbols and a stack that ends before the limit.
 */
#include "role_observer/abort.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/log_capture.h"

namespace {

// Calls `work` `depth` frames down.
[[gnu::noinline]] void Deep(int depth, const std::function<void()>& work) {
  if (depth == 0) {
    work();
    return;
  }
  Deep(depth - 1, work);
  asm volatile("");  // no tail call
}

TEST(AbortStack, LogsTheInnermost64FramesWithTheirModules) {
  fixtures::LogCapture log;
  // The 80 nested calls alone exceed 64 frames, so the count checked at the end comes from the
  // limit and not from a stack that ran out.
  Deep(80, [] { LogNativeStack(StackSymbols::kLookedUp); });
  const std::regex line(R"(QZ7_ABORT_STACK #(\d+) ([^!]+)!(.+))");
  int index = 0;
  for (const fixtures::CapturedLine& captured : log.lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(captured.text, match, line)) << captured.text;
    EXPECT_EQ(std::stoi(match[1]), index++);
    EXPECT_EQ(captured.level, spdlog::level::critical);
    EXPECT_EQ(captured.category, "core");
    // The increment above has already happened, so this covers frames 0 to 7.
    if (index <= 8) {
      EXPECT_EQ(match[2], "abort_stack_tests.exe") << captured.text;
    }
  }
  EXPECT_EQ(index, 64);
}

// Stands for the abort handler.
[[gnu::noinline]] void AskForTheStack(StackSymbols symbols = StackSymbols::kLookedUp) {
  LogNativeStack(symbols);
  asm volatile("");  // no tail call
}

bool IsInAskForTheStack(const std::string& address_text) {
  const uintptr_t address = std::stoull(address_text, nullptr, 16);
  const auto begin = reinterpret_cast<uintptr_t>(&AskForTheStack);
  // A frame's address is the point its call returns to, past the function's first byte, hence >
  // and not >=. The 64 bytes bound the size of this small function; a longer body could need more.
  return address > begin && address < begin + 64;
}

TEST(AbortStack, TheFirstFrameIsTheFunctionThatAskedForTheStack) {
  fixtures::LogCapture log;
  AskForTheStack();
  // Held in a local because match keeps iterators into texts[0].
  const std::vector<std::string> texts = log.texts();
  ASSERT_FALSE(texts.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(texts[0], match, std::regex(R"(QZ7_ABORT_STACK #0 abort_stack_tests\.exe!(.+))")))
      << texts[0];
  const std::string where = match[1];
  if (where.starts_with("0x")) {
    EXPECT_TRUE(IsInAskForTheStack(where.substr(2))) << texts[0];
  } else {
    EXPECT_NE(where.find("AskForTheStack"), std::string::npos) << texts[0];
  }
}

// The form a thread that took the report over logs: this program's own frames have
// symbols, which are not looked up.
TEST(AbortStack, WithoutSymbolsEveryFrameIsItsModuleAndAddress) {
  fixtures::LogCapture log;
  AskForTheStack(StackSymbols::kLeftOut);
  const std::vector<std::string> texts = log.texts();
  ASSERT_GT(texts.size(), 1u);
  std::smatch match;
  ASSERT_TRUE(std::regex_match(texts[0], match, std::regex(R"(QZ7_ABORT_STACK #0 abort_stack_tests\.exe!0x([0-9A-F]+))")))
      << texts[0];
  EXPECT_TRUE(IsInAskForTheStack(match[1])) << texts[0];
  for (const std::string& text : texts) {
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(QZ7_ABORT_STACK #\d+ [^!]+!0x[0-9A-F]+)"))) << text;
  }
}

TEST(AbortStack, EndsAtTheThreadStart) {
  fixtures::LogCapture log;
  LogNativeStack(StackSymbols::kLookedUp);
  const std::vector<std::string> texts = log.texts();
  ASSERT_FALSE(texts.empty());
  // Below the limit of 64, so the walk stopped by itself and was not cut off.
  EXPECT_LT(texts.size(), 64u);
  const std::regex null_frame(R"(.*!0x0+)");
  for (const std::string& text : texts) EXPECT_FALSE(std::regex_match(text, null_frame)) << text;
}

}  // namespace
