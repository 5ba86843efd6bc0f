/*
 * Turns game bundles into PNG thumbnails, making only those whose file is not there yet.
 * EnsurePreviewIcons builds the item list from the catalogue and passes it to ExtractPreviewIcons,
 * which counts the existing icons, reads three game files, parses the table of contents into a
 * chunk map and makes the missing icons from it. A failure on the way ends with the count so far
 * instead of an error, and a later call tries the remaining icons again.
 */
#include "preview_icons.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "../formats/customization_catalog.h"
#include "thumbnails.h"

namespace {

constexpr const wchar_t* kFrontEndBundle = L"\\Data\\Xenon\\QZ7_Levels\\QZ7Frontend\\QZ7Frontend.sb";
constexpr const wchar_t* kTextureChunks = L"\\Data\\Xenon\\TexturesOnDemand.sb";
constexpr const wchar_t* kTextureToc = L"\\Data\\Xenon\\TexturesOnDemand.toc";

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IconDebugEnabled() {
  // A result of 0 alone does not tell an empty variable from an absent one, so the last error
  // decides. It is cleared first because an ERROR_ENVVAR_NOT_FOUND left by an earlier call would
  // be misread.
  SetLastError(ERROR_SUCCESS);
  return GetEnvironmentVariableW(L"QZ7_ICON_DEBUG", nullptr, 0) != 0 || GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

void LogTocSummary(size_t contentSize, const TocParser& parser, const TocNode& root) {
  IconDebugLog("toc size=%zu fail=%d pos=%zu kids=%zu first=%s type=%d\n", contentSize, parser.failed ? 1 : 0,
               parser.position, root.children.size(), root.children.empty() ? "" : root.children[0].name.c_str(),
               root.type);
  for (const TocNode& kid : root.children) {
    IconDebugLog("  kid '%s' type=%d n=%zu\n", kid.name.c_str(), kid.type, kid.children.size());
    if (kid.children.empty()) continue;
    // Only the first entry's fields are logged; the test above keeps children[0] from being read
    // in an empty list.
    for (const TocNode& field : kid.children[0].children) {
      IconDebugLog("    field '%s' type=%d bytes=%zu num=%llu\n", field.name.c_str(), field.type, field.bytes.size(),
                   static_cast<unsigned long long>(field.number));
    }
  }
}

}  // namespace

void IconDebugLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

int ExtractPreviewIcons(const std::wstring& discFolder, const std::wstring& iconFolder,
                        const std::vector<PreviewIconItem>& items) {
  CreateDirectoryW(iconFolder.c_str(), nullptr);
  int count = 0;
  // Points into `items`, which does not change during the call, so the pointers stay valid.
  std::vector<const PreviewIconItem*> missing;
  for (const PreviewIconItem& item : items) {
    if (Exists(ThumbnailPath(iconFolder, item.id))) {
      ++count;
    } else {
      missing.push_back(&item);
    }
  }
  // With every icon present the bundles are not read at all, and the call costs one attribute
  // lookup per item.
  if (missing.empty()) return count;

  std::vector<uint8_t> frontEnd, textures, tocFile;
  if (!ReadFileBytes(discFolder + kFrontEndBundle, frontEnd) || !ReadFileBytes(discFolder + kTextureChunks, textures) ||
      !ReadFileBytes(discFolder + kTextureToc, tocFile)) {
    return count;
  }
  const std::optional<std::vector<uint8_t>> content = TocContent(tocFile);
  if (!content) return count;

  TocParser parser{*content};
  TocNode root;
  ParseTocNode(parser, root, 0);
  if (IconDebugEnabled()) LogTocSummary(content->size(), parser, root);

  PreviewIconSources sources{frontEnd, textures, {}, BuildTocChunkMap(root)};
  // An empty chunk map ends the run before the front-end bundle is scanned for resources.
  if (sources.chunks.empty()) return count;
  sources.resources = ScanBundleResources(frontEnd);

  for (const PreviewIconItem* item : missing) {
    const std::optional<std::vector<uint8_t>> png = MakePreviewIconPng(sources, item->thumbnailPath);
    // An icon that cannot be made or written is left out of the count and does not stop the
    // others.
    if (!png) continue;
    const std::string_view bytes(reinterpret_cast<const char*>(png->data()), png->size());
    // Written atomically because the mere existence of the file marks an icon as done: a
    // half-written one would be counted as present at the next call.
    if (WriteFileAtomically(ThumbnailPath(iconFolder, item->id), bytes)) ++count;
  }
  return count;
}

int EnsurePreviewIcons(const FolderLayout& layout) {
  std::vector<PreviewIconItem> items;
  items.reserve(CustomizationCatalog.size());
  for (const CustomizationItem& row : CustomizationCatalog) items.push_back({row.id, std::string(row.thumbnailPath)});
  // CreateDirectoryW makes one level only, so this folder must exist before ExtractPreviewIcons
  // can make the icon folder below it. The call also fails when the folder is already there, so
  // its result is not checked.
  CreateDirectoryW((layout.root + L"\\game").c_str(), nullptr);
  return ExtractPreviewIcons(layout.disc, IconFolder(layout), items);
}
