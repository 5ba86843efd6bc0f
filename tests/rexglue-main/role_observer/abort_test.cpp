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
  Deep(80, [] { LogNativeStack(); });
  const std::regex line(R"(QZ7_ABORT_STACK #(\d+) ([^!]+)!(.+))");
  int index = 0;
  for (const fixtures::CapturedLine& captured : log.lines()) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(captured.text, match, line)) << captured.text;
    EXPECT_EQ(std::stoi(match[1]), index++);
    EXPECT_EQ(captured.level, spdlog::level::critical);
    EXPECT_EQ(captured.category, "core");
    if (index <= 8) {
      EXPECT_EQ(match[2], "abort_stack_tests.exe") << captured.text;
    }
  }
  EXPECT_EQ(index, 64);
}

// Stands for the abort handler.
[[gnu::noinline]] void AskForTheStack() {
  LogNativeStack();
  asm volatile("");  // no tail call
}

TEST(AbortStack, TheFirstFrameIsTheFunctionThatAskedForTheStack) {
  fixtures::LogCapture log;
  AskForTheStack();
  const std::vector<std::string> texts = log.texts();
  ASSERT_FALSE(texts.empty());
  std::smatch match;
  ASSERT_TRUE(std::regex_match(texts[0], match, std::regex(R"(QZ7_ABORT_STACK #0 abort_stack_tests\.exe!(.+))")))
      << texts[0];
  const std::string where = match[1];
  if (where.starts_with("0x")) {
    const uintptr_t address = std::stoull(where.substr(2), nullptr, 16);
    const auto begin = reinterpret_cast<uintptr_t>(&AskForTheStack);
    EXPECT_TRUE(address > begin && address < begin + 64) << texts[0];
  } else {
    EXPECT_NE(where.find("AskForTheStack"), std::string::npos) << texts[0];
  }
}

TEST(AbortStack, EndsAtTheThreadStart) {
  fixtures::LogCapture log;
  LogNativeStack();
  const std::vector<std::string> texts = log.texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_LT(texts.size(), 64u);
  const std::regex null_frame(R"(.*!0x0+)");
  for (const std::string& text : texts) EXPECT_FALSE(std::regex_match(text, null_frame)) << text;
}

}  // namespace
