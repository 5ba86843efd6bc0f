/*
 * Checks the steps that turn a table-of-contents file into a chunk lookup: unmasking the content,
 * parsing it into a tree of nodes, and building a map from chunk key to offset and size. The
 * parser carries a position and a failed flag through the recursive calls, and once the flag is
 * set a further parse reads nothing. The tests therefore look at both the tree and the parser's
 * final state. Inputs come from the fixture's encoders where they are well formed and from literal
 * bytes where they are broken.
 */
#include "formats/toc.h"

#include <gtest/gtest.h>

#include "fixtures/toc_builder.h"

namespace {

using namespace fixtures;

// Starts at depth 0 with a fresh parser. The copy in out replaces whatever an earlier call left
// there, so one parser variable can serve several calls; the tests read only failed and position
// from it, as content may be a temporary.
TocNode Parse(const TocBytes& content, TocParser* out = nullptr) {
  TocParser parser{content};
  TocNode node;
  ParseTocNode(parser, node, 0);
  if (out) *out = parser;
  return node;
}

TocBytes Concat(std::initializer_list<TocBytes> parts) {
  TocBytes out;
  for (const TocBytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(TocContent, UnmasksVersionsZeroAndOneOnly) {
  TocBytes content;
  // 7 is odd, so i * 7 runs through all 256 byte values before it repeats.
  for (int i = 0; i < 700; ++i) content.push_back(static_cast<uint8_t>(i * 7));
  for (uint8_t version : {0x00, 0x01}) {
    const std::vector<uint8_t> file = MaskedToc(content, version, 3);
    EXPECT_EQ(TocContent(file), content);
  }
  std::vector<uint8_t> other = MaskedToc(content, 0x01, 3);
  // Byte 3 holds the version, and changing it alone is enough to have the whole file returned,
  // header included.
  other[3] = 0x02;  // not the masked form: the file is its own content
  EXPECT_EQ(TocContent(other), other);
  EXPECT_EQ(TocContent(content), content);

  // An empty content is still a result, unlike the missing value that a header one byte short
  // gives below.
  EXPECT_EQ(TocContent(MaskedToc({}, 1)), std::vector<uint8_t>{});  // exactly the header
  std::vector<uint8_t> shortMasked = MaskedToc({}, 1);
  shortMasked.pop_back();
  EXPECT_FALSE(TocContent(shortMasked));
  // Three bytes are too few to tell whether the file is masked, so there is no result; four
  // unmarked bytes already count as content.
  EXPECT_FALSE(TocContent(std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(TocContent(std::vector<uint8_t>{1, 2, 3, 4}));
}

TEST(ParseTocNode, ReadsEachPayloadType) {
  const std::vector<uint8_t> sixteen = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  struct Case {
    TocBytes encoded;
    uint8_t type;
    std::string name;
    uint64_t number;
    std::string bytes;
  };
  // Payloads made by TocFixed are skipped, not kept: number stays 0 and bytes stays empty, and
  // only the parser's position shows that the right length was passed over. 300 and the string
  // length 200 do not fit in 7 bits, so they take a count of two bytes.
  const Case cases[] = {
      {TocNodeHeader(4, "none"), 4, "none", 0, ""},
      {TocFixed("a", 5, 12), 5, "a", 0, ""},
      {TocFixed("b", 6, 1), 6, "b", 0, ""},
      {TocByteString("c", std::vector<uint8_t>{'x', 'y'}, 7), 7, "c", 0, "xy"},
      {TocU32("d", 0xA1B2C3D4), 8, "d", 0xA1B2C3D4, ""},
      {TocU64("e", 0x0102030405060708), 9, "e", 0x0102030405060708, ""},
      {TocCount("f", 300), 10, "f", 300, ""},
      {TocFixed("g", 11, 4), 11, "g", 0, ""},
      {TocFixed("h", 12, 8), 12, "h", 0, ""},
      {TocFixed("i", 13, 8), 13, "i", 0, ""},
      {TocFixed("j", 14, 6), 14, "j", 0, ""},
      {TocByteString("k", sixteen, 15), 15, "k", 0, std::string(sixteen.begin(), sixteen.end())},
      {TocFixed("l", 16, 20), 16, "l", 0, ""},
      {TocFixed("m", 17, 64), 17, "m", 0, ""},
      {TocFixed("n", 18, 16), 18, "n", 0, ""},
      {TocByteString("o", std::vector<uint8_t>(200, 'z'), 19), 19, "o", 0, std::string(200, 'z')},
      {TocFixed("p", 20, 20), 20, "p", 0, ""},
      {TocCount("q", UINT64_MAX, 21), 21, "q", UINT64_MAX, ""},
      {TocU32("", 7), 8, "", 7, ""},  // nameless
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    TocBytes encoded = c.encoded;
    // Without the extra byte, a parser that simply ran to the end of the content would also reach
    // the expected position.
    encoded.push_back(0x99);  // a byte after the node stays unread
    TocParser parser;
    const TocNode node = Parse(encoded, &parser);
    EXPECT_FALSE(parser.failed);
    EXPECT_EQ(parser.position, c.encoded.size());
    EXPECT_EQ(node.type, c.type);
    EXPECT_EQ(node.name, c.name);
    EXPECT_EQ(node.number, c.number);
    EXPECT_EQ(node.bytes, c.bytes);
  }
}

TEST(ParseTocNode, FailsOnUnknownTypesShortPayloadsAndBadCounts) {
  // A node is a type byte, a name ended by 0, then the payload. Counts carry 7 bits per byte,
  // lowest first, and a set high bit means another byte follows. In the ten-byte case a further 0
  // is present, so the parse must fail on the length of the count and not for want of data. A list
  // size of 2^64-1 would wrap if added to the position.
  const TocBytes cases[] = {
      TocNodeHeader(3, "x"),
      TocNodeHeader(22, "x"),
      TocNodeHeader(31, ""),
      {},                                                         // nothing to read
      TocBytes{8, 'n', 0, 1, 2, 3},                               // 3 of 4 bytes
      TocBytes{15, 'n', 0, 1, 2},                                 // 3 of 16 bytes
      TocBytes{17, 0},                                            // 64 bytes missing
      TocBytes{7, 'n', 0, 5, 'a', 'b'},                           // count 5, two bytes
      TocBytes{10, 'n', 0, 0x80, 0x80},                           // count runs past the end
      TocBytes{10, 'n', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0},  // 10th byte continues
      TocBytes{1, 'n', 0, 9, 4, 0},                               // list of 9 bytes, 2 there
      TocBytes{1, 'n', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},  // list size 2^64-1
  };
  for (const TocBytes& encoded : cases) {
    TocParser parser;
    const TocNode node = Parse(encoded, &parser);
    EXPECT_TRUE(parser.failed) << ::testing::PrintToString(encoded);
    // A failed node keeps no partly read value: three of four bytes must not leave a number
    // behind.
    EXPECT_EQ(node.number, 0u);
    EXPECT_TRUE(node.bytes.empty());
  }
  // The largest count of ten bytes is fine.
  TocParser parser;
  // Nine bytes give 9 * 7 = 63 bits and the tenth adds the last one, so 0x01 is the highest value
  // it may hold.
  EXPECT_EQ(Parse({10, 'n', 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, &parser).number, UINT64_MAX);
  EXPECT_FALSE(parser.failed);
}

TEST(ParseTocNode, ParsesListMembersFromTheListBytesOnly) {
  const TocBytes list = TocList("root", {TocU32("a", 1), TocList("inner", {TocCount("b", 2)}, 2), TocNodeHeader(4, "c")});
  TocParser parser;
  // The node after the list must not become a fourth child, and the position must stop where the
  // list ends.
  const TocNode root = Parse(Concat({list, TocU32("after", 5)}), &parser);
  EXPECT_FALSE(parser.failed);
  EXPECT_EQ(parser.position, list.size());
  ASSERT_EQ(root.children.size(), 3u);
  EXPECT_EQ(root.children[0].number, 1u);
  // Type 2 is a list as well and has its members parsed in the same way as type 1.
  EXPECT_EQ(root.children[1].type, 2);
  ASSERT_EQ(root.children[1].children.size(), 1u);
  EXPECT_EQ(root.children[1].children[0].number, 2u);
  EXPECT_EQ(root.children[2].name, "c");

  // The list's last byte is not read as a member, whatever it holds.
  TocBytes lastByte = TocList("l", {TocNodeHeader(4, "x")});
  // 0x08 is the type byte of a four-byte number, so a parser that took it for a member would add a
  // child or fail.
  lastByte.back() = 0x08;
  EXPECT_EQ(Parse(lastByte).children.size(), 1u);

  // A member that runs past its list's end fails instead of reading what follows.
  const TocBytes member = TocU32("m", 7);
  TocBytes overrun = TocNodeHeader(1, "l");
  // The member takes 7 bytes (type, name, 0 and four of payload), but the list declares 6. All 7
  // are present in the content, so only the list's own limit can make the parse fail.
  overrun.push_back(static_cast<uint8_t>(member.size() - 1));  // the member's last byte lies outside
  overrun.insert(overrun.end(), member.begin(), member.end());
  overrun.push_back(0);
  Parse(overrun, &parser);
  EXPECT_TRUE(parser.failed);
}

TEST(ParseTocNode, StopsBelowDepth32AndStaysFailed) {
  // Wraps a leaf in the given number of lists. The outermost list has depth 0, so the leaf's depth
  // equals levels.
  auto nested = [](int levels) {
    TocBytes node = TocNodeHeader(4, "leaf");
    for (int i = 0; i < levels; ++i) node = TocList("n", {node});
    return node;
  };
  TocParser parser;
  Parse(nested(32), &parser);  // the leaf at depth 32
  EXPECT_FALSE(parser.failed);
  Parse(nested(33), &parser);
  EXPECT_TRUE(parser.failed);

  // The bytes form a valid node, so an untouched position and name can only come from the flag set
  // beforehand.
  TocBytes bytes = {4, 'a', 0};
  TocParser failed{bytes};
  failed.failed = true;
  TocNode node;
  ParseTocNode(failed, node, 0);
  EXPECT_EQ(failed.position, 0u);
  EXPECT_EQ(node.name, "");
}

TEST(TocReadBytes, FailsWhenFewerRemain) {
  const TocBytes bytes = {1, 2, 3};
  TocParser parser{bytes};
  EXPECT_EQ(TocReadBytes(parser, 2), std::string("\x01\x02"));
  // One byte is left for a request of two: the result is empty instead of partial, and the
  // position stays at 2.
  EXPECT_EQ(TocReadBytes(parser, 2), "");
  EXPECT_TRUE(parser.failed);
  EXPECT_EQ(parser.position, 2u);
}

TEST(BuildTocChunkMap, KeysReorderedIdsAndSkipsIncompleteElements) {
  std::array<uint8_t, 16> id{};
  for (int i = 0; i < 16; ++i) id[i] = static_cast<uint8_t>(0x10 + i);
  // Bit 0 of the last id byte marks a compressed chunk. The loop leaves 0x1F there, which has it
  // set, so it is replaced by an even value.
  id[15] = 0x1E;
  std::array<uint8_t, 16> chunkedId = id;
  chunkedId[15] = 0x21;  // bit 0: the chunk is compressed
  chunkedId[0] = 0x99;
  std::array<uint8_t, 16> duplicate = id;

  const TocNode root = Parse(ChunkListToc({{id, 0x1234, 0x1'0000'0042}, {chunkedId, 7, 8}, {duplicate, 99, 100}}));
  const std::map<ChunkKey, TocChunkRef> chunks = BuildTocChunkMap(root);
  ASSERT_EQ(chunks.size(), 2u);
  // The key reverses the id's first four bytes, then bytes 4-5 and 6-7 as pairs, and keeps the
  // last eight in order: 10 11 12 13 becomes 13 12 11 10. The final 0x1E is the value set above.
  const ChunkKey key = {0x13, 0x12, 0x11, 0x10, 0x15, 0x14, 0x17, 0x16, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1E};
  ASSERT_TRUE(chunks.count(key));
  EXPECT_EQ(chunks.at(key).offset, 99u);  // the later duplicate wins
  EXPECT_EQ(chunks.at(key).size, 100u);
  EXPECT_FALSE(chunks.at(key).chunked);
  const TocChunkRef& compressed = chunks.at(ChunkKeyOfId(chunkedId));
  EXPECT_EQ(compressed.offset, 7u);
  EXPECT_TRUE(compressed.chunked);

  // Sizes keep their low 32 bits.
  EXPECT_EQ(BuildTocChunkMap(Parse(ChunkListToc({{id, 1, 0x1'0000'0042}}))).at(key).size, 0x42u);

  const std::vector<uint8_t> fifteen(15, 1);
  // Each element lacks one thing: a full 16-byte id, the offset, the size, or any members at all.
  // The first three would be accepted if that one check were missing.
  const TocBytes incomplete = TocList("", {TocList("chunks", {
      TocList("", {TocByteString("id", fifteen), TocU64("offset", 1), TocCount("size", 2)}, 2),
      TocList("", {TocByteString("id", id, 15), TocCount("size", 2)}, 2),
      TocList("", {TocByteString("id", id, 15), TocU64("offset", 1)}, 2),
      TocNodeHeader(4, "empty element"),
  })});
  EXPECT_TRUE(BuildTocChunkMap(Parse(incomplete)).empty());
  EXPECT_TRUE(BuildTocChunkMap(Parse(TocList("", {TocList("other", {})}))).empty());

  // A 16-byte counted string serves as an id too.
  const TocBytes counted = TocList("", {TocList("chunks", {
      TocList("", {TocByteString("id", id, 7), TocU32("offset", 5), TocCount("size", 6)}, 2)})});
  // The offset is a four-byte number here and an eight-byte one in the lists above; the map takes
  // either. If the element were skipped, at() would throw.
  EXPECT_EQ(BuildTocChunkMap(Parse(counted)).at(key).offset, 5u);
}

// Damaged contents end the parse and never read out of bounds.
TEST(ParseTocNode, HostileContentsEnd) {
  std::vector<TocBytes> cases;
  const TocBytes good = ChunkListToc({{std::array<uint8_t, 16>{1}, 2, 3}, {std::array<uint8_t, 16>{4}, 5, 6}});
  // Cuts the content at every length from empty to one byte short, so the end falls once inside
  // each field.
  for (size_t cut = 0; cut < good.size(); ++cut) cases.emplace_back(good.begin(), good.begin() + cut);
  // Lists whose members would re-read the bytes that follow them, at every level.
  TocBytes chain;
  // 0x81 is a list without a name, so the byte after it is its size: 2 and 127 in turn. If members
  // could read beyond their list, the same bytes would be parsed again at each level and the work
  // would multiply.
  for (int i = 0; i < 3000; ++i) {
    chain.insert(chain.end(), {0x81, 0x02, 0x81, 0x7F});
  }
  cases.push_back(chain);
  cases.push_back(TocBytes(100000, 0x81));  // lists of size 0x81... nested
  // With the high bit clear a name is expected, but no 0 ever ends it, so the search has to stop
  // at the end of the content.
  cases.push_back(TocBytes(100000, 0x01));  // names of 0x01 bytes without an end
  for (const TocBytes& bytes : cases) {
    TocParser parser{bytes};
    TocNode root;
    ParseTocNode(parser, root, 0);
    EXPECT_LE(parser.position, bytes.size());
    // A failed parse leaves a partly filled tree, and building the map from it must cope with
    // nodes that lack members.
    BuildTocChunkMap(root);
  }
}

}  // namespace
