// KeyValueCache: results fetched from a peer, kept for a short time, with
// the failures among them, and the keys whose fetch has been started.
//
// The remote proxies keep their directory listings (keyed by path) and file
// pages (keyed by page index) here. Before sending a request, an owner calls
// Enqueue: only its first call for a key returns true, so a request is never
// sent twice while its reply is outstanding. Replies are stored with PutItem
// or PutError and looked up with FindItem or GetItem.
//
// Every entry lives at most MaxAge whole seconds of the given clock: it is
// dropped at the first cleaning after its age exceeds MaxAge. Each of the two
// lists (items, errors) holds at most `capacity` entries after a store; when
// one is full, its oldest entry makes room. A key stays requested while its
// entry is held and stops being requested when the entry is dropped,
// invalidated or cleared, so the next lookup after expiry sends a fresh
// request. A stored error comes back from lookups with its code and text
// (not its details) and the detail `key`.
//
// An invalidation that arrives while a fetch is outstanding removes nothing:
// the key stays requested (no second request goes out) and the reply is
// stored when it arrives.
//
// Thread contract: none inside; the owner serializes every call (and keeps
// its lock while it uses a returned pointer or reference, which stays valid
// until the next call that may remove entries).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/format.h"
#include "core/interface.h"
#include "core/text.h"
#include "core/typed_int.h"

namespace OST {

template <typename Key, typename Value, int MaxAge>
class KeyValueCache : public NonCopyable {
 public:
  using Clock = std::function<UnixTime()>;

  // Keeps at most `capacity` items and `capacity` errors; `clock` gives the
  // wall-clock time in whole seconds (tests step it instead of sleeping).
  explicit KeyValueCache(size_t capacity, Clock clock = CurrentTime) : capacity_(capacity), clock_(std::move(clock)) {}

  // Marks the key as requested; true when it was not marked before.
  bool Enqueue(const Key& key) { return requested_.insert(key).second; }

  // Drops outdated entries, then returns the stored value (owned by the
  // cache), or null when the key has neither value nor error. A stored
  // error is thrown as a new Error with its code and text and the detail
  // `key`.
  Value* FindItem(const Key& key) {
    CleanOutdated();
    auto item = items_.find(key);
    if (item != items_.end()) return &item->second;
    auto error = errors_.find(key);
    if (error != errors_.end()) {
      OST_THROW(Error(error->second.Code(), error->second.Text()).Add("key", KeyText(key)));
    }
    return nullptr;
  }

  // Drops outdated entries, then returns the stored value (owned by the
  // cache), or null when the key holds no value, whether or not it holds an
  // error. For owners that update a held value in place.
  Value* PeekItem(const Key& key) {
    CleanOutdated();
    auto item = items_.find(key);
    return item == items_.end() ? nullptr : &item->second;
  }

  // FindItem; when it finds nothing, throws E_NOENT "Requested item is not
  // found" (detail `key`).
  Value& GetItem(const Key& key) {
    Value* value = FindItem(key);
    if (value == nullptr) OST_THROW(Error(E_NOENT, "Requested item is not found").Add("key", KeyText(key)));
    return *value;
  }

  // Drops outdated entries, then stores the value. A key already holding a
  // value throws E_INVAL "Cached item duplicate detected" (detail `key`) and
  // stores nothing.
  void PutItem(const Key& key, Value&& value) {
    CleanOutdated();
    if (items_.count(key) != 0) OST_THROW(Error(E_INVAL, "Cached item duplicate detected").Add("key", KeyText(key)));
    items_.emplace(key, std::move(value));
    itemList_.emplace_back(key, clock_());
  }

  // The same for a failed result; a duplicate throws E_INVAL "Cached error
  // duplicate detected".
  void PutError(const Key& key, Error&& error) {
    CleanOutdated();
    if (errors_.count(key) != 0) OST_THROW(Error(E_INVAL, "Cached error duplicate detected").Add("key", KeyText(key)));
    errors_.emplace(key, error);
    errorList_.emplace_back(key, clock_());
  }

  // Forgets the key's value or error and its requested mark. Does nothing
  // for a key that was never requested, and removes nothing while its fetch
  // is outstanding.
  void Invalidate(const Key& key) {
    if (requested_.count(key) == 0) return;
    if (items_.count(key) != 0) {
      Forget(key, items_, itemList_);
    } else if (errors_.count(key) != 0) {
      Forget(key, errors_, errorList_);
    }
  }

  // Invalidate for every requested key for which `matches(key)` is true.
  template <typename Predicate>
  void InvalidateWhere(Predicate matches) {
    std::vector<Key> keys;
    for (const Key& key : requested_)
      if (matches(key)) keys.push_back(key);
    for (const Key& key : keys) Invalidate(key);
  }

  // Forgets the oldest value and its requested mark; false when no value is
  // held.
  bool DropOldestItem() {
    if (itemList_.empty()) return false;
    const Key key = itemList_.front().first;
    itemList_.pop_front();
    items_.erase(key);
    requested_.erase(key);
    return true;
  }

  // Empties the requested keys, the values, the errors and both lists.
  void Clear() {
    requested_.clear();
    items_.clear();
    itemList_.clear();
    errors_.clear();
    errorList_.clear();
  }

  // Drops, from the front of each list, every entry older than MaxAge
  // seconds and, while a list holds `capacity` entries or more, its oldest.
  void CleanOutdated() {
    const UnixTime now = clock_();
    DropOutdated(now, items_, itemList_);
    DropOutdated(now, errors_, errorList_);
  }

  // Counts, for tests and logs.
  size_t ItemCount() const { return items_.size(); }
  size_t ErrorCount() const { return errors_.size(); }
  bool Requested(const Key& key) const { return requested_.count(key) != 0; }

 private:
  using StoredList = std::deque<std::pair<Key, UnixTime>>;

  // The key as it appears in the `key` detail: the path, or the index in
  // decimal.
  static std::string KeyText(const Key& key) {
    if constexpr (std::is_unsigned_v<Key>)
      return std::to_string(key);
    else
      return ToString(key);
  }

  template <typename Map>
  void DropOutdated(UnixTime now, Map& map, StoredList& list) {
    while (!list.empty()) {
      const auto& [key, stored] = list.front();
      if (list.size() < capacity_ && now.value - stored.value <= MaxAge) break;
      map.erase(key);
      requested_.erase(key);
      list.pop_front();
    }
  }

  template <typename Map>
  void Forget(const Key& key, Map& map, StoredList& list) {
    auto pair =
        std::find_if(list.begin(), list.end(), [&](const auto& p) { return !(p.first < key) && !(key < p.first); });
    if (pair != list.end()) list.erase(pair);
    map.erase(key);
    requested_.erase(key);
  }

  const size_t capacity_;
  const Clock clock_;
  std::set<Key> requested_;
  std::map<Key, Value> items_;
  StoredList itemList_;  // (key, time stored), oldest first; one per item
  std::map<Key, Error> errors_;
  StoredList errorList_;  // the same for errors
};

}  // namespace OST
