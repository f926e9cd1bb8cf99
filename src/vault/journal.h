// The journal beside the vault: what each change did, appended to
// "<vault>.journal" so that a change costs one small sealed record and one
// sync instead of rewriting the whole vault.
//
// Design. The vault file keeps its form and is rewritten whole only at a
// compaction; anyone reading it alone sees the state of the last one. The
// Store keeps, beside the vault it lends out, a copy of what the disk holds
// (the vault file with the journal replayed over it). A change is recorded
// by comparing the two: callers change the Vault however they like and
// declare nothing. A record holds
//   - every small member whole (account, token, device, keys, cursor, held
//     envelopes, the own key digest and devices): they are cheap to repeat;
//   - the sessions, current-session entries, one-time keys and chats that
//     are new or differ, and the names of those that went;
//   - for a chat that differs, its own members and only the messages from
//     the first one that differs on, with the number of old ones that stay:
//     a new message costs its own size, not its chat's.
// The same function that replays a record at open applies it to the copy
// after each append, so the copy is always exactly what an open would build.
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

// What turns `before` into `after`; none when they are equal.
std::optional<JournalRecord> diffVault(const Vault& before, const Vault& after);

// Applies a record; the record's contents are moved out.
void applyRecord(Vault& v, JournalRecord& rec);

// A record's plain bytes, and back (Damaged on any fault).
Bytes encodeRecord(const JournalRecord& rec);
Result<JournalRecord> decodeRecord(const Bytes& plain);

inline constexpr std::size_t kJournalTagSize = 16;
inline constexpr std::size_t kJournalHeaderSize = 4 + kJournalTagSize;

// The tag a journal names: the last bytes of the vault file's sealed data.
Bytes journalTagOf(const Bytes& sealed);
Bytes journalHeader(const Bytes& tag);
// Appends one frame around a record sealed under key.
Status appendJournalFrame(Bytes& out, const Bytes& key, const JournalRecord& rec);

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
