/*
 * Walks the customization table row by row and checks that 64 masks, 22 outfits and 22 tattoos
 * follow each other in that order, with unique nonzero ids and printable ASCII labels.
 */
#include "formats/customization_catalog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace {

TEST(CustomizationCatalog, HasTheSharedShape) {
  ASSERT_EQ(CustomizationCatalog.size(), 108u);
  EXPECT_EQ(kCatalogFirstOutfit, 64u);
  EXPECT_EQ(kCatalogFirstTattoo, 86u);

  std::set<uint32_t> ids;
  for (size_t row = 0; row < CustomizationCatalog.size(); ++row) {
    const CustomizationItem& item = CustomizationCatalog[row];
    SCOPED_TRACE(row);
    EXPECT_NE(item.id, 0u);
    EXPECT_TRUE(ids.insert(item.id).second) << "duplicate id " << item.id;

    EXPECT_FALSE(item.label.empty());
    EXPECT_TRUE(std::all_of(item.label.begin(), item.label.end(), [](char c) { return c >= 0x20 && c <= 0x7E; }));

    // The row number alone decides the kind: row 64 must have a path under outfits and row 86 one
    // under tattoos.
    const std::string kind = row < kCatalogFirstOutfit ? "masks" : row < kCatalogFirstTattoo ? "outfits" : "tattoos";
    EXPECT_TRUE(item.thumbnailPath.starts_with("qz7_customization/" + kind + "/")) << item.thumbnailPath;
  }
}

}  // namespace
