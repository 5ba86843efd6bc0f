#!/usr/bin/env python3
"""Cases of the guest access check: each plain access is found on its line, and the
toolkit's accesses, local buffers and host addresses handed on are not."""

import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import guest_access_check  # noqa: E402

# Each line marked "// plain" must be reported, no other.
CASES = r'''
uint32_t Words(uint8_t* base, uint32_t object) {
  uint8_t copy[16];
  if (!qz7::CopyGuestBytes(base, object, copy, sizeof(copy))) return 0;
  const uint8_t* host = qz7::GuestToHost(base, object);
  if (!IsReadableRange(host, 16) || !CopyFaultTolerant(copy, host, 16)) return 0;
  QZ7_LOG_WARN("host={}", static_cast<const void*>(host));
  const uint32_t first = qz7::LoadBE32(copy) + qz7::LoadBE32(copy + 4);
  const uint32_t second = qz7::LoadBE32(host + 4);  // plain
  const uint8_t* next = host + 8;
  const uint32_t third = next[0];  // plain
  uint32_t fourth = 0;
  std::memcpy(&fourth, copy, 4);
  std::memcpy(&fourth, next,  // plain
              4);
  return first + second + third + fourth + *qz7::GuestToHost(base, object);  // plain
}

void Stores(uint8_t* base, uint32_t address, uint8_t value) {
  StoreGuestByte(base, address, value);
  *qz7::GuestToHost(base, address) = value;  // plain
  for (uint32_t i = 0; i < 4; ++i) *qz7::GuestToHost(base, address + i) = value;  // plain
  base[address] = value;  // plain
  *(base + address) = value;  // plain
  uint8_t* at = base + address;
  if (value != 0) *at = value;  // plain
  qz7::StoreBE32(at, 0);  // plain
  uint32_t local[2] = {};
  *local = 2 * *local;
}

const char* Cast(uint8_t* base, uint32_t address) {
  const auto* words = reinterpret_cast<const uint32_t*>(base + address);  // plain
  const auto number = reinterpret_cast<uintptr_t>(qz7::GuestToHost(base, address));
  return reinterpret_cast<const char*>(qz7::GuestToHost(base, address)) + number + words[0];  // plain
}

uint32_t Sum(const uint8_t* bytes, size_t count) {
  uint32_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum += bytes[i];
  return sum;
}

uint32_t Scan(uint8_t* base) {
  uint8_t local[8] = {};
  uint32_t total = Sum(local, sizeof(local));
  WalkReadableRegions(base + 0x40000000u, base + 0x80000000u, RegionCut::kClipped,
                      [&](const uint8_t* b, const uint8_t* e) {
                        total += FindBytes(b, e, local, sizeof(local)) >= 0;
                        total += *b;  // plain
                        return std::memchr(b, 0, e - b) == nullptr;  // plain
                      });
  total += Sum(qz7::GuestToHost(base, 0x40000000u), 4);  // plain
  rex::memory::Memory& memory = Memory();
  const uint8_t* word = memory.virtual_membase() + 0x40000000u;
  return total + word[0];  // plain
}
'''


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = pathlib.Path(folder) / "cases.cpp"
        path.write_text(CASES, encoding="utf-8")
        expected = {number for number, line in enumerate(CASES.splitlines(), start=1) if line.endswith("// plain")}
        found = {line for line, _, _ in guest_access_check.FileCheck(path).hits()}
    missed = sorted(expected - found)
    extra = sorted(found - expected)
    lines = CASES.splitlines()
    for number in missed:
        print(f"missed line {number}: {lines[number - 1].strip()}")
    for number in extra:
        print(f"reported line {number} by mistake: {lines[number - 1].strip()}")
    if missed or extra:
        return 1
    print(f"{len(expected)} plain accesses found, nothing else")
    return 0


if __name__ == "__main__":
    sys.exit(main())
