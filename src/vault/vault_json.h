// The vault's two JSON texts: the inner one, the whole Vault as it is sealed
// into the file (vaultToJSON and vaultFromJSON in store.h are its text
// forms), and the outer file record around the sealed bytes.
//
// The inner text is also the one place a ratchet session is written and read
// as JSON: its keys are URL-safe base64 without padding, the protocol's own
// text form; the device's keys and other byte members are standard padded
// base64.
//
// Writing goes straight into one reserved byte buffer, never through a JSON
// tree: a vault with a long history is rewritten whole on every change.
// Reading takes the text this program writes with a small reader of exactly
// these records, again without a tree; it checks each chat's messages and
// keeps them as their text (MessageText), read for good at the first look
// at the chat, and written back as they are while never read. Any other text (members in another
// order, nulls, unknown members, escapes it does not take) goes to the
// general JSON reader, so what opens and what is refused never depends on
// which reader ran; the fast one only ever gives up, it never refuses.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/result.h"
#include "vault/store.h"

namespace zivra {

// Appends the inner JSON text of v to out.
void appendVaultJSON(Bytes& out, const Vault& v);

// The messages a MessageText holds, all of them or the one at position i.
// The text is one the reader above checked, so a fault is a broken
// invariant: Failure.
std::vector<Message> readMessageText(const MessageText& text);
Message readMessageAt(const MessageText& text, std::size_t i);

// The members of the outer record that opening needs.
struct VaultFile {
  Bytes salt;
  std::int64_t iter = 0;
  Bytes data;  // nonce, ciphertext and tag
};

// Appends the whole file's text to out: {"v":1,"salt":..,"iter":..,
// "nonce":null,"data":..}, salt and data in standard padded base64.
void appendVaultFile(Bytes& out, const Bytes& salt, std::int64_t iter, const Bytes& sealed);

// Reads the outer record from the file's whole text, which it takes over:
// the data is decoded over the text's own buffer, the largest an open needs.
// Missing members read as empty (a missing "data" then fails to open like a
// wrong password); a member of the wrong type, bad base64, or an iteration
// count outside [1000, 10000000] is the corrupted-file error
// (ErrorKind::Damaged).
Result<VaultFile> readVaultFile(Bytes text);

}  // namespace zivra
