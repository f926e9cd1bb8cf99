// The envelope: what one device sends to one peer device for one message.
// Its JSON text is what the server stores and relays, shared with every other
// client, so the member names and order are fixed to the byte.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "protocol/ratchet.h"
#include "core/result.h"

namespace zivra {

struct Envelope {
  std::string Type;  // "prekey" for a session's first envelope, else "msg"
  std::string SessionID;
  Bytes IdentityKey;
  Bytes SigningKey;
  Bytes Ephemeral;
  std::int64_t OtkID = 0;
  std::int64_t SpkID = 0;
  RatchetHeader Header;
  Bytes Sealed;

  // {"v":1,"t":..,"sid":..,"ik":..,"sk":..,"ek":..,"otk":..,"spk":..,"h":{..},"c":..}
  std::string toJSON() const;
  bool operator==(const Envelope&) const = default;
};

std::string encodeHeader(const Bytes& ratchetPub, std::int64_t n, std::int64_t pn);
Result<RatchetHeader> decodeHeader(std::string_view json);
Result<Envelope> parseEnvelope(std::string_view json);

}  // namespace zivra
