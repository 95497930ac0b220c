// The endpoints of the remote filesystem protocol: the base classes of the
// requesting and serving sides of both channel kinds, with the header and
// status functions and the reply reader they share.
//
// Requester rules, for the proxies built on these classes:
//  - every request of a requester object (one per filesystem channel, one
//    per open file) takes the next value of its uint64 counter as its tag,
//    the first request 1; a directory listing (ReadDir) always carries 0,
//    because its reply is matched by path;
//  - the stream is flushed after each complete request, except page
//    requests sent ahead: those go out with one flush after the last one;
//  - replies arrive in request order; ReadReplies reads them until the
//    awaited one, storing listings and pages on the way;
//  - a failure while a request is written or a reply is read (the stream
//    ended, a reply broke the protocol) leaves the channel out of step: a
//    RequesterChannel then refuses every later exchange.
// Servers flush after every complete reply, and right after the success
// status of an Open.
//
// Thread contract: the classes hold no state the protocol uses; the static
// functions are safe from any thread on streams the caller owns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/interface.h"
#include "core/stream.h"
#include "remote/messages.h"

namespace OST {

class FastRemote : public virtual Interface {
 public:
  // Stores type, then data, into the stream. Does not flush. Stream errors
  // pass through.
  static void SendHeader(Stream& stream, uint8_t type, uint64_t data);
  // Loads type, then data. Throws E_PIPE "End of stream reached" when the
  // stream ends first, and the stream's errors.
  static void ReceiveHeader(Stream& stream, uint8_t& type, uint64_t& data);
  // Loads a status byte: for 0 logs "status=0" and returns; otherwise loads
  // the Error record that follows, logs "status={}" with its full text
  // (both lines in category 131) and throws it with this function's `in`
  // pair added.
  static void ReceiveStatus(Stream& stream);
  // Loads and logs a status as ReceiveStatus does, but returns the peer's
  // Error (owned by the caller; null for status 0) instead of throwing it,
  // so that a requester can tell a remote failure, after which the channel
  // is in step, from a failure of the channel itself, which this throws.
  static std::unique_ptr<Error> ReceiveStatusError(Stream& stream);

  // The reply reader of both requester kinds. Reads replies in order until
  // the awaited one:
  //  - a reply of type `cachedType` (ReadDir on the filesystem channel, Page
  //    on a file channel) is handed to `readCached` with its tag, right
  //    after its header; it reads the rest of that reply, stores it, and
  //    returns true when it was the reply being waited for (which ends the
  //    reading);
  //  - any other reply whose type and tag equal `awaitedType` and
  //    `awaitedData` ends the reading, leaving its status and result in the
  //    stream for the caller;
  //  - anything else throws E_INVAL "Unexpected packet received" (details
  //    `type` and `data`, decimal); the channel is unusable afterwards.
  static void ReadReplies(Stream& stream, uint8_t awaitedType, uint64_t awaitedData, uint8_t cachedType,
                          const std::function<bool(uint64_t data)>& readCached);
};

// Whether a requester's channel can still be used. Every exchange (writing
// a request, reading replies up to the awaited one and its result) runs
// through Exchange; an exception escaping it leaves the channel out of
// step (part of a reply may still be in the stream, or a request went out
// half-written), so every later exchange fails at once instead of reading
// stray bytes as replies.
//
// Thread contract: used under the lock of the requester that owns it.
class RequesterChannel {
 public:
  // Throws E_IO "Remote channel is unusable" (detail `cause`: the text of
  // the failure that broke it) once an exchange has failed.
  void Check() const;

  // Check, then runs `exchange` and returns its result. Any exception
  // escaping `exchange` marks the channel unusable and passes on.
  template <typename F>
  decltype(auto) Exchange(F&& exchange) {
    Check();
    try {
      return std::forward<F>(exchange)();
    } catch (const Error& e) {
      Break(e.Text());
      throw;
    } catch (...) {
      Break("not an Error");
      throw;
    }
  }

  bool Usable() const { return cause_.empty(); }

 private:
  void Break(const std::string& cause) { cause_ = cause.empty() ? "unknown" : cause; }

  std::string cause_;  // empty while usable
};

// Common base of the filesystem channel's requester and server.
class FastRemoteFilesystem : public FastRemote {};

// Common base of a file channel's requester and server.
class FastRemoteFile : public FastRemote {
 public:
  // A page of a remote file as the requester caches it (file_proxy.h).
  class Page;
};

}  // namespace OST
