// Room for a body's whole list of servers. A server record is about a kilobyte, so the list of a
// large body is megabytes of memory the process has not touched before, and the allocator takes
// a list past its mmap threshold fresh from the system on every parse: each of its pages then
// costs a fault of its own, which took longer than reading the links. Such room is asked for in
// huge pages, so a parse takes a fault for every 2 MiB instead of every 4 KiB.
#pragma once

#include <cstddef>
#include <vector>

namespace tw::subscription {

// Asks for the whole 2 MiB pages inside the range to be backed by huge pages; a range too small
// to hold two of them, or a system that declines, is left as it is.
void adviseHugePages(void* start, size_t bytes);

template <class T>
void reserveList(std::vector<T>& list, size_t n) {
  list.reserve(n);
  adviseHugePages(list.data(), list.capacity() * sizeof(T));
}

}  // namespace tw::subscription
