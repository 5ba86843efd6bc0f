#pragma once

#include <rex/ppc_context.h>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "toolkit/guest_access.h"

// Words the hook layer wrote into the game's data, with the words they replaced, so that
// every change can be checked and undone exactly. One entry per guest address: a second
// write to an address keeps the word the first one replaced while the first one's word
// still holds (after the game rewrote it, the entry starts again from the game's word).
// Entries carry a tag (for example the side of a pair they belong to). Not thread-safe:
// its owner's lock guards it.
class GuestWriteRecord {
 public:
  struct Entry {
    GuestAddress address;
    uint32_t old_word;
    uint32_t written_word;
    uint8_t tag;
  };

  struct Write {
    GuestAddress address;
    uint32_t value;
  };

  // Stores the big-endian word where it can be read and stored now (StoreGuestWord) and
  // records it; false, recording nothing, when it is not stored.
  bool Store(uint8_t* base, GuestAddress address, uint32_t value, uint8_t tag = 0);
  // Stores and records the words in order, all or none: when one is not stored, the
  // words this call stored get back the words they replaced, newest first, and the record
  // is as before the call (kNone); a word whose write-back is refused keeps its entry, to
  // be undone later (kPartly).
  qz7::StoreResult StoreAll(uint8_t* base, std::span<const Write> writes, uint8_t tag = 0);
  // Every recorded word (of the tag) is still the one written.
  bool Intact(uint8_t* base) const;
  bool Intact(uint8_t* base, uint8_t tag) const;
  // The word the recorded write to the address replaced, when there is one.
  std::optional<uint32_t> OldWord(GuestAddress address) const;
  // Writes every old word back, newest entry first, and forgets the record; the number
  // of words stored.
  uint32_t Undo(uint8_t* base);
  // Writes back, newest first, the old words of the tags in `tags` (a bit per tag) whose
  // writes all still hold, and forgets the whole record: words in data the game replaced
  // are never written back. The number of words stored.
  uint32_t RestoreSurviving(uint8_t* base, uint32_t tags);
  void Forget() { entries_.clear(); }
  bool empty() const { return entries_.empty(); }
  const std::vector<Entry>& entries() const { return entries_; }

 private:
  // Puts this record's entry of the address into `kept` (a record as it was before).
  void KeepEntry(std::vector<Entry>& kept, GuestAddress address) const;
  // Store, giving the word it replaced.
  std::optional<uint32_t> StoreReplacing(uint8_t* base, GuestAddress address, uint32_t value, uint8_t tag);

  std::vector<Entry> entries_;  // in the order of their first write
};
