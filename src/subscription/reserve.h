// Room for a body's whole list of servers. A server record is about a kilobyte, so the list of a
// large body is megabytes of memory the process has not touched before, and the allocator takes
// a list past its mmap threshold fresh from the system on every parse: each of its pages then
// costs a fault of its own, which took longer than reading the links. Such room is asked for in
// huge pages, so a parse takes a fault for every 2 MiB instead of every 4 KiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tw::subscription {

// Room for at least n items of the size, rounded up so that a block the allocator maps on its
// own spans whole huge pages: the system places a mapping of such a length on a huge page
// boundary, so no part of the list is left to small pages at its start. A list too small to
// hold two huge pages gets what it asks for.
size_t roomInHugePages(size_t n, size_t size);

// The huge pages a range of memory covers, [first, last): the whole 2 MiB pages inside it, and
// one that reaches past an end of it no further than the 4 KiB page that end lies in, which is
// memory of the range's own mapping. Empty for a range too small to hold two of them.
struct HugePages {
  uintptr_t first = 0, last = 0;
};
HugePages hugePagesOf(uintptr_t start, size_t bytes);

// Asks for the huge pages the range covers to be backed as such; a system that declines leaves
// it as it is.
void adviseHugePages(void* start, size_t bytes);

template <class T>
void reserveList(std::vector<T>& list, size_t n) {
  list.reserve(roomInHugePages(n, sizeof(T)));
  adviseHugePages(list.data(), list.capacity() * sizeof(T));
}

}  // namespace tw::subscription
