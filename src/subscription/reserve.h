// Room for a body's whole list of servers. A server record is about a kilobyte, so the list of a
// large body is megabytes of memory the process has not touched before, and the allocator takes
// a list past its mmap threshold fresh from the system on every parse: each of its pages then
// costs a fault of its own, which took longer than reading the links. Such room is asked for in
// huge pages, and its pages are mapped in one call before the list is filled.
#pragma once

#include <cstddef>
#include <vector>

namespace tw::subscription {

// Asks for the whole 2 MiB pages inside a large range to be backed by huge pages, and maps the
// pages of the range at once; a small range, or a system that declines, is left as it is.
void prepareRoom(void* start, size_t bytes);

template <class T>
void reserveList(std::vector<T>& list, size_t n) {
  list.reserve(n);
  prepareRoom(list.data(), list.capacity() * sizeof(T));
}

}  // namespace tw::subscription
