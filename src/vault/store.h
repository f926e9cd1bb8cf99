// The vault: the client's only persistent state, one file sealed under a key
// derived from a password, and the records it holds (account, device keys,
// one-time pre-keys, ratchet sessions with the index of the current session
// per peer device, conversations with their messages, the sync cursor, the
// envelopes held until their session exists, and what was last seen of the
// peers' and this account's key lists, so that a change can be told).
//
// The file is a compact JSON object {"v":1,"salt":..,"iter":..,"nonce":null,
// "data":..}: salt and data in standard padded base64, data being the inner
// JSON text of the Vault sealed with AES-256-GCM (nonce, ciphertext, tag).
//
// Ownership and threads: a Store owns its Vault and is shared through
// std::shared_ptr by the Bridge, the Messenger and the sync engine; it lives
// until its last owner drops it. Store is safe to use from any thread: the
// Vault is reached only inside View and Do, which hold the store's lock for
// the whole call, the file save included. The function given to View or Do
// must not call View, Do or Save of the same Store (the lock is not
// re-entrant). Every successful Do reaches the disk before it returns: as a
// record appended to the journal beside the vault ("<vault>.journal", see
// vault/journal.h), which opening replays over the file, or, when the journal
// has grown past a share of the file's size, cannot be written, or the store
// ends cleanly, by rewriting the whole file through a temporary file renamed
// over the vault and starting an empty journal. An interruption at any
// moment leaves on disk either the state before the change or the state after
// it.
//
// One vault, one process: a Store holds the operating system's lock on the
// side file "<vault>.lock" for as long as it lives (the vault itself is
// replaced at every save, so a lock on it would not last). Stores of the same
// vault in this process share that lock; another process is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "platform/platform.h"
#include "protocol/ratchet.h"
#include "protocol/safety_number.h"
#include "core/result.h"
#include "protocol/x3dh.h"

namespace zivra {

// Iteration count of every vault this program creates.
inline constexpr int kVaultIterations = 120000;
inline constexpr std::size_t kVaultSaltSize = 16;

// What one peer can make the vault keep: sessions per peer device (counted
// with the current one), and skipped message keys across all sessions (each
// session also keeps at most kMaxSkip of its own).
inline constexpr std::size_t kSessionsPerPeerDevice = 4;
inline constexpr std::size_t kMaxSkippedInVault = 2000;

struct Message {
  std::int64_t Seq = 0;
  bool Mine = false;
  std::string Kind;
  std::string Body;  // empty for a deleted message
  std::string AttachID;
  Bytes AttachKey;  // 32 bytes when there is an attachment
  Bytes AttachIV;   // 12 bytes when there is an attachment
  std::string Name;
  std::string Mime;
  std::int64_t Size = 0;
  std::int64_t CreatedAt = 0;  // ms since the epoch
  std::int64_t ExpiresAt = 0;  // ms since the epoch; 0 means never
  bool Deleted = false;
  // The user id of the account that wrote a received message, as its session
  // names the peer; this account's own uid for one sent from another of its
  // devices. Empty for messages sent from this device and for those stored
  // before the sender was kept.
  std::string Sender;
  // The id the sending client gave the message, the same on every copy of
  // it: a receiver files one message per sender and id, and a send repeated
  // after a lost answer goes out under it again. Empty for messages from
  // clients that give none.
  std::string ClientID;
  // A message of ours whose post may or may not have reached the server (the
  // answer never came): it waits to be sent again under the same ClientID,
  // with Seq 0 until the server names it.
  bool Unconfirmed = false;
  // Its author changed the text after sending it.
  bool Edited = false;
  // The seq of the message this one answers; 0 for none.
  std::int64_t ReplyTo = 0;
  bool operator==(const Message&) const = default;
};

// Where a message stands in a chat's history: by seq, and one still waiting
// for the server's seq after those that have one, where it was written,
// rather than first for its seq of 0.
inline std::int64_t historyOrder(const Message& m) {
  return m.Unconfirmed ? std::numeric_limits<std::int64_t>::max() : m.Seq;
}

// A chat's messages as the vault file holds them, not read yet: the text of
// the chat's JSON list exactly as written, where each message starts in it,
// and what is asked of a chat without reading its messages (the chat list,
// the engine's expiry check, the notifications' marks, a page of history).
// Made once when the file is read and never changed, so the copies of a
// list share it.
struct MessageText {
  std::string text;                   // "[{...},{...}]", packed when `packed` (vault/message_pack.h)
  bool packed = false;
  std::vector<std::uint32_t> starts;  // of each message's "{" in text
  std::vector<std::int64_t> orders;   // historyOrder of each message
  std::int64_t earliestExpiry = 0;    // the least non-zero ExpiresAt, 0 when none expires
  std::int64_t highestSeq = 0;        // the greatest Seq of a message not isSecurityRow
};

// The messages of a chat, in the order they were added: a vector of them
// whose reading from the file waits for the first look at a message, so an
// open costs the chat list rather than the history. A list made from a
// MessageText answers size(), empty() and peek() from the text; any other
// use, const or not, reads every message into the vector first and drops
// the text, and from then on the list is that vector (items()). Reading
// text the file's reader has taken already cannot fail.
//
// Not thread-safe, not even through const: whoever reads a list must have
// it to itself, as the store's lock gives every View and Do. Copies of a
// list not read yet share its text.
class ChatMessages {
 public:
  using value_type = Message;
  using iterator = std::vector<Message>::iterator;
  using const_iterator = std::vector<Message>::const_iterator;
  using reverse_iterator = std::vector<Message>::reverse_iterator;
  using const_reverse_iterator = std::vector<Message>::const_reverse_iterator;
  using size_type = std::size_t;

  ChatMessages() = default;
  ChatMessages(std::vector<Message> items) : items_(std::move(items)) {}
  ChatMessages(std::initializer_list<Message> items) : items_(items) {}
  explicit ChatMessages(std::shared_ptr<const MessageText> text);
  ChatMessages& operator=(std::vector<Message> items);
  ChatMessages& operator=(std::initializer_list<Message> items);

  // Answered without reading the text.
  std::size_t size() const { return text_ ? text_->starts.size() : items_.size(); }
  bool empty() const { return size() == 0; }
  // The text the list still stands for; null once read.
  const std::shared_ptr<const MessageText>& text() const { return text_; }
  // Message i, from the text when the list is not read yet; reads no other.
  Message peek(std::size_t i) const;

  // Everything below reads the text first.
  std::vector<Message>& items();
  const std::vector<Message>& items() const;
  operator std::vector<Message>&() { return items(); }
  operator const std::vector<Message>&() const { return items(); }

  iterator begin() { return items().begin(); }
  iterator end() { return items().end(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  reverse_iterator rbegin() { return items().rbegin(); }
  reverse_iterator rend() { return items().rend(); }
  const_reverse_iterator rbegin() const { return items().rbegin(); }
  const_reverse_iterator rend() const { return items().rend(); }
  Message& operator[](std::size_t i) { return items()[i]; }
  const Message& operator[](std::size_t i) const { return items()[i]; }
  Message& at(std::size_t i) { return items().at(i); }
  const Message& at(std::size_t i) const { return items().at(i); }
  Message& front() { return items().front(); }
  const Message& front() const { return items().front(); }
  Message& back() { return items().back(); }
  const Message& back() const { return items().back(); }

  void push_back(const Message& m) { items().push_back(m); }
  void push_back(Message&& m) { items().push_back(std::move(m)); }
  template <class... A>
  Message& emplace_back(A&&... a) { return items().emplace_back(std::forward<A>(a)...); }
  iterator erase(const_iterator at) { return items().erase(at); }
  iterator erase(const_iterator first, const_iterator last) { return items().erase(first, last); }
  template <class It>
  iterator insert(const_iterator at, It first, It last) { return items().insert(at, first, last); }
  template <class It>
  void assign(It first, It last) { items().assign(first, last); }
  void resize(std::size_t n) { items().resize(n); }
  void reserve(std::size_t n) { items().reserve(n); }
  void clear();

  // Lists sharing one text are equal without reading it.
  bool operator==(const ChatMessages& other) const;

 private:
  void read() const;

  mutable std::vector<Message> items_;
  mutable std::shared_ptr<const MessageText> text_;  // set until read
};

// What the sync engine looks up in a chat without walking its messages: the
// received rows (neither ours nor key-change notices) by seq and by sender
// and client id, and the earliest expiry of any message. Built from the list
// when first asked, caught up with the messages added since at every later
// question, and built anew when the messages it saw are no longer the ones
// there (one removed, the chat cleared), so it never answers for a list it
// has not seen. Code that removes messages resets it, which saves the
// check's guesswork.
//
// Never stored: a copied or moved chat starts with an empty index, and two
// chats compare equal whatever their indexes hold. It changes while asked
// through a const Chat, so whoever asks must have the chat to itself, as
// the store's lock gives every View and Do.
class MessageIndex {
 public:
  MessageIndex() = default;
  MessageIndex(const MessageIndex&) noexcept {}
  MessageIndex& operator=(const MessageIndex&) noexcept {
    reset();
    return *this;
  }
  bool operator==(const MessageIndex&) const { return true; }

  // Positions in `list` of the received rows filed under seq, ascending.
  std::vector<std::size_t> receivedWithSeq(const std::vector<Message>& list, std::int64_t seq);
  // Whether a received row from `sender` carries the client id cid; never
  // for an empty cid.
  bool hasClientID(const std::vector<Message>& list, std::string_view sender, std::string_view cid);
  // The earliest ExpiresAt of the messages in `list`, 0 when none expires;
  // a list not read yet answers from its text and stays unread.
  std::int64_t earliestExpiry(const ChatMessages& list);
  // Forgets everything; the next question builds the index again.
  void reset();

 private:
  // Open addressing over positions: each slot holds a position + 1, 0 when
  // empty; the key is read from the message itself, so a slot costs four
  // bytes however long the client ids are.
  struct Table {
    std::vector<std::uint32_t> slots;
    std::size_t used = 0;
  };
  // What tells the last message seen from another one put in its place:
  // only what never changes once a message is filed.
  struct Mark {
    bool mine = false;
    std::int64_t seq = 0;  // 0 for ours: the server names it later
    std::int64_t createdAt = 0;
    std::string kind, sender, clientID;
    bool operator==(const Mark&) const = default;
  };
  static Mark markOf(const Message& m);
  void catchUp(const std::vector<Message>& list);
  void add(const std::vector<Message>& list, std::size_t pos);

  Table bySeq_;
  Table byClientID_;
  std::int64_t earliest_ = 0;
  std::size_t covered_ = 0;  // list[0, covered_) is indexed
  Mark last_;                // of list[covered_ - 1]
};

struct Chat {
  std::string Conv;
  std::string PeerUID;
  std::string PeerLogin;  // empty until known
  ChatMessages Messages;  // in the order they were added
  std::int64_t Unread = 0;
  std::int64_t TTLSec = 0;     // 0 means no time-to-live
  std::int64_t UpdatedAt = 0;  // ms since the epoch of the last message added
  // ms since the epoch when a device of the peer last turned up with another
  // identity key than its session was made with; 0 when never seen.
  std::int64_t KeyChangedAt = 0;
  // The user compared the safety number with the peer and marked it as
  // matching.
  bool Verified = false;
  // keyDigest of the peer's key list as last seen; empty before the first look.
  std::string PeerKeys;
  // The keys behind the safety number changed and the user has not looked at
  // the number since.
  bool KeyChanged = false;
  // A verified chat whose keys changed: nothing is sent until the user marks
  // the number again (or takes the mark off).
  bool SendPaused = false;
  // Transient; see MessageIndex.
  mutable MessageIndex Index;
  bool operator==(const Chat&) const = default;
};

// An envelope received before its session's first one: kept as the server
// gave it, to be opened once that session exists (the sync engine bounds how
// many and for how long).
struct HeldEnvelope {
  std::int64_t ID = 0;  // the server's envelope id
  std::string Conv;
  std::int64_t Seq = 0;
  std::string Sender;
  std::int64_t SenderDevice = 0;
  std::string Kind;
  std::string Content;
  std::int64_t CreatedAt = 0;
  std::int64_t ExpiresAt = 0;
  std::int64_t HeldAt = 0;  // ms since the epoch when it was first kept
  bool operator==(const HeldEnvelope&) const = default;
};

struct Vault {
  std::string Server;
  std::string Login;
  std::string UID;
  std::string Token;  // empty means signed out
  std::int64_t Device = 0;
  std::optional<DeviceKeys> Keys;
  std::map<std::int64_t, Bytes> OTKs;  // one-time pre-key id -> X25519 private key
  std::map<std::string, SessionState> Sessions;  // session id -> session
  std::map<std::string, std::string> ByPeer;     // peerKey -> current session id
  std::map<std::string, Chat> Chats;             // conversation id -> chat
  std::int64_t SyncCursor = 0;
  std::vector<HeldEnvelope> Held;  // in order of ID
  // keyDigest of this account's key list as last seen (this device's keys
  // and the other devices the server lists); empty before the first look.
  std::string OwnKeys;
  std::vector<std::int64_t> OwnDevices;  // device ids of this account seen so far, ascending
  std::int64_t OwnDeviceAt = 0;  // ms since the epoch a device new to OwnDevices was last seen

  // The current session with one peer device, if there is one.
  std::optional<SessionState> sessionForPeer(std::string_view uid, std::int64_t device) const;
  // Files the session under its id and, when it names a peer, makes it that
  // peer device's current session. A session new to the vault pushes out the
  // oldest of the same peer device beyond kSessionsPerPeerDevice; then, past
  // kMaxSkippedInVault skipped keys in all, the oldest keys go, those of the
  // oldest sessions first and those of `state` last. This is what keeps a
  // peer that opens session after session from growing the file without end.
  void putSession(const SessionState& state);
  // Drops a session; the peer device's current-session entry goes with it
  // when it names this one.
  void dropSession(const std::string& sessionID);
  // Marks every chat with `uid` as having seen a changed identity key at `at`.
  void noteKeyChange(std::string_view uid, std::int64_t at);
  // Records the peer's key list digest on every chat with `uid` and returns
  // the chats where it differs from the one seen before: each gets a
  // key-change notice (a "security" message), KeyChanged and KeyChangedAt,
  // and a verified one loses its mark and pauses sending. A first look only
  // records.
  std::vector<std::string> notePeerKeys(std::string_view uid, const std::string& digest,
                                        std::int64_t now);
  // What noteOwnDevices found.
  struct OwnDevicesNote {
    std::vector<std::string> changed;  // chats that got a key-change notice
    bool newDevice = false;            // a device id not seen before (not on the first look)
  };
  // Records this account's key list (this device's keys included). A digest
  // other than the one seen before files the notice in every chat with a
  // peer, as notePeerKeys does; a device id not seen before sets
  // OwnDeviceAt. A first look only records.
  OwnDevicesNote noteOwnDevices(const std::vector<DeviceIdentity>& devices, std::int64_t now);
  // Removes and returns the private half of a one-time pre-key; none when the
  // id is unknown (already used, or from an earlier sign-in).
  std::optional<Bytes> takeOTK(std::int64_t id);

  bool operator==(const Vault&) const = default;
};

// The inner JSON text of a vault, as sealed into the file (vault_json.h has
// the writer into a buffer and the outer record).
std::string vaultToJSON(const Vault& v);
// Missing or null maps read as empty ones; any other shape fault is the
// corrupted-file error.
Result<Vault> vaultFromJSON(std::string_view text);

// The text of a key-change notice, and the kind of message it is filed as.
inline constexpr std::string_view kSecurityKind = "security";
std::string keyChangeNotice(const Chat& chat);
// Whether a message is a row the program filed itself (a key-change notice)
// rather than one written by anyone: nothing matches it by seq or client id.
bool isSecurityRow(const Message& m);
// Hex of the first 32 bytes of SHA-512 over keyList(devices): what is kept
// to tell a changed key list from the one seen before.
std::string keyDigest(const std::vector<DeviceIdentity>& devices);

// The decimal text of n.
std::string itoa(std::int64_t n);
// Names one peer device: uid + "/" + decimal device id.
std::string peerKey(std::string_view uid, std::int64_t device);
// "s_" and 12 characters of URL-safe base64; Failure if the random source fails.
std::string newSessionID();
// Milliseconds since the Unix epoch.
std::int64_t nowMs();

// When a message stamped `now` with a time-to-live of ttlSec seconds expires:
// 0 (never) without a positive time-to-live, and the far end of time rather
// than an overflow for absurd values.
std::int64_t expiryAfter(std::int64_t now, std::int64_t ttlSec);

// PBKDF2-HMAC-SHA-256 over the password's bytes exactly as given; 32 bytes.
Bytes deriveVaultKey(std::string_view password, const Bytes& salt, std::int64_t iterations);

// What a change touched, told by the callers of Store::Do that know it
// (the sends, the polls, the reading of a chat): recording the change then
// looks at the messages of these chats alone, each from the first one that
// may differ, rather than at every message of the vault. Whatever lies
// outside the messages (sessions, keys, the cursor, held envelopes, each
// chat's own members and its number of messages, chats made or dropped) is
// compared all the same, since none of it grows with the history. So such a
// caller must name every chat whose messages it changed or removed; one it
// only added to is best named too (from its old size), or its number of
// messages gives it away and all of them are compared.
class Touched {
 public:
  // Chat conv, from its message at position `from` on: the chat's number of
  // messages before the change when it only added some.
  void chat(const std::string& conv, std::size_t from);
  // The chats named, each with the least position named for it.
  const std::map<std::string, std::size_t>& chats() const { return chats_; }
  void clear() { chats_.clear(); }

 private:
  std::map<std::string, std::size_t> chats_;
};

class Store;
struct DiskState;

// When a change reaches the file: at once, or with the next Flush (or any
// other save), so that a batch of changes that belong together costs one
// durable save and no save ever holds half of one of them.
enum class Saving { Now, Later };

// What a second process gets for a vault this one holds.
inline constexpr std::string_view kVaultHeldText = "хранилище уже открыто другой копией программы";

// The side file whose lock stands for the vault at `path`.
std::string vaultLockPath(const std::string& path);
// The journal of the vault at `path`.
std::string vaultJournalPath(const std::string& path);

// Whether changes go to the journal; off, every change rewrites the whole
// file and no journal is written or read.
inline constexpr bool kVaultJournal = true;

// Reads and decrypts an existing vault file and replays its journal. Errors:
// kVaultHeldText (kind Conflict) when another process holds the vault, the
// platform's text when the file or its journal cannot be read, "файл
// состояния повреждён" for a file or inner text of the wrong shape, "неверный
// пароль" when the data does not open, "журнал хранилища повреждён" (kind
// Damaged) for a journal damaged anywhere but at its torn end.
// Nothing on disk changes, but for the lock file, made when missing. A lock
// that cannot be made at all (a read-only folder) does not stop the open.
Result<std::shared_ptr<Store>> OpenVault(const std::string& path, std::string_view password);

// Creates an empty vault under a fresh salt and writes it to path before
// returning; a failed write is returned and no Store is made. Refused with
// kVaultHeldText like OpenVault.
Result<std::shared_ptr<Store>> NewVault(const std::string& path, std::string_view password,
                                        int iterations = kVaultIterations);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // A clean end: a journal with records in it is folded into the file
  // (nothing is written while changes are unsaved, nor when another store of
  // this vault has written since).
  ~Store();

  // Writes the current vault to the file whole and starts an empty journal.
  Status Save();

  // Runs fn on the vault under the lock. When fn fails, its error is returned
  // and nothing is written; what fn changed stays in memory and reaches the
  // file with the next successful save. Otherwise the whole vault is saved
  // and the save's result returned; a failed save leaves the store open with
  // the change in memory. An exception from fn passes on with the lock
  // released and nothing written. With Saving::Later a successful change is
  // kept in memory and marked unsaved instead; nothing is written.
  Status Do(const std::function<Status(Vault&)>& fn, Saving when = Saving::Now);
  // Do for a change that says what it touched (see Touched), whatever fn
  // returns or throws: a change whose record then costs its own size, not
  // the history's.
  Status Do(const std::function<Status(Vault&, Touched&)>& fn, Saving when = Saving::Now);

  // Saves when anything is unsaved: a change made with Saving::Later, or one
  // whose save failed. Writes nothing otherwise.
  Status Flush();

  // Runs fn on the vault under the lock; nothing is written.
  void View(const std::function<void(const Vault&)>& fn) const;

  // Told when saving starts failing (ok false, the error's text) and when a
  // save works again after that (ok true, empty text): on changes only, so a
  // failure retried a hundred times is told, and logged, once. Called on the
  // saving thread after the store's lock is released, one report at a time
  // and in the order the saves happened (a report overtaken by a newer one is
  // not told). fn may View, but must not save through this store. Null stops
  // the reports.
  using OnSaveState = std::function<void(bool ok, const std::string& reason)>;
  void setOnSaveState(OnSaveState fn);
  // Whether the file lacks changes memory has (a failed save, or Saving::Later).
  bool unsaved() const;

  const std::string& path() const { return path_; }

 private:
  friend Result<std::shared_ptr<Store>> OpenVault(const std::string&, std::string_view);
  friend Result<std::shared_ptr<Store>> NewVault(const std::string&, std::string_view, int);

  // A change of saving state, numbered so that reports made on different
  // threads are told in order; seq 0 means nothing to tell.
  struct SaveReport {
    std::uint64_t seq = 0;
    bool ok = true;
    std::string reason;
  };

  Store(std::string path, Bytes key, Bytes salt, std::int64_t iter, Vault v,
        std::shared_ptr<platform::FileLock> lock);
  // The change since the last durable state onto the disk: a journal
  // record, or the whole file when compactLocked is due.
  Status saveLocked();
  // The whole file rewritten, then an empty journal for it.
  Status compactLocked();
  Status writeWholeLocked();
  // saveLocked, keeping track of whether the file is behind memory and
  // noting in `report` a change between failing and working saves.
  Status commitLocked(SaveReport& report, bool whole = false);
  void tell(const SaveReport& report);

  const std::string path_;
  const Bytes key_;   // derived from the password with salt_ and iter_
  const Bytes salt_;  // written back unchanged, so the same password opens every save
  const std::int64_t iter_;
  // Lock order across the program: the sync engine's lock, then the
  // Messenger's lock, then this lock, then the sync engine's login-cache
  // lock. Never take one of the first two while holding this one.
  mutable std::mutex mu_;
  Vault v_;  // guarded by mu_
  bool unsaved_ = false;  // guarded by mu_; memory holds changes the file lacks
  bool failing_ = false;  // guarded by mu_; the last save failed
  std::uint64_t reports_ = 0;  // guarded by mu_; SaveReport numbers handed out
  // Taken after mu_ is released, never the other way round; held while a
  // report is told.
  std::mutex reportMu_;
  OnSaveState onSaveState_;  // guarded by reportMu_
  std::uint64_t told_ = 0;   // guarded by reportMu_; the newest report told
  const std::shared_ptr<platform::FileLock> lock_;  // null when none could be made

  // The journal, all guarded by mu_. disk_ is what the disk holds (the file
  // with the journal replayed), as far as telling a change needs: a change
  // is recorded as the difference between it and v_, looked for in the
  // chats touched_ names unless a change since the last record said
  // nothing of what it touched (undeclared_).
  const std::string journalPath_;
  std::optional<platform::AppendFile> journal_;
  std::unique_ptr<DiskState> disk_;  // vault/journal.h
  Touched touched_;
  bool undeclared_ = false;
  Bytes tag_;  // names the file the journal continues
  std::uint64_t fileBytes_ = 0;
  std::uint64_t journalBytes_ = 0;
  std::uint64_t journalRecords_ = 0;  // whole records in it, the next one's place
  // The journal on disk is the header for tag_ and whole records only, so
  // records may be appended; otherwise the next save compacts.
  bool journalClean_ = false;
  // fileIdentity of the file and of the journal when the journal was
  // started: a record appended after either was moved, removed or replaced
  // would reach a file no open reads, and one after another store's records
  // would not replay, so then the save rewrites the file instead.
  std::string fileId_;
  std::string journalId_;
  // The disk holds what memory does: nothing is touched since.
  void forgetTouchedLocked();
  // Opens the journal just started or found whole, for appending.
  void openJournalLocked(std::uint64_t bytes, std::uint64_t records);
  bool journalInPlaceLocked() const;
};

}  // namespace zivra
