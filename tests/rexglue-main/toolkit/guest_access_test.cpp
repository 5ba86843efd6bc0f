/*
 * Drives each guest accessor against real committed, protected and given-back pages and checks
 * that a bad access comes back as a failure or zero instead of a crash. Most tests put the
 * accessors in a table of lambdas with one common signature, so the same memory layout is tried on
 * each accessor in turn. Addresses cluster around page ends, the edges of the usable window and
 * 0xE0000000, where the guest-to-host mapping jumps. The order inside a test matters: memory is
 * committed and filled first, then protected or given back, then accessed. The partial-store test
 * also shares `refusing_page` with an exception handler, which acts once each time the test arms
 * it.
 */
#include "toolkit/guest_access.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fixtures/guest_memory.h"
#include "toolkit/guest_write_record.h"
#include "toolkit/hook_toolkit.h"

namespace {

using fixtures::GuestMemory;
using fixtures::PageAccess;

// Pages are committed on both sides of each window edge, so a refusal at 0x3FFFFFFC or 0xE0000000
// comes from the window and not from missing memory. The range must fit whole: four bytes at
// 0xDFFFFFFC end exactly at the edge and pass, while 0xDFFFFFFD puts its last byte on 0xE0000000
// and fails. 0x40000FFE lies inside the window but runs onto a page that was never committed.
TEST(UsableGuestRange, OnlyInsideTheGameHeapAndImageWindow) {
  GuestMemory guest;
  guest.Commit(0x3FFFF000, 0x1000);
  guest.Commit(0x40000000, 0x1000);
  guest.Commit(0xDFFFF000, 0x1000);
  guest.Commit(0xE0000000, 0x1000);
  struct Case {
    uint32_t address;
    uint64_t length;
    bool usable;
  };
  const Case cases[] = {
      {0x3FFFFFFC, 4, false}, {0x3FFFFFFE, 4, false}, {0x40000000, 4, true},  {0x40000000, 0x1000, true},
      {0xDFFFFFFC, 4, true},  {0xDFFFFFFD, 4, false}, {0xE0000000, 4, false}, {0x40000FFE, 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    // Rounded down to a word boundary so that the set-up write stays on a committed page:
    // 0x40000FFE is written at 0x40000FFC. The last words written at 0xDFFFFFFC and 0xE0000000 are
    // read again after the loop.
    guest.WriteU32(c.address & ~3u, 0x11223344);
    EXPECT_EQ(IsUsableGuestRange(guest.base(), c.address, c.length), c.usable);
    // The word reader tests four bytes, so its answer can be compared with the range test only for
    // cases of that length.
    if (c.length == 4) {
      EXPECT_EQ(ReadUsableGuestWord(guest.base(), c.address).has_value(), c.usable);
    }
  }
  EXPECT_EQ(ReadUsableGuestWord(guest.base(), 0xDFFFFFFC), 0x11223344u);
  // The floor policy reads what lies outside the window.
  EXPECT_EQ(ReadGuestWord(guest.base(), 0xE0000000), 0x11223344u);
}

// The word at 0xDFFFFFFE puts A1 B2 below 0xE0000000 and C3 D4 from it on. Host memory does not
// simply run on across that address, so a word mapped by its first byte alone would put its later
// bytes in the wrong place. The store at 0xDFFFFFFF checks the same for writing: one byte below
// the jump, three above it, the last at 0xE0000002.
TEST(GuestBytes, MappedByTheirOwnAddressAcrossTheJump) {
  GuestMemory guest;
  guest.Commit(0xDFFFF000, 0x2000);
  guest.WriteU32(0xDFFFFFFE, 0xA1B2C3D4);
  EXPECT_EQ(GuestByteAt(guest.base(), 0xDFFFFFFF), 0xB2);
  EXPECT_EQ(GuestByteAt(guest.base(), 0xE0000000), 0xC3);
  SetGuestWordAt(guest.base(), 0xDFFFFFFF, 0x01020304);
  EXPECT_EQ(guest.ReadU32(0xDFFFFFFF), 0x01020304u);
  EXPECT_EQ(guest.ReadU8(0xE0000002), 0x04);
}

// A field's address computed as a 64-bit sum past 0xFFFFFFFF is unreadable, never the
// word its low 32 bits name.
TEST(GuestWords, ASumPastTheTopOfTheGuestSpaceReadsAsUnreadable) {
  GuestMemory guest;
  // Below the usable window, so only the floor readers can use this page; the usable readers get
  // their word from 0x40000000.
  guest.Commit(0x10000, 0x1000);
  guest.Commit(0x40000000, 0x1000);
  guest.WriteU32(0x10000, 0x11223344);
  guest.WriteU32(0x40000000, 0x55667788);
  const struct {
    const char* name;
    // The address stays 64 bits wide up to the accessor; a 32-bit parameter here would cut the sum
    // before the accessor could refuse it.
    std::function<uint32_t(uint8_t* base, uint64_t address)> read;  // 0 when unreadable
    uint32_t address;
    uint32_t word;
  } readers[] = {
      {"ReadGuestWord", [](uint8_t* b, uint64_t a) { return ReadGuestWord(b, a).value_or(0); }, 0x10000, 0x11223344},
      {"ReadGuestWordOrZero", [](uint8_t* b, uint64_t a) { return ReadGuestWordOrZero(b, a); }, 0x10000, 0x11223344},
      {"ReadUsableGuestWord", [](uint8_t* b, uint64_t a) { return ReadUsableGuestWord(b, a).value_or(0); },
       0x40000000, 0x55667788},
      {"ReadUsableGuestWordOrZero", [](uint8_t* b, uint64_t a) { return ReadUsableGuestWordOrZero(b, a); },
       0x40000000, 0x55667788},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    EXPECT_EQ(reader.read(guest.base(), reader.address), reader.word);
    // For 0x10000 the sum is 0x100010000, whose low 32 bits name the word that was read
    // successfully one line earlier. A reader that dropped the high bits would return 0x11223344
    // instead of 0.
    EXPECT_EQ(reader.read(guest.base(), 0x100000000ull + reader.address), 0u);
  }
}

// A view tests its whole range once, when it is made, and then bounds each field by its length. 16
// bytes at 0x40000FF0 end exactly with the committed page, and a 17th makes the whole view
// unreadable. The 8 bytes at 0xDFFFFFFE pass the floor policy but not the usable one, because they
// run past 0xE0000000.
TEST(GuestObjectViews, OneRangeTestThenFieldsInsideItOnly) {
  GuestMemory guest;
  guest.Commit(0x40000000, 0x1000);
  guest.Commit(0xDFFFF000, 0x2000);
  guest.WriteU32(0x40000FF0, 0x01020304);
  guest.WriteU8(0x40000FF7, 0x99);
  guest.WriteU32(0xDFFFFFFE, 0xA1B2C3D4);
  struct Case {
    uint32_t address;
    uint32_t length;
    GuestPolicy policy;
    bool readable;
  };
  const Case cases[] = {
      {0x40000FF0, 16, GuestPolicy::kFloor, true},   {0x40000FF0, 17, GuestPolicy::kFloor, false},
      {0x40000FF0, 16, GuestPolicy::kUsable, true},  {0xDFFFFFFE, 8, GuestPolicy::kFloor, true},
      {0xDFFFFFFE, 8, GuestPolicy::kUsable, false},  {GuestMemory::kLowPage, 4, GuestPolicy::kFloor, false},
      {0xDFFFF000, 0x2000, GuestPolicy::kFloor, true}, {0x40000000, 0x1001, GuestPolicy::kFloor, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const GuestObjectView view(guest.base(), c.address, c.length, c.policy);
    EXPECT_EQ(static_cast<bool>(view), c.readable);
    if (!c.readable) {
      // A view that failed its test still answers field reads with zero, so a caller that skips
      // the test gets no stray word.
      EXPECT_EQ(view.Word(0), 0u);
    }
  }
  const GuestObjectView object(guest.base(), 0x40000FF0, 8);
  EXPECT_EQ(object.Word(0), 0x01020304u);
  EXPECT_EQ(object.Byte(7), 0x99);
  EXPECT_EQ(object.Word(8), 0u);  // outside the checked length
  EXPECT_EQ(object.Byte(8), 0);
  EXPECT_EQ(GuestObjectView(guest.base(), 0xDFFFFFFE, 8).Word(0), 0xA1B2C3D4u);
  // Longer than a page, across 0xE0000000: each word and byte mapped by its own address.
  guest.WriteU32(0xE0000FFC, 0x0A0B0C0D);
  // Offset 0xFFE is guest address 0xDFFFFFFE, so that word straddles the jump, and offset 0x1000
  // is 0xE0000000 itself. The last whole word starts at 0x1FFC; at 0x1FFD its fourth byte would be
  // at offset 0x2000, one past the length, and it reads as zero.
  const GuestObjectView across(guest.base(), 0xDFFFF000, 0x2000);
  EXPECT_EQ(across.Word(0xFFE), 0xA1B2C3D4u);
  EXPECT_EQ(across.Word(0x1FFC), 0x0A0B0C0Du);
  EXPECT_EQ(across.Byte(0x1000), 0xC3);
  EXPECT_EQ(across.Word(0x1FFD), 0u);
}

// Where an accessor reaches: everywhere; only the usable window; only memory on one side
// of 0xE0000000 (it takes a host address mapped by the first byte).
enum class Reach { kAll, kUsable, kOneSide };

// Tells whether an accessor should succeed on the 8 bytes of both test words while the memory is
// all there. The sum is made in 64 bits so that an address near the top cannot wrap round into the
// window. For 0xDFFFFFFE the end is 0xE0000006, which rules out both `kUsable` and `kOneSide`.
bool Reaches(Reach reach, uint32_t address) {
  if (reach == Reach::kUsable) return address >= qz7::kUsableGuestBegin && uint64_t{address} + 8 <= qz7::kUsableGuestEnd;
  return reach == Reach::kAll || !qz7::CrossesTheJump(address, 8);
}

// Two words and their count as a game array at `address`: 0x11223344, 0x55667788.
void WriteTwoWords(GuestMemory& guest, uint32_t address) { guest.WriteArray(address, {0x11223344, 0x55667788}); }

// A range test can be out of date by the time of the access, so the accessors must survive the
// fault itself. Each reader runs twice at each place: first with the memory present, to prove that
// it can return the values, then after the page is given back, when it must fail although the
// cached test still passes. Byte readers use offset 3 because at 0xDFFFFFFE the first two bytes
// stay on the page that remains.
TEST(GuestReads, APageGivenBackAfterItsTestReadsAsUnreadable) {
  struct Reader {
    const char* name;
    Reach reach;
    std::function<bool(uint8_t* base, uint32_t address)> reads;  // the two words' values came back
  };
  const Reader readers[] = {
      {"GuestWordAt", Reach::kAll, [](uint8_t* b, uint32_t a) { return GuestWordAt(b, a) == 0x11223344; }},
      {"GuestByteAt", Reach::kAll, [](uint8_t* b, uint32_t a) { return GuestByteAt(b, a + 3) == 0x44; }},
      {"ReadGuestWord", Reach::kAll, [](uint8_t* b, uint32_t a) { return ReadGuestWord(b, a) == 0x11223344u; }},
      {"ReadGuestWordOrZero", Reach::kAll,
       [](uint8_t* b, uint32_t a) { return ReadGuestWordOrZero(b, a) == 0x11223344; }},
      {"ReadUsableGuestWord", Reach::kUsable,
       [](uint8_t* b, uint32_t a) { return ReadUsableGuestWord(b, a) == 0x11223344u; }},
      {"ReadUsableGuestWordOrZero", Reach::kUsable,
       [](uint8_t* b, uint32_t a) { return ReadUsableGuestWordOrZero(b, a) == 0x11223344u; }},
      {"ReadGuestArray", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         // The count at `a - 4` stays readable after the page is given back, so the array read
         // gets as far as the elements and has to fail there.
         return ReadGuestArray(b, a, 4) == std::vector<uint32_t>{0x11223344, 0x55667788};
       }},
      {"GuestObjectView", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         const GuestObjectView view(b, a, 8);
         return view && view.Word(4) == 0x55667788 && view.Byte(3) == 0x44;
       }},
      {"FaultTolerantGuestObject", Reach::kUsable,
       [](uint8_t* b, uint32_t a) {
         uint32_t first = 0, second = 0;
         // Only the second word is compared: at each place it lies wholly on the page that will be
         // given back.
         return FaultTolerantGuestObject(b, a, 8).WordPair(0, &first, &second) && second == 0x55667788;
       }},
      {"ReadGuestByte", Reach::kAll, [](uint8_t* b, uint32_t a) { return qz7::ReadGuestByte(b, a + 3) == 0x44; }},
      {"ReadGuestFloat", Reach::kAll,
       [](uint8_t* b, uint32_t a) { return qz7::ReadGuestFloat(b, a) == std::bit_cast<float>(0x11223344u); }},
      {"ReadGuestDouble", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         return qz7::ReadGuestDouble(b, a) == std::bit_cast<double>(0x1122334455667788ull);
       }},
      {"CopyGuestBytes", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         uint8_t bytes[8] = {};
         return qz7::CopyGuestBytes(b, a, bytes, sizeof(bytes)) && qz7::LoadBE32(bytes + 4) == 0x55667788;
       }},
      {"ReadOwnMemory", Reach::kOneSide,
       [](uint8_t* b, uint32_t a) {
         uint8_t bytes[8] = {};
         return qz7::ReadOwnMemory(qz7::GuestToHost(b, a), bytes, sizeof(bytes)) &&
                qz7::LoadBE32(bytes + 4) == 0x55667788;
       }},
  };
  // The page given back holds the words' last bytes; their count lies on the page before.
  const struct {
    uint32_t address;
    uint32_t given_back;
  } places[] = {{0x50001000, 0x50001000}, {0xE0001000, 0xE0001000}, {0xDFFFFFFE, 0xE0000000}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.address);
    GuestMemory guest;
    guest.Commit(place.given_back - 0x1000, 0x2000);
    WriteTwoWords(guest, place.address);
    // Made while the page is still there and used after it is gone, unlike the views the readers
    // make afresh.
    const GuestObjectView earlier(guest.base(), place.address, 8);
    for (const Reader& reader : readers) {
      SCOPED_TRACE(reader.name);
      EXPECT_EQ(reader.reads(guest.base(), place.address), Reaches(reader.reach, place.address));
    }
    // The 12 bytes are the array's count and its two words. This has to be asked before the page
    // goes, since the test depends on a remembered answer that is no longer true.
    ASSERT_TRUE(IsGuestRangeReadable(guest.base(), place.address - 4, 12));
    ASSERT_TRUE(VirtualFree(guest.Host(place.given_back), 0x1000, MEM_DECOMMIT));
    ASSERT_TRUE(IsGuestRangeReadable(guest.base(), place.address, 8));  // the cache still says readable
    for (const Reader& reader : readers) {
      SCOPED_TRACE(reader.name);
      EXPECT_FALSE(reader.reads(guest.base(), place.address));
    }
    // The view's own truth value was settled when it was made and does not follow later changes;
    // only the field read notices that the page is gone.
    EXPECT_TRUE(earlier);
    EXPECT_EQ(earlier.Word(4), 0u);  // a field on a page given back since the view was made
  }
}

// A store must be all or nothing. At 0x50000FFE the first two bytes could be written and the next
// two are refused, so the test reads back the bytes on the writable side as well as the result.
// Afterwards each store is run across 0xE0000000 with both pages writable, to show that the
// failures came from the refusing page.
TEST(GuestStores, IntoAPageGivenBackOrReadOnlyFailAndLeaveEveryByte) {
  struct Store {
    const char* name;
    Reach reach;
    std::function<bool(uint8_t* base, uint32_t address)> store;  // of 0xA1A2A3A4 0xB1B2B3B4
  };
  const Store stores[] = {
      {"SetGuestWordAt", Reach::kAll, [](uint8_t* b, uint32_t a) { return SetGuestWordAt(b, a, 0xA1A2A3A4); }},
      {"StoreGuestWord", Reach::kAll, [](uint8_t* b, uint32_t a) { return StoreGuestWord(b, a, 0xA1A2A3A4); }},
      {"StoreGuestByte", Reach::kAll, [](uint8_t* b, uint32_t a) { return qz7::StoreGuestByte(b, a + 3, 0xA4); }},
      {"StoreGuestBytes", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         const uint8_t bytes[] = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xB3, 0xB4};
         return qz7::StoreGuestBytes(b, a, bytes, sizeof(bytes)) == qz7::StoreResult::kStored;
       }},
      {"StoreGuestWords", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         const uint32_t words[] = {0xA1A2A3A4, 0xB1B2B3B4};
         return qz7::StoreGuestWords(b, a, words) == qz7::StoreResult::kStored;
       }},
      {"GuestWriteRecord", Reach::kAll,
       [](uint8_t* b, uint32_t a) {
         GuestWriteRecord record;
         const bool stored = record.Store(b, a, 0xA1A2A3A4);
         // A failed store must leave no entry, or a later undo would write to a place that was
         // never changed.
         EXPECT_EQ(record.empty(), !stored);
         return stored;
       }},
      {"FaultTolerantGuestObject", Reach::kUsable,
       [](uint8_t* b, uint32_t a) { return FaultTolerantGuestObject(b, a, 8).StoreWord(0, 0xA1A2A3A4); }},
  };
  // Each store's last bytes lie on the refusing page; the bytes before it are writable.
  const struct {
    uint32_t address;
    uint32_t refusing;
    PageAccess access;  // kNoAccess: given back
  } places[] = {{0x50001000, 0x50001000, PageAccess::kReadOnly}, {0x50001000, 0x50001000, PageAccess::kNoAccess},
                {0x50000FFE, 0x50001000, PageAccess::kReadOnly}, {0xDFFFFFFE, 0xE0000000, PageAccess::kReadOnly},
                {0xDFFFFFFE, 0xE0000000, PageAccess::kNoAccess}};
  for (const auto& place : places) {
    SCOPED_TRACE(place.address);
    for (const Store& store : stores) {
      SCOPED_TRACE(store.name);
      // New memory for each store, so neither the page given back nor any bytes changed by one
      // store can affect the next.
      GuestMemory guest;
      guest.Commit(place.refusing - 0x1000, 0x2000);
      WriteTwoWords(guest, place.address);
      const bool given_back = place.access == PageAccess::kNoAccess;
      if (given_back) {
        ASSERT_TRUE(VirtualFree(guest.Host(place.refusing), 0x1000, MEM_DECOMMIT));
      } else {
        guest.Protect(place.refusing, 0x1000, place.access);
      }
      EXPECT_FALSE(store.store(guest.base(), place.address));
      // 0 when the address is the refusing page itself, 2 for 0x50000FFE and 0xDFFFFFFE.
      const uint32_t before = place.refusing - place.address;  // bytes on the writable page
      for (uint32_t i = 0; i < 8; ++i) {
        // Bytes on a page given back have no memory behind them, so reading them here would fault;
        // a read-only page can still be checked in full.
        if (given_back && i >= before) continue;
        SCOPED_TRACE(i);
        // Picks byte `i` of the two original words in big-endian order: for i = 5 the second word
        // is shifted right by 16, which gives 0x66.
        EXPECT_EQ(guest.ReadU8(place.address + i), (i < 4 ? 0x11223344u : 0x55667788u) >> (24 - 8 * (i % 4)) & 0xFF);
      }
    }
  }
  // The same stores where every byte is writable go through.
  GuestMemory guest;
  guest.Commit(0xDFFFF000, 0x2000);
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    WriteTwoWords(guest, 0xDFFFFFFE);
    // The usable-window accessor refuses this address even though the memory is writable, because
    // the object runs past 0xE0000000. 0xE0000001 is the last byte of the first word, the one byte
    // that all the stores in the table write, and they all write 0xA4 there.
    EXPECT_EQ(store.store(guest.base(), 0xDFFFFFFE), store.reach != Reach::kUsable);
    EXPECT_EQ(guest.ReadU8(0xE0000001), store.reach != Reach::kUsable ? 0xA4 : 0x44);
  }
}

// The owner of the page before a refusing page makes it read-only as soon as a store into
// the refusing page faults: between the store and its undo.
std::atomic<uint8_t*> refusing_page{nullptr};

// Acts once for each arming: it clears `refusing_page` before changing the protection, and the
// test reads the cleared pointer as proof that the store got this far. It always passes the fault
// on, so the toolkit's own handling still fails the access; only then does the undo meet the page
// that has just become read-only.
LONG CALLBACK LockThePageBeforeOnARefusal(EXCEPTION_POINTERS* exception) {
  const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
  uint8_t* page = refusing_page.load();
  // Only an access violation with at least two parameters carries the faulting address in
  // `ExceptionInformation[1]`.
  if (page == nullptr || record.ExceptionCode != EXCEPTION_ACCESS_VIOLATION || record.NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto* at = reinterpret_cast<const uint8_t*>(record.ExceptionInformation[1]);
  if (at < page || at >= page + 0x1000) return EXCEPTION_CONTINUE_SEARCH;
  refusing_page = nullptr;
  DWORD old = 0;
  VirtualProtect(page - 0x1000, 0x1000, PAGE_READONLY, &old);
  return EXCEPTION_CONTINUE_SEARCH;
}

// Keeps a vectored handler registered for the length of a scope, placed ahead of those registered
// earlier so that it sees a fault before one of them resolves it. Copying is ruled out because two
// owners would remove the same handle twice.
class FirstExceptionHandler {
 public:
  explicit FirstExceptionHandler(PVECTORED_EXCEPTION_HANDLER handler)
      : handle_(AddVectoredExceptionHandler(1, handler)) {}
  ~FirstExceptionHandler() { RemoveVectoredExceptionHandler(handle_); }
  FirstExceptionHandler(const FirstExceptionHandler&) = delete;
  FirstExceptionHandler& operator=(const FirstExceptionHandler&) = delete;

 private:
  PVOID handle_;
};

// The words go to 0x50000FF8, 0x50000FFC and 0x50001000. The first two are stored, the third
// faults, and the handler then locks the page that holds the first two, so they cannot be put
// back. The result must be `kPartly`, not a plain failure, with the new words still in place and
// the third word untouched.
TEST(GuestStores, AStoreWhoseUndoIsRefusedTooSaysSoAndKeepsWhatIsLeftToUndo) {
  constexpr uint32_t kRefusing = 0x50001000;
  constexpr uint32_t kAt = kRefusing - 8;  // two words before the refusing page, the third on it
  constexpr uint32_t kWords[] = {0xA1A2A3A4, 0xB1B2B3B4, 0xC1C2C3C4};
  constexpr uint32_t kOriginal[] = {0x11111111, 0x22222222, 0x33333333};
  const FirstExceptionHandler owner(LockThePageBeforeOnARefusal);
  struct Store {
    const char* name;
    std::function<qz7::StoreResult(uint8_t* base, GuestWriteRecord& record)> store;
    bool recorded;
  };
  const Store stores[] = {
      {"StoreGuestBytes",
       [&](uint8_t* b, GuestWriteRecord&) {
         uint8_t bytes[12];
         for (uint32_t i = 0; i < 3; ++i) qz7::StoreBE32(bytes + 4 * i, kWords[i]);
         return qz7::StoreGuestBytes(b, kAt, bytes, sizeof(bytes));
       },
       false},
      {"StoreGuestWords", [&](uint8_t* b, GuestWriteRecord&) { return qz7::StoreGuestWords(b, kAt, kWords); }, false},
      {"GuestWriteRecord::StoreAll",
       [&](uint8_t* b, GuestWriteRecord& record) {
         const GuestWriteRecord::Write writes[] = {{kAt, kWords[0]}, {kAt + 4, kWords[1]}, {kRefusing, kWords[2]}};
         return record.StoreAll(b, writes);
       },
       true},
  };
  for (const Store& store : stores) {
    SCOPED_TRACE(store.name);
    GuestMemory guest;
    guest.Commit(kRefusing - 0x1000, 0x2000);
    for (uint32_t i = 0; i < 3; ++i) guest.WriteU32(kAt + 4 * i, kOriginal[i]);
    guest.Protect(kRefusing, 0x1000, PageAccess::kReadOnly);
    // Armed only after the memory has been filled and protected, so that the store under test is
    // what sets the handler off.
    refusing_page = guest.Host(kRefusing);
    GuestWriteRecord record;
    EXPECT_EQ(store.store(guest.base(), record), qz7::StoreResult::kPartly);
    EXPECT_EQ(refusing_page.load(), nullptr) << "the store reached the refusing page";
    // Disarms the handler if the store never reached the page; otherwise a fault in a later round
    // could set it off with an old address.
    refusing_page = nullptr;
    EXPECT_EQ(guest.ReadU32(kAt), kWords[0]);
    EXPECT_EQ(guest.ReadU32(kAt + 4), kWords[1]);
    EXPECT_EQ(guest.ReadU32(kRefusing), kOriginal[2]);
    if (!store.recorded) continue;
    // What is still to be undone stays in the record.
    ASSERT_EQ(record.entries().size(), 2u);
    // With the page writable again the undo can finish: it returns the number of words put back,
    // two here, since the third was never stored.
    guest.Protect(kRefusing - 0x1000, 0x1000, PageAccess::kReadWrite);
    EXPECT_EQ(record.Undo(guest.base()), 2u);
    EXPECT_EQ(guest.ReadU32(kAt), kOriginal[0]);
    EXPECT_EQ(guest.ReadU32(kAt + 4), kOriginal[1]);
  }
}

// One page each for no access, read-only and given back follows a writable page, so the case
// addresses cover accesses wholly on such a page and one that only ends there. The object is made
// without complaint in each case; failure shows in the result of the single access.
TEST(FaultTolerantGuestObjects, AccessesThatWouldFaultFailInstead) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x4000);
  guest.WriteU32(0x50000FF8, 0x11223344);
  guest.WriteU32(0x50000FFC, 0x55667788);
  guest.WriteU32(0x50002000, 0x99AABBCC);
  guest.Protect(0x50001000, 0x1000, PageAccess::kNoAccess);
  guest.Protect(0x50002000, 0x1000, PageAccess::kReadOnly);
  ASSERT_TRUE(VirtualFree(guest.Host(0x50003000), 0x1000, MEM_DECOMMIT));  // given back by the game
  struct Case {
    uint32_t address;
    bool readable;
    bool writable;
  };
  const Case cases[] = {
      {0x50000FF8, true, true},  {0x50000FFE, false, false},  // the word's last bytes on the no-access page
      {0x50001000, false, false}, {0x50002000, true, false},  {0x50003000, false, false},
      {0x3FFFFFFC, false, false}, {0xDFFFFFFD, false, false},  // outside the usable window: never touched
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    const FaultTolerantGuestObject object(guest.base(), c.address, 4);
    uint32_t value = 0;
    EXPECT_EQ(object.Word(0, &value), c.readable);
    // Stores back the word just read, so a store that succeeds leaves the memory as it was for the
    // checks after the loop. Where the read failed, `value` is still 0 and the store has to fail
    // too.
    EXPECT_EQ(object.StoreWord(0, value), c.writable);
  }
  uint32_t value = 0;
  uint32_t second = 0;
  const FaultTolerantGuestObject object(guest.base(), 0x50000FF8, 8);
  EXPECT_TRUE(object.WordPair(0, &value, &second));
  EXPECT_EQ(value, 0x11223344u);
  EXPECT_EQ(second, 0x55667788u);
  EXPECT_FALSE(object.Word(8, &value));  // outside the object's length
  // The first word is readable but the second lies on the no-access page at 0x50001000, and the
  // pair succeeds only if both words can be read.
  EXPECT_FALSE(FaultTolerantGuestObject(guest.base(), 0x50000FFC, 8).WordPair(0, &value, &second));
  EXPECT_TRUE(object.StoreWord(4, 0x01020304));
  EXPECT_EQ(ReadUsableGuestWord(guest.base(), 0x50000FFC), 0x01020304u);
  EXPECT_TRUE(FaultTolerantGuestObject(guest.base(), 0x50002000, 4).Word(0, &value));
  EXPECT_EQ(value, 0x99AABBCCu);  // the read-only page kept its word
}

// Four threads alternate between a load that must fault and one that must return 7. If recovering
// from a fault used state shared between threads, one thread's fault could fail another's good
// load or let a bad one pass, and `wrong` would count it.
TEST(FaultTolerantGuestObjects, FaultsOnSeveralThreadsAtOnceEachFailTheirOwnAccess) {
  GuestMemory guest;
  guest.Commit(0x50000000, 0x2000);
  guest.WriteU32(0x50001000, 7);
  guest.Protect(0x50000000, 0x1000, PageAccess::kNoAccess);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Reset each round, so a 7 can only come from this round's own load.
        uint32_t value = 0;
        // The first word is left unused: the load must still be made (and fail).
        if (FaultTolerantGuestObject(guest.base(), 0x50000000, 4).Word(0, &value)) ++wrong;
        if (!FaultTolerantGuestObject(guest.base(), 0x50001000, 4).Word(0, &value) || value != 7) ++wrong;
      }
    });
  }
  // Joined before the count is read and before `guest` goes away, since the threads use both by
  // reference.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
