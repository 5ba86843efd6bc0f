#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "byte_source.h"

// The XDVDFS file system of a game disc image: volume search and file listing.

struct IsoFileEntry {
  std::string path;  // relative to the root, folders joined by '/'
  uint64_t offset = 0;  // byte position of the file's data in the image
  uint64_t size = 0;
};

struct IsoVolume {
  uint64_t base = 0;  // byte position of the volume inside the image
  std::vector<IsoFileEntry> files;  // walk order; folders are not listed
};

enum class IsoOpenStatus { Ok, CannotOpen, NotXdvdfs, Damaged, Cancelled };

// The German message the setup view shows for a failed open ("cancelled" for a listing
// that was asked to stop, as for an install).
std::string_view IsoOpenMessage(IsoOpenStatus status);

inline constexpr uint32_t kXdvdfsSectorSize = 2048;
inline constexpr uint64_t kXdvdfsDescriptorOffset = 0x10000;
inline constexpr uint64_t kXdvdfsVolumeBases[] = {0x2080000, 0xFD90000, 0x18300000, 0};
inline constexpr std::string_view kXdvdfsMagic = "MICROSOFT*XBOX*MEDIA";
inline constexpr int kXdvdfsMaxDepth = 32;
inline constexpr uint32_t kXdvdfsMaxDirectorySize = 0x4000000;

// What one listing may use: the directory tables walked never overlap (an overlap means
// links that form a loop, share a folder or reuse sectors, which no real disc has), so
// all tables read together stay within the image; and the directory buffers alive at
// once stay within one maximal directory.
struct XdvdfsWalkState {
  std::map<uint32_t, uint64_t> walkedTables;  // first sector -> sector past the end
  uint64_t bufferedBytes = 0;
  // When set, the walk stops before the next table once it holds true.
  const std::atomic<bool>* cancelRequested = nullptr;
  bool stopped = false;  // the walk ended on `cancelRequested`
};

// Lists one directory and everything below it into `files` (appended to).
// Returns false when it or anything below it is malformed.
bool WalkXdvdfsDirectory(ByteSource& image, uint64_t base, uint32_t sector, uint32_t size,
                         const std::string& prefix, std::vector<IsoFileEntry>& files, int depth,
                         XdvdfsWalkState& state);

// Finds the volume (bases in the order above) and lists the whole tree; a set
// `cancelRequested` that turns true ends the listing as Cancelled.
IsoOpenStatus ReadXdvdfsVolume(ByteSource& image, IsoVolume& volume,
                               const std::atomic<bool>* cancelRequested = nullptr);
