// The sync engine brings new messages in. Once started it polls the server
// for envelopes newer than its cursor (at once, then every interval; while
// the cursor moves, the next page at once), has the Messenger decrypt each
// one, applies the payload to the vault's chats (a new message, an edit, a
// deletion, a clearing), keeps the cursor in the vault and calls onUpdate
// with the chats that changed, when any did. Whether the polls reach the
// server is told to onReach when it changes, so the window can say the
// program is offline.
//
// Nothing a poll brings is dropped unseen. An envelope that arrives before
// its session's first one is held in the vault (Vault::Held) and tried again
// after every later poll that brought envelopes; one that opens is applied
// as if it had just arrived. One held too long (kHoldFor) or beyond the
// bounds (kMostHeld, kMostHeldBytes), one that can never be read (damaged,
// failing authentication) and one too large to keep (content beyond
// kLongestText, text beyond kLongestBody) leave a notice in their chat
// instead: a Message of kind "notice". Only polls do this; a chat's history fetch passes envelopes
// through the same handleEnvelope and stays silent about the rest.
//
// Trust: an envelope is applied to an existing chat only when its session's
// peer is the chat's peer or this account itself (another of its devices);
// otherwise its session still moves on, and the payload is logged and
// dropped. An envelope whose sender's keys could not be fetched is held like
// one whose session is not there yet. At the first answered poll and then
// every kOwnDevicesInterval the engine looks at this account's own device
// list; the chats the Messenger's key notes changed are told with the
// poll's, and a new device of this account goes to onOwnDevice.
//
// The cursor only follows the envelopes an answer carried: a next_cursor
// beyond the highest of their ids is not taken, so a server cannot make the
// engine skip what it has not shown.
//
// Expiry runs on a thread of its own, about once a second, apart from the
// polls: a message whose time-to-live ran out leaves the vault at its time
// even while a poll waits on a silent server.
//
// Saving: a poll applies its whole answer in memory (each envelope's session
// and payload in one change, the envelopes it holds, its notices) and then
// saves once, the cursor with the changes it covers, before onUpdate. A
// crash before that save loses nothing: the old vault holds the old sessions
// and the old cursor, so the same envelopes come again and open again. A
// poll that changes nothing writes nothing.
//
// Ownership: made by newSyncEngine and shared; it shares the API, the
// Messenger and the Store with the Bridge. Stop (also run by the destructor)
// raises the stop signal, which also aborts the engine's request in flight
// (within about a second, however the server stalls), waits for the running
// poll and joins the background threads. No poll starts after Stop. An
// engine is never restarted.
//
// Threads: two background threads per started engine, the poller and the
// expirer. tick holds mu for the whole poll (network request, decryptions,
// vault changes, onReach, onUpdate and onOwnDevice), so neither callback may call Stop,
// drop the last reference to the engine, or call anything else that takes
// mu. The expirer never takes mu. onUpdate is called from either thread,
// one call at a time (updateMu). handleEnvelope and peerLogin are also safe
// from other threads without mu: the Messenger's lock and the vault's lock
// serialise what they change, and knownMu guards the login cache.
// Stop may be called from any thread except the engine's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "server/api.h"
#include "messaging/messenger.h"
#include "protocol/payload.h"
#include "vault/store.h"

namespace zivra {

// The conversations one poll changed, each named once.
using ChangedChats = std::set<std::string>;

class SyncEngine {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(2);
  // Told after a poll that changed the vault which chats it changed: a
  // message filed, edited, deleted or cleared, or one run out of time.
  using OnUpdate = std::function<void(const ChangedChats& changed)>;

  // The cursor is read from the vault's sync_cursor; nothing runs yet.
  SyncEngine(std::shared_ptr<API> api, std::shared_ptr<Messenger> msg, std::shared_ptr<Store> store,
             OnUpdate onUpdate, Clock::duration interval = kInterval);
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // Starts the background thread and returns at once: one poll at once, then
  // one per interval; a poll that overruns is followed at once by the next,
  // intervals missed meanwhile are not made up. Does nothing once started or
  // stopped.
  void Start();
  // Raises the stop signal, aborts the poll's request, waits for the poll and
  // for the thread to end. Safe to call more than once and from several threads.
  void Stop();

  // Bounds of what is held and what is kept.
  static constexpr std::size_t kMostHeld = 500;
  static constexpr std::size_t kMostHeldBytes = 16u << 20;  // of held contents in all
  static constexpr std::int64_t kHoldFor = 7LL * 24 * 3600 * 1000;  // ms
  static constexpr std::size_t kLongestBody = 256u << 10;         // a payload's text, bytes
  static constexpr Clock::duration kExpiryInterval = std::chrono::seconds(1);

  // One poll; nothing at all once stopped. A failed request is silent: cursor
  // and envelopes untouched. True when the cursor moved, so that more may be
  // waiting.
  bool tick();
  // Removes the messages whose time ran out and tells onUpdate of the chats
  // that lost one. Never takes mu; run by the expirer once a second.
  void expire();
  // Decrypts one stored envelope and applies its payload; true when the vault
  // was changed. An envelope that cannot be decrypted, including one whose
  // decryption throws, or that is too large to keep, is skipped (false) and
  // nothing is said of it. With Saving::Later the change waits for the
  // caller's Store::Flush (or the poll's save).
  bool handleEnvelope(const EnvelopeDTO& dto, Saving when = Saving::Now);
  // The login of a user id, cached for the engine's lifetime (an empty login
  // too). Never fails: any failure, a stop included, gives empty text.
  std::string peerLogin(const std::string& uid);

  // The highest envelope id seen so far.
  std::int64_t currentCursor() const;

  // Called after a poll whose outcome differs from the one before it: true
  // once the server answered (the first answered poll included), false once a
  // poll got no answer from it (no connection, or a body that is not the
  // server's). An HTTP error (a 500, a refused token) still proves the server
  // is there; a poll aborted by Stop or by the client's cancellation says
  // nothing and is not told. Set before Start.
  void setOnReach(std::function<void(bool reached)> onReach);

  // How often the engine looks at this account's own device list: each look
  // takes a one-time key of every listed device from the server.
  static constexpr Clock::duration kOwnDevicesInterval = std::chrono::minutes(10);
  // After a look that failed.
  static constexpr Clock::duration kOwnDevicesRetry = std::chrono::minutes(1);
  // Called on the poller's thread, under mu like onUpdate, when the server
  // lists a device of this account the vault had not seen (not on the very
  // first look), with the time it was seen (ms since the epoch). Set before
  // Start.
  void setOnOwnDevice(std::function<void(std::int64_t at)> onOwnDevice);

  // Called with the conversation when the peer's "typing" payload opens and
  // is fresh (typingFresh): on the thread that opened it, the poller's or a
  // history fetch's, outside the vault lock. Nothing of it is kept. Set
  // before Start.
  void setOnTyping(std::function<void(const std::string& conv)> onTyping);

  // Called on the poller's thread, under mu like onUpdate, after every poll
  // the server answered in full, once its changes are told: the moment to
  // send what waited for the line. It must return at once (hand the work to
  // another thread). Set before Start.
  void setOnAnswered(std::function<void()> onAnswered);

 private:
  // What became of one envelope.
  enum class Outcome { Changed, Unchanged, NotYet, Unreadable, TooLarge };
  // The changes one poll gathers before it saves and tells them.
  struct Poll {
    ChangedChats changed;
  };

  void run();
  void runExpiry();
  Outcome open(const EnvelopeDTO& dto, Saving when);
  // One envelope of a poll's answer, or one held before.
  void receive(const EnvelopeDTO& dto, Poll& poll);
  void hold(const EnvelopeDTO& dto);
  void retryHeld(Poll& poll);
  // Drops what has been held too long or beyond the bound, each with a notice.
  void boundHeld(Poll& poll);
  // Files `what` as a notice in the envelope's chat, made for it if need be.
  void notice(const EnvelopeDTO& dto, Outcome what, Poll& poll);
  // Whether an envelope that does not open now was opened once already (by
  // a history fetch, say): its message key is spent, so it cannot open again.
  bool openedBefore(const EnvelopeDTO& dto);
  void noteOpened(std::int64_t id);
  void tell(const ChangedChats& changed);
  // Records what the poll's request showed of the server; tells onReach of a change.
  void noteReach(const Result<SyncResponse>& answer);
  // Looks at this account's device list when the last look is old enough.
  void checkOwnDevices();
  // The login of a user id when the cache has it; never a network call, so
  // it may be asked with the vault locked.
  std::optional<std::string> cachedLogin(const std::string& uid);

  std::shared_ptr<API> api;
  std::shared_ptr<Messenger> msg;
  std::shared_ptr<Store> store;
  std::int64_t cursor = 0;  // guarded by mu
  // Lock order across the program: this lock, then the Messenger's lock, then
  // the vault's lock, then knownMu. Held for a whole poll.
  mutable std::mutex mu;
  OnUpdate onUpdate;
  std::function<void(bool)> onReach;  // guarded by mu
  std::optional<bool> reached;        // guarded by mu; unknown before the first poll
  std::function<void(std::int64_t)> onOwnDevice;  // guarded by mu
  std::function<void(const std::string&)> onTyping;  // set before Start, read only after
  std::function<void()> onAnswered;               // guarded by mu
  std::optional<Clock::time_point> ownDue;        // guarded by mu; the next look; none before the first
  std::condition_variable stop;              // waited on with mu; notified by Stop
  bool closed = false;                       // guarded by mu
  std::stop_source stopping;                 // raised by Stop without mu; aborts requests
  std::map<std::string, std::string> known;  // guarded by knownMu
  std::mutex knownMu;  // only around cache reads and writes, never a network call

  // Ids of envelopes opened so far, a bounded few, for openedBefore.
  std::set<std::int64_t> opened;  // guarded by openedMu
  std::mutex openedMu;            // never held across another lock
  std::mutex updateMu;            // one onUpdate call at a time; taken after mu

  const Clock::duration interval;
  std::thread worker;
  std::thread expirer;
  std::mutex expiryMu;                   // guards expiryStopped only
  std::condition_variable expiryWake;    // notified by Stop
  bool expiryStopped = false;
  std::mutex workerMu;  // serialises Start and the joins of concurrent Stop calls
};

// A message whose time-to-live ran out by `now` (ms since the epoch): it is
// shown nowhere and leaves the vault within about a second.
bool hasExpired(const Message& m, std::int64_t now);
// Removes every expired message from every chat (its text, attachment key and
// name with it); the unread count never exceeds the received messages left.
// Names the chats that lost a message, and tells `touched` (when given) where
// each one's messages changed.
ChangedChats dropExpired(Vault& v, std::int64_t now, Touched* touched = nullptr);

// How old a "typing" sign may be, by the server's stamp, and still be told:
// one held back by a long absence says nothing about now, while the clocks
// of the server and this computer may differ by a little.
inline constexpr std::int64_t kTypingFresh = 60'000;  // ms
bool typingFresh(const EnvelopeDTO& dto, std::int64_t now);

// Envelope kinds whose payloads the engine applies, in a poll and in a
// history fetch alike; others (a "prekey" alone, say) are passed over.
bool isHistoryKind(std::string_view kind);

}  // namespace zivra
