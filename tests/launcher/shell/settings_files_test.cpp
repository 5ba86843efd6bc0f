/*
 * Checks the helpers other settings code builds on: the folder layout below a root, conversion
 * between UTF-8 and UTF-16, reading whole files, and replacing a file through a temporary one. The
 * writer tests block one step at a time, either opening the .tmp file or moving it over the
 * target. After each failure the old target must be unchanged, and a temporary file must be gone
 * unless another writer owns it.
 */
#include "shell/settings_files.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/temp_dir.h"

namespace {

using fixtures::ReadFile;
using fixtures::TempDir;

TEST(FolderLayout, FieldsFollowTheRoot) {
  const FolderLayout layout = FolderLayoutForRoot(L"D:\\Games\\X");
  EXPECT_EQ(layout.root, L"D:\\Games\\X");
  EXPECT_EQ(layout.bin, L"D:\\Games\\X\\bin");
  EXPECT_EQ(layout.config, L"D:\\Games\\X\\config");
  EXPECT_EQ(layout.disc, L"D:\\Games\\X\\game\\disc");
  EXPECT_EQ(layout.hd, L"D:\\Games\\X\\game\\hd");
  EXPECT_EQ(layout.profiles, L"D:\\Games\\X\\profiles");
  EXPECT_EQ(layout.logs, L"D:\\Games\\X\\logs");
  EXPECT_EQ(layout.server, L"D:\\Games\\X\\server");
  EXPECT_EQ(ConfigFilePath(layout, L"launcher.ini"), L"D:\\Games\\X\\config\\launcher.ini");
  // Icons lie beside the disc folder below game, not inside it.
  EXPECT_EQ(IconFolder(layout), L"D:\\Games\\X\\game\\icons");
}

TEST(FolderLayout, RootIsTheExecutablesFolder) {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  const std::wstring expected = std::filesystem::path(self).parent_path().wstring();
  ASSERT_TRUE(ResolveFolders());
  EXPECT_EQ(ResolveFolders()->root, expected);
  // The root has no closing backslash, since the other paths add their own.
  EXPECT_NE(ResolveFolders()->root.back(), L'\\');
  EXPECT_EQ(ExecutablePath(), self);
}

TEST(TextConversion, ReplacesInvalidBytesAndKeepsEmbeddedNul) {
  // C3 opens a two-byte character, but 28 cannot continue it. Only the C3 is replaced by U+FFFD,
  // and the "(" stays.
  EXPECT_EQ(Utf8ToWide("\xC3\x28"), std::wstring(L"\xFFFD("));
  EXPECT_EQ(Utf8ToWide(""), L"");
  // The length is passed because a plain literal would end at the null.
  EXPECT_EQ(Utf8ToWide(std::string("a\0b", 3)), std::wstring(L"a\0b", 3));
  // The literal is split before the "e" because it is a hex digit and would be taken into the \x9F
  // escape.
  EXPECT_EQ(Utf8ToWide("Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC"), L"Gr\u00F6\u00DFe \u20AC");
  EXPECT_EQ(WideToUtf8(L"Gr\u00F6\u00DFe \u20AC \U0001F600"), "Gr\xC3\xB6\xC3\x9F" "e \xE2\x82\xAC \xF0\x9F\x98\x80");
  // D800 is half of a surrogate pair and stands for no character alone, so it becomes U+FFFD,
  // which is EF BF BD in UTF-8.
  EXPECT_EQ(WideToUtf8(std::wstring(1, wchar_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(ReadTextFile, ReadsBinaryAndLeavesOutputOnFailure) {
  TempDir dir;
  std::string out = "unchanged";
  EXPECT_FALSE(ReadTextFile((dir / "missing.ini").wstring(), out));
  EXPECT_EQ(out, "unchanged");

  fixtures::WriteFile(dir / "empty.ini", "");
  EXPECT_TRUE(ReadTextFile((dir / "empty.ini").wstring(), out));
  EXPECT_EQ(out, "");

  // Holds a byte order mark, a CRLF and a null. All come back as they are, so reading neither
  // converts line ends nor stops at the null.
  const std::string bytes("\xEF\xBB\xBFkey = 1\r\n\0x\n", 14);
  fixtures::WriteFile(dir / "bytes.ini", bytes);
  EXPECT_TRUE(ReadTextFile((dir / "bytes.ini").wstring(), out));
  EXPECT_EQ(out, bytes);
}

TEST(WriteFileAtomically, ReplacesTheFileAndLeavesNoTemporary) {
  TempDir dir;
  const std::wstring path = (dir / "launcher.ini").wstring();
  fixtures::WriteFile(path, "old");
  ASSERT_TRUE(WriteFileAtomically(path, "new\r\ntext"));
  EXPECT_EQ(ReadFile(path), "new\r\ntext");
  EXPECT_FALSE(std::filesystem::exists(path + L".tmp"));
}

TEST(WriteFileAtomically, MissingFolderFailsAndCreatesNothing) {
  TempDir dir;
  const std::filesystem::path path = dir / "nowhere" / "launcher.ini";
  EXPECT_FALSE(WriteFileAtomically(path.wstring(), "x"));
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
}

TEST(WriteFileAtomically, UnwritableTemporaryKeepsTheOldFile) {
  TempDir dir;
  const std::wstring path = (dir / "quality-of-life.ini").wstring();
  fixtures::WriteFile(path, "old");
  // A folder with the temporary file's name makes the first step fail, before the target is
  // touched.
  std::filesystem::create_directory(path + L".tmp");
  EXPECT_FALSE(WriteFileAtomically(path, "new"));
  EXPECT_EQ(ReadFile(path), "old");
}

TEST(WriteFileAtomically, SecondWriterDoesNotInterleave) {
  TempDir dir;
  const std::wstring path = (dir / "native-mouse.json").wstring();
  fixtures::WriteFile(path, "old");
  // The first writer still holds its temporary file open.
  HANDLE first = CreateFileW((path + L".tmp").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  DWORD written = 0;
  // This is the Windows function; the fixture of the same name is called with its namespace in
  // this file.
  WriteFile(first, "first", 5, &written, nullptr);
  EXPECT_FALSE(WriteFileAtomically(path, "second"));
  CloseHandle(first);
  EXPECT_EQ(ReadFile(path), "old");
  // The refused writer must not delete or empty a temporary file it did not open.
  EXPECT_EQ(ReadFile(path + L".tmp"), "first");
}

TEST(WriteFileAtomically, FailedMoveKeepsOldFileAndRemovesTheTemporary) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  const std::wstring path = (dir / "profiles.ini").wstring();
  // Here the temporary file can be written and only the move fails, so the writer has to clean up
  // its own .tmp.
  std::filesystem::create_directory(path);
  EXPECT_FALSE(WriteFileAtomically(path, "new text"));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(std::filesystem::exists(path + L".tmp"));
  // A target held open without sharing refuses the move as well.
  const std::wstring held = (dir / "native-mouse.json").wstring();
  fixtures::WriteFile(held, "old");
  HANDLE holder = CreateFileW(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(WriteFileAtomically(held, "new"));
  // The handle shares nothing, so it must be closed before the file can be read back.
  CloseHandle(holder);
  EXPECT_EQ(ReadFile(held), "old");
  EXPECT_FALSE(std::filesystem::exists(held + L".tmp"));
}

}  // namespace
