/*
 * Checks MakePreviewIconPng, which turns a thumbnail path into a PNG. The path selects a resource
 * in the front-end file; that resource holds the texture's format, size and chunk key, and the
 * chunk map turns the key into a range of the textures file. One test compares decoded pixels with
 * those the fixture expects, the other breaks one link of this chain at a time and expects no
 * image.
 */
#include "formats/icon_textures.h"

#include <gtest/gtest.h>

#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "fixtures/bundle_builder.h"
#include "fixtures/texture_builder.h"
#include "fixtures/toc_builder.h"

namespace {

using fixtures::IconGameFiles;
using fixtures::IconTexture;

// The sources as the extraction builds them from the three files.
struct Sources {
  IconGameFiles files;
  std::vector<uint8_t> content;
  PreviewIconSources sources;

  // The argument is moved into files first, so the later steps must read the member and not the
  // parameter. The chunk map needs the parsed tree, which in turn needs the unwrapped content.
  explicit Sources(IconGameFiles built) : files(std::move(built)) {
    content = TocContent(files.toc).value();
    TocParser parser{content};
    TocNode root;
    ParseTocNode(parser, root, 0);
    // The ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // parse is recorded here and construction goes on.
    EXPECT_FALSE(parser.failed);
    sources = {files.frontEnd, files.textures, ScanBundleResources(files.frontEnd), BuildTocChunkMap(root)};
  }
};

// Asks for 4 channels whatever the PNG stores, so the result has width * height * 4 bytes: 100 for
// a 5 by 5 icon. The pixels are copied before the library's buffer is freed. Undecodable data
// gives an empty vector.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& png, int& width, int& height) {
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &width, &height, &channels, 4);
  if (!pixels) return {};
  std::vector<uint8_t> rgba(pixels, pixels + size_t(width) * height * 4);
  stbi_image_free(pixels);
  return rgba;
}

TEST(MakePreviewIconPng, DecodesEachTextureToItsPixels) {
  // Blocks cover 4 by 4 pixels, so the 5 by 5 icon needs 2 by 2 blocks and the 1 by 1 icon uses a
  // corner of one. Both have to be cropped to their real size.
  const std::vector<IconTexture> icons = {
      {101, "qz7_customization/masks/a", 128, 64, true},  {102, "qz7_customization/masks/b", 5, 5, false},
      {103, "qz7_customization/outfits/c", 1, 1, true},   {104, "qz7_customization/tattoos/d", 160, 136, false},
  };
  Sources built(fixtures::BuildIconGameFiles(icons));
  for (const IconTexture& icon : icons) {
    SCOPED_TRACE(icon.thumbnailPath);
    const std::optional<std::vector<uint8_t>> png = MakePreviewIconPng(built.sources, icon.thumbnailPath);
    ASSERT_TRUE(png);
    int width = 0, height = 0;
    const std::vector<uint8_t> rgba = Decode(*png, width, height);
    EXPECT_EQ(width, icon.width);
    EXPECT_EQ(height, icon.height);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both buffers, which are 87,040
    // bytes each for the largest icon.
    EXPECT_TRUE(rgba == built.files.expectedRgba.at(icon.id));
  }
  EXPECT_FALSE(MakePreviewIconPng(built.sources, "qz7_customization/masks/none"));
}

TEST(MakePreviewIconPng, SkipsBrokenResourcesChunksAndTextures) {
  const std::array<uint8_t, 16> id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0};
  // The resource and the chunk map must carry the same key, or the lookup fails before the tested
  // fault is reached.
  const std::array<uint8_t, 16> key = fixtures::ChunkKeyOfId(id);
  const std::vector<uint8_t> mip = fixtures::TileTextureBlocks({fixtures::SolidBlock(1, 2, 3, 4)}, 1, 1);
  // 32 bytes before the first mip, 8 after it.
  std::vector<uint8_t> textures(32 + mip.size() + 8, 0x33);
  std::fill_n(textures.begin(), 32, 0xEE);
  std::copy(mip.begin(), mip.end(), textures.begin() + 32);

  struct Case {
    const char* what;
    std::vector<uint8_t> resource;  // before chunked compression
    TocChunkRef chunk;
    bool made;
  };
  auto resource = [&](uint32_t format, uint16_t w, uint16_t h, uint32_t mipSize) {
    return fixtures::TextureResource(format, w, h, key, mipSize);
  };
  auto shortened = [](std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // A chunk is given as offset and size in a textures file of 32 + 16 + 8 = 56 bytes. 41 + 16 = 57
  // passes the end by one byte. 0xFFFFFFFFFFFFFFF0 + 16 wraps to 0 in 64 bits, so a plain check of
  // the sum would let it through.
  const Case cases[] = {
      {"intact", resource(2, 4, 4, 16), {32, 16, false}, true},
      {"extra chunk data is cut off", resource(2, 4, 4, 16), {32, 16 + 8, false}, true},
      {"format other than 2", resource(3, 4, 4, 16), {32, 16, false}, false},
      {"less data than the first mip", resource(2, 4, 4, 16), {32, 15, false}, false},
      {"chunk past the file end", resource(2, 4, 4, 16), {41, 16, false}, false},
      {"chunk offset past the file end", resource(2, 4, 4, 16), {0xFFFFFFFFFFFFFFF0u, 16, false}, false},
      {"zero width", resource(2, 0, 4, 16), {32, 16, false}, false},
      {"absurd height", resource(2, 4, 9000, 16), {32, 16, false}, false},
      {"resource shorter than its header", shortened(resource(2, 4, 4, 16), 47), {32, 16, false}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fixtures::BundleBuilder bundle;
    // The resource is damaged before it is compressed, so it unpacks normally and the fault shows
    // only when its header is read.
    bundle.AddResource("t", fixtures::ChunkedCompress(c.resource));
    std::vector<uint8_t> frontEnd;
    bundle.AppendTo(frontEnd);
    const PreviewIconSources sources{frontEnd, textures, ScanBundleResources(frontEnd), {{key, c.chunk}}};
    const auto png = MakePreviewIconPng(sources, "t");
    EXPECT_EQ(png.has_value(), c.made);
    if (png) {
      int width = 0, height = 0;
      // 4 by 4 pixels with 4 bytes each are 64 bytes, also when the chunk holds 8 bytes more than
      // the mip.
      EXPECT_EQ(Decode(*png, width, height).size(), 64u);
    }
  }
  // A key the chunk map does not know.
  fixtures::BundleBuilder bundle;
  bundle.AddResource("t", fixtures::ChunkedCompress(resource(2, 4, 4, 16)));
  std::vector<uint8_t> frontEnd;
  bundle.AppendTo(frontEnd);
  // Resource and textures are those of the intact case; only the chunk map is empty.
  const PreviewIconSources unknown{frontEnd, textures, ScanBundleResources(frontEnd), {}};
  EXPECT_FALSE(MakePreviewIconPng(unknown, "t"));
}

}  // namespace
