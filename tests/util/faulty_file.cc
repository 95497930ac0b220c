/*
 * Passes write elements to the inner file until the byte budget runs out, writes the part of the
 * crossing element that fits, then throws.
 */
#include "util/faulty_file.h"

#include <algorithm>
#include <vector>

#include "core/error.h"

namespace OST::testutil {

void FaultyFile::WritevAt(int64_t offset, Origin origin, const Iovec* iov, int count) {
  std::vector<Iovec> allowed;
  bool cut = false;
  for (int i = 0; i < count && !cut; ++i) {
    if (iov[i].length <= 0) continue;
    const int64_t take = std::min(iov[i].length, budget_);
    if (take < iov[i].length) cut = true;
    if (take > 0) allowed.push_back(Iovec{iov[i].data, take});
    budget_ -= take;
  }
  // With a budget of 5 and elements of 3 and 4 bytes, 3 + 2 bytes are written and E_IO is thrown.
  if (!allowed.empty() || !cut) inner_->WritevAt(offset, origin, allowed.data(), static_cast<int>(allowed.size()));
  if (cut) OST_THROW(Error(E_IO, "Injected write failure").Add("injected", "1"));
}

}  // namespace OST::testutil
