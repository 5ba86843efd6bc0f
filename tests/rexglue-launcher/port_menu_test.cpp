/*
 * Runs the menu's test delay through a table of environment values and expects milliseconds for a
 * positive count of seconds and no delay otherwise.
 */
#include "port_menu.h"

#include <gtest/gtest.h>
#include <windows.h>

namespace {

TEST(MenuTestThreadDelay, WholePositiveSecondsIn64Bits) {
  // The last value is capped at 2147483647 seconds; its 2147483647000 milliseconds overflow 32
  // bits.
  const struct {
    const wchar_t* value;
    std::optional<uint64_t> milliseconds;
  } cases[] = {{L"3", 3000},
               {L"0", std::nullopt},
               {L"-2", std::nullopt},
               {L"x", std::nullopt},
               {L"", std::nullopt},
               {nullptr, std::nullopt},
               {L"123456789012345", uint64_t{2147483647} * 1000}};
  for (const auto& c : cases) {
    SetEnvironmentVariableW(L"QZ7_PORT_MENU_TEST", c.value);
    EXPECT_EQ(qz7menu::MenuTestDelay(), c.milliseconds) << (c.value != nullptr ? "set" : "unset");
  }
  SetEnvironmentVariableW(L"QZ7_PORT_MENU_TEST", nullptr);
}

}  // namespace
