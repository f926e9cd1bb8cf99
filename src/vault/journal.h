// The journal beside the vault: what each change did, appended to
// "<vault>.journal" so that a change costs one small sealed record and one
// sync instead of rewriting the whole vault.
//
// Design. The vault file keeps its form and is rewritten whole only at a
// compaction; anyone reading it alone sees the state of the last one. The
// Store keeps, beside the vault it lends out, a DiskState: what it needs to
// know of the disk's state (the vault file with the journal replayed) to
// tell what a change did, without a second copy of the history. That is
// every member outside the chats whole (none of them grows with the
// history), and per chat its own members, and a keyed hash of each message
// (or, for a chat not read since the file was, the text it was read from,
// hashed only when a comparison needs it).
// A record holds
//   - every small member whole (account, token, device, keys, cursor, held
//     envelopes, the own key digest and devices): they are cheap to repeat;
//   - the sessions, current-session entries, one-time keys and chats that
//     are new or differ, and the names of those that went;
//   - for a chat that differs, its own members and only the messages from
//     the first one that differs on, with the number of old ones that stay:
//     a new message costs its own size, not its chat's.
// Where that first difference lies is found in one of two ways. A caller
// that knows which chats it touched, and from which message on, says so
// (Touched, in vault/store.h), and only those chats are looked at, from
// there: the sends, the polls and the reading of a chat do. For any other
// change every message's hash is compared with the one kept.
//
// The file: a header "ZVJ1" and the 16-byte tag that ends the sealed data of
// the vault file the journal continues, then frames of
//   u32 length | u32 length ^ 0xffffffff | u32 CRC-32 of the sealed bytes |
//   sealed bytes (AES-256-GCM under the vault key, fresh nonce)
// (integers little-endian). A compaction writes the vault file first and
// only then a journal naming its new tag: a crash in between leaves a
// journal naming the old file, which is stale and ignored, since the new
// file holds everything it had. A frame cut short at the end is a write a
// crash interrupted and is dropped; a frame that fails its checks with more
// after it is damage, and the vault is refused rather than opened without
// the changes behind it.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "vault/store.h"

namespace zivra {

// What a change did, as a journal record holds it (see above).
struct JournalRecord {
  Vault changed;  // the small members whole; maps hold only new or differing entries
  std::vector<std::string> droppedSessions;
  std::vector<std::string> droppedPeers;
  std::vector<std::string> droppedChats;
  std::vector<std::int64_t> droppedOTKs;
  // For each chat in `changed` that existed before: how many of its old
  // messages stay ahead of the ones the record carries.
  std::vector<std::pair<std::string, std::uint64_t>> keptMessages;
};

// What the disk holds, as far as telling a change needs (see above).
struct DiskState {
  struct ChatState {
    Chat own;  // the chat's members without its messages
    // The chat's first textCount messages are those of `text`, unhashed
    // until a comparison first reaches them (a chat not read since the
    // file was); hashes holds messageHash of each message after them, in
    // order. Mutable: hashing the text changes no state the disk holds,
    // and happens under the store's lock like every use of a DiskState.
    mutable std::shared_ptr<const MessageText> text;
    mutable std::size_t textCount = 0;
    mutable std::vector<std::uint64_t> hashes;
    std::size_t count() const { return textCount + hashes.size(); }
    // Hashes the text's messages, so that hashes covers every message.
    void hashText() const;
  };
  Vault rest;  // everything but the chats
  std::map<std::string, ChatState> chats;
};

// A hash of every member of a message under a key drawn once per process,
// so that no sender can make two different messages look the same here.
std::uint64_t messageHash(const Message& m);

DiskState diskStateOf(const Vault& v);

// What turns the disk's state into `after`; none when they are equal. With
// `touched`, chats it does not name are taken as unchanged, but for a
// change of their own members or of their number of messages, which is
// caught all the same; without it every message is compared.
std::optional<JournalRecord> recordChange(const DiskState& disk, const Vault& after, const Touched* touched);

// The disk's state once `rec`, made from `after`, is on disk.
void noteRecorded(DiskState& disk, const Vault& after, const JournalRecord& rec);

// Applies a record to a vault, as an open replays it; the record's contents
// are moved out.
void applyRecord(Vault& v, JournalRecord& rec);

// A record's plain bytes, and back (Damaged on any fault).
Bytes encodeRecord(const JournalRecord& rec);
Result<JournalRecord> decodeRecord(const Bytes& plain);

inline constexpr std::size_t kJournalTagSize = 16;
inline constexpr std::size_t kJournalHeaderSize = 4 + kJournalTagSize;

// The tag a journal names: the last bytes of the vault file's sealed data.
Bytes journalTagOf(const Bytes& sealed);
Bytes journalHeader(const Bytes& tag);
// Appends one frame around a record sealed under key. The journal's tag and
// the record's place in it (0 for the first) are sealed with it, so a record
// moved, repeated or taken from another journal of the same vault does not
// open.
Status appendJournalFrame(Bytes& out, const Bytes& key, const Bytes& tag, std::uint64_t index,
                          const JournalRecord& rec);

// What reading a journal found.
struct JournalRead {
  std::vector<JournalRecord> records;
  bool stale = false;  // names another vault file (or has no whole header): ignored
  bool torn = false;   // ended in a cut-off frame, which was dropped
  std::uint64_t validBytes = 0;  // header and whole records
};

// Reads a journal's whole text for the vault file whose tag is given.
// Errors: Damaged for a damaged frame with more after it, or one that does
// not open under the key.
Result<JournalRead> readJournal(const Bytes& text, const Bytes& tag, const Bytes& key);

}  // namespace zivra
