// The sync engine brings new messages in. Once started it polls the server
// for envelopes newer than its cursor (at once, then every interval; while
// answers bring envelopes, the next page at once), has the Messenger decrypt
// each one, applies the payload to the vault's chats (a new message, an edit,
// a deletion, a clearing), keeps the cursor in the vault and calls onUpdate
// with the chats that changed, when any did. Each poll also removes from the
// vault the messages whose time-to-live has run out. Whether the polls reach
// the server is told to onReach when it changes, so the window can say the
// program is offline.
//
// Saving: a poll applies its whole answer in memory (each envelope's session
// and payload in one change) and then saves once, the cursor with the changes
// it covers, before onUpdate. A crash before that save loses nothing: the old
// vault holds the old sessions and the old cursor, so the same envelopes come
// again and open again. A poll that changes nothing writes nothing. A chat's
// first opening fetches its newest envelopes and passes them through the
// same handleEnvelope.
//
// Ownership: made by newSyncEngine and shared; it shares the API, the
// Messenger and the Store with the Bridge. Stop (also run by the destructor)
// raises the stop signal, which also aborts the engine's request in flight
// (within about a second, however the server stalls), waits for the running
// poll and joins the background thread. No poll starts after Stop. An engine
// is never restarted.
//
// Threads: one background thread per started engine. tick holds mu for the
// whole poll (network request, decryptions, vault changes, onReach and
// onUpdate), so neither callback may call Stop, drop the last reference to the engine, or call
// anything else that takes mu. handleEnvelope and peerLogin are also safe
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

  // One poll; nothing at all once stopped. A failed request is silent: cursor
  // and envelopes untouched, though expired messages still go. True when the
  // answer brought envelopes, so that more may be waiting.
  bool tick();
  // Decrypts one stored envelope and applies its payload; true when the vault
  // was changed. An envelope that cannot be decrypted, including one whose
  // decryption throws, is skipped (false). With Saving::Later the change waits
  // for the caller's Store::Flush (or the poll's save).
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

 private:
  void run();
  // Records what the poll's request showed of the server; tells onReach of a change.
  void noteReach(const Result<SyncResponse>& answer);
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
  std::condition_variable stop;              // waited on with mu; notified by Stop
  bool closed = false;                       // guarded by mu
  std::stop_source stopping;                 // raised by Stop without mu; aborts requests
  std::map<std::string, std::string> known;  // guarded by knownMu
  std::mutex knownMu;  // only around cache reads and writes, never a network call

  const Clock::duration interval;
  std::thread worker;
  std::mutex workerMu;  // serialises Start and the joins of concurrent Stop calls
};

// A message whose time-to-live ran out by `now` (ms since the epoch): it is
// shown nowhere and leaves the vault with the next poll.
bool hasExpired(const Message& m, std::int64_t now);
// Removes every expired message from every chat (its text, attachment key and
// name with it); the unread count never exceeds the received messages left.
// Names the chats that lost a message.
ChangedChats dropExpired(Vault& v, std::int64_t now);

// Envelope kinds whose payloads the engine applies, in a poll and in a
// history fetch alike; others (a "prekey" alone, say) are passed over.
bool isHistoryKind(std::string_view kind);

}  // namespace zivra
