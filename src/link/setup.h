// The set-up of a new connection between two nodes, both sides.
//
// After the TCP connect the connecting side C sends, through a set-up cipher
// keyed with the secret it shares with the peer (salt size 128, key lengths
// 23, 29, 31), the preamble and its handshake record (role 0). The accepting
// side S does not know yet who is calling: it reads C's salt block and the
// 48 encrypted preamble bytes, finds the secret by trial, reads the record,
// lets its owner judge the announced id, and answers with the preamble and
// its own record (role 1). Both then run the replay check and the key
// agreement through the set-up cipher. The result on each side is the
// connection key (the secret followed by the agreed 32 bytes); the set-up
// cipher is dropped and the owner wraps the bare stream in the connection
// cipher keyed with it.
//
// The accepting side comes in steps (AcceptingSetup) so that its owner can
// refuse the announced id after the record and before anything is sent back;
// RunAcceptingSetup runs the same steps with that check as a callback.
//
// Thread contract: one set-up runs on the thread that owns the stream;
// nothing here is shared. The stream may be stopped from another thread,
// which makes the current step fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/interface.h"
#include "core/stream.h"
#include "core/typed_int.h"
#include "link/handshake.h"

namespace OST {

class ShaStream;

// What a completed set-up gives either side.
struct LinkSetup {
  std::string key;        // the connection key: the secret, then the agreed 32 bytes
  uint64_t peerId = 0;    // from the peer's handshake record
  uint32_t peerHops = 0;  // likewise
};

// The connecting side's steps on a connected stream whose default read
// time-out the caller has set (kSetupReadTimeout): sends the preamble and a
// role-0 record with `ownId` and `ownHops` through a set-up cipher keyed with
// `secret`, expects the preamble and a role-1 record from `expectedPeerId`,
// then runs the replay check and the key agreement. Throws E_INVAL "Invalid
// encryption key" when the reply does not decrypt to the preamble, E_INVAL
// "Unexpected peer ID" (detail `id`, the received id in hexadecimal) for a
// record from another node, and the errors of the handshake, the replay
// check, the key agreement and the stream (E_PIPE "End of stream reached"
// on a time-out or a closed connection).
LinkSetup RunConnectingSetup(Stream& stream, const std::string& secret, uint64_t ownId, uint32_t ownHops,
                             uint64_t expectedPeerId);

// The accepting side, one step per call, in this order: the constructor,
// MatchSecret, ReceiveHandshake, Complete. A step that throws leaves the
// object unusable; the owner then closes the connection.
class AcceptingSetup : public NonCopyable {
 public:
  // Reads the first byte of the connector's salt block within
  // `firstByteTimeout`, then sets the stream's default read time-out to
  // kSetupReadTimeout and reads the rest of the block and the 48 encrypted
  // preamble bytes. Throws E_PIPE "End of stream reached" when a read times
  // out or the connection ends, and the stream's errors. `stream` must
  // outlive the object.
  AcceptingSetup(Stream& stream, TimeoutMs firstByteTimeout);
  ~AcceptingSetup();

  // Tries the secrets in their order; the first whose pad decrypts the 48
  // bytes to the preamble is the connection's secret ("Key match found",
  // category 120). Returns its index. Throws E_INVAL "Unknown peer or
  // encryption key" when none does; nothing has been read beyond the
  // preamble then.
  size_t MatchSecret(const std::vector<std::string>& secrets);

  // Receives the connector's role-0 record through the set-up cipher keyed
  // with the matched secret. Throws the handshake's errors. Requires:
  // MatchSecret succeeded.
  Handshake ReceiveHandshake();

  // Sends this node's preamble and role-1 record with `ownId` and `hops`,
  // runs the replay check and the key agreement, and returns the connection
  // key with the connector's id and hops. Throws their errors. Requires:
  // ReceiveHandshake succeeded.
  LinkSetup Complete(uint64_t ownId, uint32_t hops);

  // The index MatchSecret returned.
  size_t SecretIndex() const { return secretIndex_; }

 private:
  Stream& stream_;
  std::string salt_;       // the connector's first salt block
  std::string encrypted_;  // the 48 preamble bytes as they came
  std::string secret_;     // the matched secret
  size_t secretIndex_ = 0;
  std::unique_ptr<ShaStream> cipher_;  // the set-up cipher, from MatchSecret on
  uint64_t peerId_ = 0;                // from ReceiveHandshake
  uint32_t peerHops_ = 0;
};

// Judges the id announced in a connector's record, given the index of the
// secret that matched; throws an Error to refuse the connection before
// anything is sent back.
using AnnouncedIdCheck = std::function<void(uint64_t id, size_t secretIndex)>;

// The accepting side's steps in one call: AcceptingSetup(stream,
// firstByteTimeout), MatchSecret(secrets), ReceiveHandshake, check(id,
// index), Complete(ownId, hops). Throws the errors of every step and
// whatever `check` throws.
LinkSetup RunAcceptingSetup(Stream& stream, TimeoutMs firstByteTimeout, const std::vector<std::string>& secrets,
                            const AnnouncedIdCheck& check, uint64_t ownId, uint32_t hops);

}  // namespace OST
