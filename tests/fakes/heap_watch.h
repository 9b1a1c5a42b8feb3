// Lets a test close the heap around the code under test: while it is closed, the
// unit tests' operator new counts every allocation. Fakes open it for their own
// bookkeeping, which is not the code under test.
#pragma once

namespace fr {

inline bool heap_closed = false;
inline int allocations_while_closed = 0;

class HeapOpen {
 public:
  HeapOpen() : was_closed_(heap_closed) { heap_closed = false; }
  HeapOpen(const HeapOpen&) = delete;
  HeapOpen& operator=(const HeapOpen&) = delete;
  ~HeapOpen() { heap_closed = was_closed_; }

 private:
  bool was_closed_;
};

}  // namespace fr
