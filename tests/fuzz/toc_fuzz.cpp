// Table-of-contents layer and parser, and the chunk map built from the tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/toc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<std::vector<uint8_t>> content = TocContent({data, size});
  if (!content) return 0;
  TocParser parser{*content};
  TocNode root;
  ParseTocNode(parser, root, 0);
  if (parser.position > content->size()) std::abort();
  for (const auto& [key, chunk] : BuildTocChunkMap(root)) (void)chunk;
  return 0;
}
