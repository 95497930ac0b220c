// PageBudget: one bound on the remote file pages of a whole node.
//
// Every open remote file keeps a page cache of up to 64 pages of kPageSize
// bytes and has up to 12 page requests outstanding, whose replies wait in
// its slot's receive queue until it reads them. Without a common bound, a
// node with 255 files open and read at once could hold 255 x 76 pages
// (about 2.4 GiB). The budget counts both kinds of page memory against one
// limit shared by every file proxy of the process:
//  - a reservation for each page request sent, given back when its reply
//    has been read (the reply's bytes sit in a receive queue until then);
//  - a buffer for each page held in a cache, given back when the page goes.
// A reader asks with TryReserve for the pages it would like to read ahead
// and is refused once the limit is reached; the one page a caller waits
// for is reserved with Reserve whatever the count, so that every read makes
// progress. The total is therefore at most the limit plus one page per
// file that is being read.
//
// Buffers that come back are kept for reuse, up to a fixed number, so that
// a steady reader does not fault fresh pages in for every page it fetches.
//
// Thread contract: safe from any thread; the mutex is a leaf lock (taken
// under a file proxy's mutex, taking none).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "io/buffers.h"

namespace OST {

// The pages (reserved or held) that the remote files of one node share:
// 1536 pages of 131072 bytes, 192 MiB.
inline constexpr int64_t kNodePageBudget = 1536;
// Returned buffers kept for reuse (8 MiB).
inline constexpr int kIdleBudgetPages = 64;

class PageBudget : public NonCopyable, public virtual BufferAllocator {
 public:
  // A budget of `limit` pages of kPageSize bytes. Throws E_INVAL "Invalid
  // page budget" (detail `limit`) unless limit > 0.
  explicit PageBudget(int64_t limit);
  // Frees the idle buffers. Requires: every buffer handed out has come back.
  ~PageBudget() override;

  // The budget of every remote file of this process (kNodePageBudget
  // pages); built at the first call and never destroyed.
  static std::shared_ptr<PageBudget> NodeWide();

  // Counts one more page if fewer than the limit are counted; true when it
  // did.
  bool TryReserve();
  // Counts one more page whatever the count.
  void Reserve();
  // Gives back one page counted by TryReserve or Reserve.
  void Release();

  // A buffer of kPageSize bytes, counted as one page until it is given back
  // (whatever the count: the caller holds a reservation it releases, or
  // needs the page to make progress). Throws E_NOMEM "Could not allocate
  // buffer" (detail `length`) when the heap refuses.
  Buffer Alloc() override;
  void Free(char* data) override;

  int64_t Limit() const { return limit_; }
  // Pages counted now, and the most counted at once so far.
  int64_t InUse() const;
  int64_t Peak() const;

 private:
  void Count(int64_t delta);  // Requires: mutex_ held

  const int64_t limit_;
  mutable std::mutex mutex_;
  int64_t inUse_ = 0;        // protected by mutex_
  int64_t peak_ = 0;         // protected by mutex_
  std::vector<char*> idle_;  // protected by mutex_; at most kIdleBudgetPages
};

}  // namespace OST
