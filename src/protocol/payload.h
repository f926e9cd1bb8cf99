// Message payloads: the small JSON object that is encrypted once per peer
// device and tells the receiver what a message is ("ty"): a text, an
// attachment, the deletion of one message or the clearing of a conversation,
// a new text for a message already sent, or a sign that its author is typing.
// Other clients of the same server read and write these too, so the member
// names are fixed; this client writes members in alphabetical order, compact.
//
// The reading side is lenient in the same way every client is: a member of
// the wrong JSON type reads as empty text or 0 rather than failing, and only a
// plaintext that is not a JSON object is dropped.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"

namespace zivra {

// cid is the sender's id of the message ("cid"), the same on every copy of
// it, so that a receiver files a message sent twice once; it is written only
// when not empty, and readers that do not know it pass it over.
Bytes payloadText(const std::string& body, std::int64_t replyTo, std::int64_t sentAt,
                  std::int64_t ttlSec, const std::string& cid = {});
// kind is "image" or "file" (fileKindOf of media.h); key is the 32-byte file key and
// ad the 12 bytes the file was sealed with as associated data.
Bytes payloadMedia(const std::string& kind, const std::string& attachID, const Bytes& key,
                   const std::string& name, const Bytes& ad, const std::string& mime,
                   std::int64_t size, const std::string& cid = {});
// cid, when the deleted message has one, lets a peer that filed the message
// under another seq (its first copy of a message sent twice) find it.
Bytes payloadDelete(std::int64_t seq, std::int64_t sentAt, const std::string& cid = {});
Bytes payloadClear(std::int64_t sentAt);
// The new text of message `seq`, which its author wrote.
Bytes payloadEdit(std::int64_t seq, const std::string& body, std::int64_t sentAt);
// Says the author is typing in the conversation now; never kept by a reader.
Bytes payloadTyping(std::int64_t sentAt);

// Every member any payload kind carries, read by the rules above (a member of
// another JSON type reads as empty; numbers are truncated toward zero and
// saturated at the 64-bit range). "k" and "n" are decoded from base64; text
// that does not decode gives an empty value.
struct Payload {
  std::string ty;
  std::string body;
  std::int64_t seq = 0;
  std::int64_t ttl = 0;
  std::string id;
  Bytes k;
  Bytes n;
  std::string name;
  std::string mime;
  std::int64_t size = 0;
  std::string cid;
  std::int64_t replyTo = 0;  // "reply_to": the seq of the message a text answers
};

// None when the plaintext is not a JSON object.
std::optional<Payload> readPayload(const Bytes& plaintext);

}  // namespace zivra
