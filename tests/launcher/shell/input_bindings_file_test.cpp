/*
 * Checks reading and writing of the JSON bindings file against files in a temporary directory, so
 * that both the accepted input and the exact text saved stay fixed.
 */
#include "shell/input_bindings_file.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

TEST(InputBindingsFile, LoadsOnlyAnObjectDocument) {
  TempDir dir;
  const std::wstring path = (dir / "input-bindings.json").wstring();
  InputBindings bindings;
  EXPECT_FALSE(LoadInputBindings(bindings, path));
  fixtures::WriteFile(path, "[\"not\", \"an\", \"object\"]");
  EXPECT_FALSE(LoadInputBindings(bindings, path));
  // Two braces open and only one closes, so the root object is cut short and the load fails.
  fixtures::WriteFile(path, "{\"hotkeys\": {\"port_menu\": \"F4\"}");
  EXPECT_FALSE(LoadInputBindings(bindings, path));
  fixtures::WriteFile(path, "\xEF\xBB\xBF{\"language\": \"it\"}\r\n");
  ASSERT_TRUE(LoadInputBindings(bindings, path));
  EXPECT_EQ(FindMember(bindings, "language")->stringValue, "it");
}

TEST(InputBindingsFile, SaveWritesTheFormattedDocument) {
  TempDir dir;
  const std::wstring path = (dir / "input-bindings.json").wstring();
  InputBindings bindings;
  ASSERT_TRUE(ParseInputBindings("{\"keybinds\": {\"a\": \"Space\"}, \"language\": \"de\"}", bindings));
  // The parsed text has no hotkeys object, so one is added behind language; members keep insertion
  // order, not alphabetical order.
  SetMember(GetOrAddObject(bindings, "hotkeys"), "bravo_mode", MakeStringValue("G"));
  ASSERT_TRUE(SaveInputBindings(bindings, path));
  EXPECT_EQ(ReadFile(path),
            "{\n  \"keybinds\": {\n    \"a\": \"Space\"\n  },\n  \"language\": \"de\",\n"
            "  \"hotkeys\": {\n    \"bravo_mode\": \"G\"\n  }\n}\n");
  EXPECT_FALSE(std::filesystem::exists(path + L".tmp"));
  InputBindings reread;
  ASSERT_TRUE(LoadInputBindings(reread, path));
  // This holds only if FormatJson itself ends its text with a newline.
  EXPECT_EQ(FormatJson(reread, 0), ReadFile(path));
}

}  // namespace
