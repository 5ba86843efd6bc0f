/*
 * Checks the thumbnail helpers for path building, raw reading and PNG decoding, the last two
 * against real files in a temporary folder made anew for each test. Known bytes are written, read
 * back and compared whole. Before a load that must fail, the outputs get recognisable values, so
 * that the test can tell they were left alone.
 */
#include "shell/thumbnails.h"

#include <gtest/gtest.h>

#include "fixtures/temp_dir.h"
#include "formats/png_writer.h"

namespace {

using fixtures::TempDir;

std::string AsText(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(ThumbnailPath, IsFolderBackslashDecimalIdPng) {
  EXPECT_EQ(ThumbnailPath(L"C:\\x", 4294967295u), L"C:\\x\\4294967295.png");
  EXPECT_EQ(ThumbnailPath(L"C:\\x", 0), L"C:\\x\\0.png");
  EXPECT_EQ(ThumbnailPath(L"icons", 1207), L"icons\\1207.png");
}

TEST(ReadFileBytes, ReadsRawBytesAndLeavesOutputOnFailure) {
  TempDir dir;
  // The length 7 is given because the text holds a zero, at which a plain C string would end. CR
  // LF and 0x1A are bytes that a Windows text-mode read would alter or stop at.
  const std::string content("a\r\nb\0\x1A\xFF", 7);
  fixtures::WriteFile(dir / "raw.bin", content);
  std::vector<uint8_t> bytes = {9};
  ASSERT_TRUE(ReadFileBytes((dir / "raw.bin").wstring(), bytes));
  EXPECT_EQ(AsText(bytes), content);

  fixtures::WriteFile(dir / "empty.bin", "");
  ASSERT_TRUE(ReadFileBytes((dir / "empty.bin").wstring(), bytes));
  EXPECT_TRUE(bytes.empty());

  bytes = {9};
  EXPECT_FALSE(ReadFileBytes((dir / "missing.bin").wstring(), bytes));
  EXPECT_EQ(bytes, std::vector<uint8_t>{9});
}

TEST(LoadThumbnailPng, RoundTripsTheEncoderOutput) {
  TempDir dir;
  std::vector<uint8_t> rgba(5 * 3 * 4);
  // 17 is odd, so the 60 bytes all differ (0, 17, 34 ... 255, 16 ...), and swapped channels or
  // rows cannot pass unseen.
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i * 17);
  const std::vector<uint8_t> png = EncodePngRgba(5, 3, rgba);
  ASSERT_TRUE(fixtures::WriteFile(dir / "77.png", AsText(png)));

  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
  ASSERT_TRUE(LoadThumbnailPng((dir / "77.png").wstring(), width, height, pixels));
  EXPECT_EQ(width, 5);
  EXPECT_EQ(height, 3);
  EXPECT_EQ(pixels, rgba);

  // The host's form: icon folder and item id.
  pixels.clear();
  ASSERT_TRUE(LoadThumbnailPng(dir.path().wstring(), 77, width, height, pixels));
  EXPECT_EQ(pixels, rgba);
}

TEST(LoadThumbnailPng, FailsWithoutChangingOutputs) {
  TempDir dir;
  fixtures::WriteFile(dir / "text.png", "not an image at all");
  fixtures::WriteFile(dir / "empty.png", "");
  std::vector<uint8_t> png = EncodePngRgba(4, 4, std::vector<uint8_t>(64, 200));
  png.resize(png.size() - 30);  // cut inside the pixel data
  fixtures::WriteFile(dir / "cut.png", AsText(png));

  for (const char* name : {"missing.png", "text.png", "empty.png", "cut.png"}) {
    SCOPED_TRACE(name);
    // Two different negative values, so that a write to either one shows.
    int width = -1, height = -2;
    std::vector<uint8_t> pixels = {1, 2, 3};
    EXPECT_FALSE(LoadThumbnailPng((dir / name).wstring(), width, height, pixels));
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -2);
    EXPECT_EQ(pixels, (std::vector<uint8_t>{1, 2, 3}));
  }
}

}  // namespace
