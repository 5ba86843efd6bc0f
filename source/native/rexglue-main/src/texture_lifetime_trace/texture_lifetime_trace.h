#pragma once

#include <rex/ppc_context.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

// Texture lifetime, payload and owner traces. Each does nothing unless its own switch
// exists (QZ7_MATERIAL_BIND_TRACE, QZ7_TEXTURE_PAYLOAD_TRACE, QZ7_TEXTURE_HOLD_PROBE,
// QZ7_TEXTURE_WRITER_WATCH, QZ7_TEXTURE_COPY_TRACE, QZ7_TEXTURE_OWNER_TRACE). Every table
// lives under one trace mutex, taken after the texture guard's invalid-set mutex and
// never held while logging or calling the game.

// One reference operation on a texture object.
struct TextureLifetimeEvent {
  uint64_t tick;
  uint32_t thread;
  uint32_t caller;
  uint32_t vtable;            // the object's first word when the event was taken
  uint32_t observed_references;  // the object's word at +4
  int32_t returned_references;   // what the game's function returned, -1 on entry
  const char* operation;         // a static name such as "add-enter"
};
static_assert(sizeof(TextureLifetimeEvent) == 40);

// The `Capacity` most recent events; a further one drops the oldest.
template <size_t Capacity>
class LifetimeRing {
 public:
  void Append(const TextureLifetimeEvent& event) {
    events_[(first_ + size_) % Capacity] = event;
    if (size_ < Capacity) {
      ++size_;
    } else {
      first_ = (first_ + 1) % Capacity;
    }
  }
  size_t size() const { return size_; }
  // Oldest first.
  std::vector<TextureLifetimeEvent> Events() const {
    std::vector<TextureLifetimeEvent> events;
    events.reserve(size_);
    for (size_t i = 0; i < size_; ++i) events.push_back(events_[(first_ + i) % Capacity]);
    return events;
  }

 private:
  std::array<TextureLifetimeEvent, Capacity> events_{};
  size_t first_ = 0;
  size_t size_ = 0;
};

// A GPU texture fetch constant and the page its word 1 points to.
struct FetchPayload {
  uint32_t words[6];
  uint64_t page_fnv64;
  bool page_readable;
  bool operator==(const FetchPayload&) const = default;
};

// The one texture the writer watch and the owner trace follow, known by its content.
struct TargetTextureValues {
  uint32_t type_table;
  uint32_t size_word;    // the word at +20
  uint64_t page_fnv64;   // FNV-1a 64 of the 4096-byte page of its fetch constant at +88
  uint32_t fetch_word2;
  uint32_t format;       // fetch word 1 AND 0x3F
};
// The product's values (texture_lifetime_trace/target.cpp); test programs link their
// fixture's.
const TargetTextureValues& TargetTexture();

// Records one reference event of a texture object; true when the object is tracked.
bool Observe(uint8_t* base, uint32_t object, uint32_t caller, const char* operation, int32_t returned_references,
             bool log_all);
// Starts following a texture that a material binds, under the material's label.
void Qz7ObserveMaterialTexture(PPCContext& ctx, uint8_t* base, uint32_t texture, std::string_view label);
// Logs what the GPU is given for a tracked object through the fetch constant.
void ObservePayload(uint8_t* base, uint32_t object, uint32_t fetch, const char* reason, bool rate_limited);
// Fills `payload` from the fetch constant; false when it is not a texture fetch (or
// cannot be read).
bool ReadFetchPayload(uint8_t* base, uint32_t fetch, FetchPayload& payload);
// Arms the watch on the target texture's payload, once per physical page.
void ArmWriterWatch(uint8_t* base, uint32_t object, const FetchPayload& payload);

// The object is the target texture: its type table, size word and page.
bool IsTargetTexture(uint8_t* base, uint32_t object);
// The trace mutex, and the watched texture (0 before the watch is armed) read under it.
std::mutex& TextureTraceMutex();
uint32_t WatchedTextureLocked();
// QZ7_MATERIAL_BIND_TRACE and QZ7_TEXTURE_OWNER_TRACE, read once at load into plain
// globals, so the switched-off hooks test a byte each.
extern const bool material_bind_trace;
extern const bool texture_owner_trace;

// The owner and decal trace (QZ7_TEXTURE_OWNER_TRACE).
// Counts a reference event of a registered decal instance; true when it is one.
bool RecordDecalEvent(uint8_t* base, uint32_t object, uint32_t caller, const char* operation,
                      int32_t returned_references, bool read_words);
// A texture parameter bound while a material's parameters are applied.
void Qz7ObserveTextureParameter(PPCContext& ctx, uint8_t* base, uint32_t texture);

// The last watchpoint handed to the runtime.
struct TexturePayloadWatch {
  uint64_t native_physical;
  uint64_t native_alias;
  uint64_t descriptor;
  uint32_t physical;
};
TexturePayloadWatch LastTexturePayloadWatch();

extern "C" {
// Stores the payload watchpoint for the runtime library (host addresses of the page, its
// alias and the descriptor word, and the physical address).
__declspec(dllexport) void Qz7TexturePayloadWatchpoint(uint64_t native_physical, uint64_t native_alias,
                                                        uint64_t descriptor, uint32_t physical);
}

// Reference add, release, destroy and the GPU bind.
void sub_82EC07F8(PPCContext& ctx, uint8_t* base);
void sub_82E76348(PPCContext& ctx, uint8_t* base);
void sub_82E75D70(PPCContext& ctx, uint8_t* base);
void sub_82CB5EF0(PPCContext& ctx, uint8_t* base);
