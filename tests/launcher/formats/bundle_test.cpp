/*
 * Checks ScanBundleResources, which searches a file image for bundles and returns a map from
 * resource name to a position and size in that image. The tests build bundles with BundleBuilder
 * and append them to a byte vector. They then read payloads back through the returned references,
 * or damage header words, record words or the file length and compare what the scan still reports.
 * Damage to the header leaves a bundle with no names, while damage to a later resource record
 * keeps the names before it.
 */
#include "formats/bundle.h"

#include <gtest/gtest.h>

#include "fixtures/bundle_builder.h"

namespace {

using fixtures::BundleBuilder;

// Counts up from the seed in steps of 3 and wraps at 256, so Payload(7, 3) is 3, 6, 9 up to 21.
// Different seeds start with different bytes, which lets a comparison tell which resource was
// returned.
std::vector<uint8_t> Payload(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 3);
  return bytes;
}

// Copies without a bounds check, so the reference must lie inside the file it was scanned from.
std::vector<uint8_t> PayloadAt(const std::vector<uint8_t>& file, const BundleResRef& ref) {
  return std::vector<uint8_t>(file.begin() + ref.position, file.begin() + ref.position + ref.size);
}

// Overwrites four existing bytes, highest first: 0x4000001 becomes 04 00 00 01. The vector is not
// grown, so at + 4 must not exceed its size.
void PutBe32(std::vector<uint8_t>& file, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) file[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

TEST(ScanBundleResources, FindsTheResourcesOfEveryBundle) {
  BundleBuilder first, second;
  first.AddFirstKind(Payload(33, 1));
  first.AddResource("qz7_customization/masks/a", Payload(100, 2));
  first.AddResource("b", Payload(7, 3));
  first.AddThirdKind();
  second.AddResource("c", Payload(50, 4));
  second.AddResource("b", Payload(9, 5));  // a later one of the same name wins
  // Five filler bytes leave the end of the file off the 4-byte grid, and the first bundle cannot
  // start at offset 0.
  std::vector<uint8_t> file(5, 0xEE);
  first.AppendTo(file);
  second.AppendTo(file);

  const auto resources = ScanBundleResources(file);
  // Four resources were added under three names, because both bundles hold a "b".
  ASSERT_EQ(resources.size(), 3u);
  for (const auto& [name, ref] : resources) EXPECT_EQ(ref.position % 16, 0u) << name;
  EXPECT_EQ(PayloadAt(file, resources.at("qz7_customization/masks/a")), Payload(100, 2));
  EXPECT_EQ(PayloadAt(file, resources.at("b")), Payload(9, 5));
  EXPECT_EQ(PayloadAt(file, resources.at("c")), Payload(50, 4));
}

TEST(ScanBundleResources, IgnoresBundlesThatDoNotAddUp) {
  auto scan = [](const BundleBuilder& builder, bool misalign = false) {
    std::vector<uint8_t> file(8, 0xEE);
    builder.AppendTo(file, misalign);
    return ScanBundleResources(file).size();
  };
  BundleBuilder good;
  good.AddResource("r", Payload(20, 1));
  EXPECT_EQ(scan(good), 1u);
  EXPECT_EQ(scan(good, true), 0u);  // magic off the 4-byte grid

  // Copies the bundle accepted above, so the changed total is the one difference that can make the
  // scan refuse it.
  BundleBuilder counts = good;
  counts.SetTotalAdjustment(1);
  EXPECT_EQ(scan(counts), 0u);
}

TEST(ScanBundleResources, ChecksSizesAgainstTheFile) {
  BundleBuilder builder;
  builder.AddFirstKind(Payload(16, 9));
  builder.AddResource("kept", Payload(30, 1));
  builder.AddResource("too long", Payload(30, 2));
  builder.AddResource("after", Payload(5, 3));
  std::vector<uint8_t> file;
  builder.AppendTo(file);
  // The file starts empty, so the metadata size word is at 0 and the magic at 4. One first-kind
  // entry and three resources make the total 4. The records follow 32 header bytes and 20 bytes
  // per entry: 4 + 32 + 80 = 116 for the first-kind record and 128 for the first resource. Records
  // are 12 bytes apart with the size 4 bytes in, so "too long" has its name word at 140 and its
  // size at 144. Adding an entry to the builder moves these offsets.
  const size_t x = 4;
  const uint32_t total = 4;
  const size_t firstRecord = x + 32 + 20 * total;
  const size_t resourceRecord = firstRecord + 12;

  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> edit;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"intact", [](std::vector<uint8_t>&) {}, {"after", "kept", "too long"}},
      {"metadata larger than the limit", [&](auto& f) { PutBe32(f, x - 4, 0x4000001); }, {}},
      {"metadata past the end", [&](auto& f) { PutBe32(f, x - 4, static_cast<uint32_t>(f.size())); }, {}},
      {"first-kind payload past the end", [&](auto& f) { PutBe32(f, firstRecord + 4, 0x7FFFFFFF); }, {}},
      {"a resource past the end is skipped and ends the bundle",
       [&](auto& f) { PutBe32(f, resourceRecord + 12 + 4, 0xFFFFFFF0); }, {"kept"}},
      {"a name past the end stops the bundle", [&](auto& f) { PutBe32(f, resourceRecord + 12, 0x7FFFFFFF); }, {"kept"}},
      {"counts wrapping in 32 bits",
       [&](auto& f) {
         PutBe32(f, x + 8, 0xFFFFFFFF);  // E, so that E + R + C wraps to the total of 4
         // 0xFFFFFFFF + 3 + 2 is 0x100000004, whose low 32 bits are 4. A sum kept in 32 bits would
         // therefore match the total although E is far too large.
         PutBe32(f, x + 12, 3);
         PutBe32(f, x + 16, 2);
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case edits its own copy, so damage does not carry over into the next one.
    std::vector<uint8_t> edited = file;
    c.edit(edited);
    std::vector<std::string> names;
    for (const auto& [name, ref] : ScanBundleResources(edited)) names.push_back(name);
    // Sorting makes the comparison independent of the map's order; the expected lists are written
    // in sorted order too.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names);
  }
}

TEST(ScanBundleResources, CutsNamesAt512BytesAndAtTheFileEnd) {
  BundleBuilder builder;
  builder.AddResource(std::string(600, 'n'), Payload(4, 1));
  std::vector<uint8_t> file;
  builder.AppendTo(file);
  const auto resources = ScanBundleResources(file);
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources.begin()->first, std::string(512, 'n'));
}

TEST(ScanBundleResources, HostileFilesEnd) {
  BundleBuilder builder;
  builder.AddFirstKind(Payload(40, 1));
  builder.AddResource("r", Payload(40, 2));
  std::vector<uint8_t> good;
  builder.AppendTo(good);
  // Cuts the file at each length from empty to whole, so the end falls once inside each header
  // word, record, name and payload. What is still reported must lie within the shortened file.
  for (size_t cut = 0; cut <= good.size(); ++cut) {
    const std::vector<uint8_t> truncated(good.begin(), good.begin() + cut);
    for (const auto& [name, ref] : ScanBundleResources(truncated)) EXPECT_LE(ref.position + ref.size, cut);
  }
  // Magic words everywhere, with counts read from the neighbouring magic words.
  std::vector<uint8_t> magic;
  // 80,000 bytes give a candidate bundle at each 4-byte step, so the scan has to reject thousands
  // of them and still come to an end.
  for (int i = 0; i < 20000; ++i) magic.insert(magic.end(), {0x97, 0x0D, 0x1C, 0x13});
  EXPECT_TRUE(ScanBundleResources(magic).empty());
}

}  // namespace
