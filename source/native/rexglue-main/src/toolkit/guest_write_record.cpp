/*
 * Stores words into guest memory while keeping, per address, the word replaced and the word
 * written, so the changes can later be checked and taken back. Both ways of storing run through
 * StoreReplacing, which reads, stores and then updates the entry list. The checks compare memory
 * with the written words, and the restoring methods walk the list backwards and then empty it.
 */
#include "toolkit/guest_write_record.h"

#include <algorithm>

#include "toolkit/guest_access.h"

namespace {

// A word that cannot be read gives an empty optional, which equals no value, so such an entry
// counts as not holding.
bool EntryHolds(uint8_t* base, const GuestWriteRecord::Entry& entry) {
  return ReadGuestWord(base, entry.address) == entry.written_word;
}

template <typename Entries>
auto EntryOf(Entries& entries, GuestAddress address) {
  return std::find_if(entries.begin(), entries.end(),
                      [&](const GuestWriteRecord::Entry& entry) { return entry.address == address; });
}

}  // namespace

bool GuestWriteRecord::Store(uint8_t* base, GuestAddress address, uint32_t value, uint8_t tag) {
  return StoreReplacing(base, address, value, tag).has_value();
}

qz7::StoreResult GuestWriteRecord::StoreAll(uint8_t* base, std::span<const Write> writes, uint8_t tag) {
  std::vector<Entry> kept = entries_;
  std::vector<Write> replaced;
  for (const Write& write : writes) {
    const std::optional<uint32_t> old_word = StoreReplacing(base, write.address, write.value, tag);
    if (old_word) {
      replaced.push_back(Write{write.address, *old_word});
      continue;
    }
    bool undone = true;
    // Newest first matters when an address occurs twice: with 5 in memory and writes of 7 then 9,
    // the list holds 5, 7, and going backwards ends on 5, not 7.
    for (auto undo = replaced.rbegin(); undo != replaced.rend(); ++undo) {
      if (StoreGuestWord(base, undo->address, undo->value)) continue;
      undone = false;
      // Reads the entry from entries_, so this must come before kept is moved over it.
      KeepEntry(kept, undo->address);
    }
    entries_ = std::move(kept);
    return undone ? qz7::StoreResult::kNone : qz7::StoreResult::kPartly;
  }
  return qz7::StoreResult::kStored;
}

// Expects entries_ to have an entry for the address, which holds for each word StoreAll has just
// stored.
void GuestWriteRecord::KeepEntry(std::vector<Entry>& kept, GuestAddress address) const {
  const auto entry = EntryOf(entries_, address);
  const auto place = EntryOf(kept, address);
  if (place != kept.end()) {
    *place = *entry;
  } else {
    kept.push_back(*entry);
  }
}

std::optional<uint32_t> GuestWriteRecord::StoreReplacing(uint8_t* base, GuestAddress address, uint32_t value,
                                                         uint8_t tag) {
  const std::optional<uint32_t> current = ReadGuestWord(base, address);
  if (!current || !StoreGuestWord(base, address, value)) return std::nullopt;
  const auto found = EntryOf(entries_, address);
  if (found == entries_.end()) {
    entries_.push_back(Entry{address, *current, value, tag});
  } else {
    // After 7 replaced 5, writing 9 keeps 5 as the old word while 7 is still there; if the game
    // has put 6 there, 6 becomes the old word. The entry keeps its first tag and place.
    if (found->written_word != *current) found->old_word = *current;
    found->written_word = value;
  }
  return current;
}

bool GuestWriteRecord::Intact(uint8_t* base) const {
  return std::all_of(entries_.begin(), entries_.end(), [&](const Entry& entry) { return EntryHolds(base, entry); });
}

// True as well when no entry has the tag.
bool GuestWriteRecord::Intact(uint8_t* base, uint8_t tag) const {
  return std::all_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return entry.tag != tag || EntryHolds(base, entry); });
}

std::optional<uint32_t> GuestWriteRecord::OldWord(GuestAddress address) const {
  for (const Entry& entry : entries_) {
    if (entry.address == address) return entry.old_word;
  }
  return std::nullopt;
}

uint32_t GuestWriteRecord::Undo(uint8_t* base) {
  uint32_t stored = 0;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if (StoreGuestWord(base, entry->address, entry->old_word)) ++stored;
  }
  entries_.clear();
  return stored;
}

uint32_t GuestWriteRecord::RestoreSurviving(uint8_t* base, uint32_t tags) {
  // One bit per tag, so tags of entries must be below 32. With tags 0b11 and one changed word of
  // tag 1, this ends as 0b01 and just tag 0 is written back. The first loop has to finish before
  // the second stores, since a late entry can still rule out its whole tag.
  uint32_t surviving = tags;
  for (const Entry& entry : entries_) {
    if ((surviving >> entry.tag & 1) != 0 && !EntryHolds(base, entry)) surviving &= ~(1u << entry.tag);
  }
  uint32_t stored = 0;
  for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
    if ((surviving >> entry->tag & 1) != 0 && StoreGuestWord(base, entry->address, entry->old_word)) ++stored;
  }
  entries_.clear();
  return stored;
}
