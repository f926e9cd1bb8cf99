// The Bridge: the one object that answers the page. It holds the vault path,
// the connection (the open Store, the server client, the Messenger, the
// running SyncEngine and what lives as long as they do), the window and the
// current conversation; it replaces the connection at each sign-in and sends
// events to the page through the window. It also keeps whether that window
// has the user's focus, and while it has not, new messages raise a desktop
// notification (the platform layer's), naming the peer only.
//
// The operations live above it, each in the file named for what it does
// (account, chats, quicklogin): the chat operations take a Connection, the
// account operations the Bridge, whose connection they replace. They return
// domain values; views turns those into the page's JSON, and only the
// dispatcher (rpc) turns a result into the page's answer. `call` is that
// dispatcher's entry and is defined with it.
//
// Saving: the Bridge listens to its current Store's save state and tells the
// page ("saveState" {"ok":bool,"error":text}); while saves fail it tries the
// store's Flush again every kSaveRetryInterval on a thread of its own, so a
// failure heals even when no sync engine runs.
//
// Ownership: one Bridge lives for the whole process. It owns its API,
// Messenger and SyncEngine and replaces them at every sign-in; the Store is
// shared with the Messenger and the sync engine. A Connection copied out
// keeps its parts alive while an operation works with them.
//
// Threads: every public member may be called from any thread, and calls may
// run at the same time (browser mode serves each request on its own task).
// The fields are reached only through copies taken under a small mutex that
// is held just for the copy or the replacement, never across a server
// request, an encryption or a vault operation. Vault data is guarded by the
// Store's lock, session changes by the Messenger's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "server/api.h"
#include "messaging/messenger.h"
#include "core/result.h"
#include "vault/store.h"
#include "messaging/sync.h"
#include "bridge/webview.h"

namespace zivra {

// The conversations whose newest envelopes this connection has fetched from
// the server: a chat's first opening asks the server, later ones read the
// vault, which the sync engine keeps up to date. Safe on any thread.
class FetchedChats {
 public:
  bool contains(const std::string& conv) const;
  void add(const std::string& conv);

 private:
  mutable std::mutex mu_;
  std::set<std::string> convs_;
};

// What a chat operation works with, copied out of the Bridge together. The
// dispatcher hands it over only with store, api and msg set; sync is empty
// for a connection made by createVault, which starts no engine.
struct Connection {
  std::shared_ptr<Store> store;
  std::shared_ptr<API> api;
  std::shared_ptr<Messenger> msg;
  std::shared_ptr<SyncEngine> sync;
  std::shared_ptr<FetchedChats> fetched = std::make_shared<FetchedChats>();
  // Held from an encryption to the end of its post, so the server receives
  // envelopes in the order they were made: a new session's "prekey" envelope
  // must reach the peer before the session's first "msg", or the peer refuses
  // that session for good. Lock order: taken before the Messenger's lock; the
  // sync engine never takes it.
  std::shared_ptr<std::mutex> sendOrder = std::make_shared<std::mutex>();
  // Set while our messages may wait in the vault for the line to come back
  // (a send that failed to reach the server sets it; a round of the outbox
  // that leaves nothing waiting clears it). True at first: the vault may
  // hold some from an earlier run.
  std::shared_ptr<std::atomic<bool>> outboxWaiting = std::make_shared<std::atomic<bool>>(true);
};

inline constexpr std::chrono::seconds kSaveRetryInterval{2};

class SaveRetry;
class OutboxRunner;

class Bridge {
 public:
  // The default server of quick sign-in is the build's ZIVRA_DEFAULT_SERVER.
  explicit Bridge(std::string path);
  Bridge(std::string path, std::string defaultServer);
  // Stops a running sync engine.
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Runs one page method and returns its result envelope. Never throws.
  // Defined by the dispatcher (rpc.cpp).
  std::string call(const std::string& method, const std::vector<std::string>& args);

  // Sends an event to the page through the window; nothing at all happens
  // while there is no window.
  void emit(const std::string& name, const std::string& payloadJSON);

  void setWindow(std::shared_ptr<WebView> win);
  std::shared_ptr<WebView> window() const;
  std::shared_ptr<Store> store() const;
  std::shared_ptr<API> api() const;
  std::shared_ptr<Messenger> messenger() const;
  std::shared_ptr<SyncEngine> syncEngine() const;
  std::string path() const;
  // Sets the vault path when none was given; the path once set stays.
  void setPathIfEmpty(std::string path);
  const std::string& defaultServer() const { return defaultServer_; }

  // The conversation the page looks at; an operation given no conversation
  // works on it.
  std::string curConv() const;
  void setCurConv(std::string conv);
  std::string convOrCurrent(const std::string& conv) const;

  // The connection as it is now; parts are empty while signed out.
  Connection connection() const;

  // ---- The connection ----
  // Makes the store the current one and its save state the page's; the store
  // it replaces reports no more.
  void setStore(std::shared_ptr<Store> store);
  // Makes the server client and its Messenger the current ones, with a fresh
  // record of fetched chats and a fresh send order. Every 401 the server
  // answers this client's token (a page call or a poll) emits
  // "sessionExpired" {} until the connection is dropped: the page then signs
  // out and asks for the password again.
  void setConnection(std::shared_ptr<API> api, std::shared_ptr<Messenger> msg);
  // Drops api, msg and sync (and the store when asked), cancels the dropped
  // client's requests (it refuses any later one) and stops the engine that
  // was running, outside the field mutex.
  void dropConnection(bool clearStore);
  // The client of a sign-in under way, not yet the Bridge's: dropping the
  // connection (a closing window, the end of the program) cancels it too, so
  // a hanging server cannot hold the program. Cleared when the sign-in ends.
  void setSigningIn(std::shared_ptr<API> client);

  // Replaces the running sync engine with a new one over the current
  // connection; onUpdate runs on the engine's thread after every poll that
  // changed the vault, with the chats it changed. After every answered poll
  // while the outbox may hold something, the Bridge sends what waits there
  // (SendWaiting) on a thread of its own and tells the page of the chats
  // that sent something with a "sync" event. The engine's polls also
  // emit "offline" when the server stops answering and "online" when it
  // answers (again), each on a change only, and "newDevice" {"at":ms} when the
  // server lists a device of this account not seen before, and "typing"
  // {"conv"} when the peer of that chat says it is typing. A poll that brought new messages from peers while the window is
  // not focused shows one desktop notification per chat, naming the peer and
  // never the text; a click on one brings the window forward and emits
  // "openChat" {"conv","login"} for the page to open that chat. onReach, when given, is told of the same changes after
  // the page. Does nothing when the connection is gone meanwhile.
  void startSync(SyncEngine::OnUpdate onUpdate, std::function<void(bool reached)> onReach = {});

  // Whether the page's window has the user's focus, as the page last said;
  // focused until it says otherwise.
  void setFocused(bool focused) { focused_ = focused; }
  bool focused() const { return focused_; }

 private:
  // One round of the outbox over the current connection (the runner's job).
  void sendWaiting();

  const std::string defaultServer_;
  // Guards the fields below. Lock order: it is taken before nothing else and
  // released before any other lock is taken; only shared_ptr copies and
  // text copies happen under it.
  mutable std::mutex mu_;
  Connection conn_;
  std::shared_ptr<API> signingIn_;
  std::string path_;
  std::shared_ptr<WebView> win_;
  std::string curConv_;
  std::atomic<bool> focused_{true};
  const std::unique_ptr<SaveRetry> retry_;
  // Last, so that it ends first: its thread reads the fields above.
  const std::unique_ptr<OutboxRunner> outbox_;
};

// A chat that received a message from its peer since the last look and
// still has unread ones, naming the peer's login (empty while unknown).
struct NewMessages {
  std::string conv;
  std::string login;
  bool operator==(const NewMessages&) const = default;
};

// What each poll brought, one entry per chat however many came, without
// walking the history: it keeps, per chat, how many messages it has read,
// and a poll costs only what it added. A chat that lost messages (expiry, a
// clear) is read again whole.
class ReceivedWatch {
 public:
  explicit ReceivedWatch(const Vault& v) { look(v); }  // what is there now is known
  std::vector<NewMessages> look(const Vault& v);

 private:
  struct Seen {
    bool any = false;       // a message from the peer is there
    std::int64_t seq = 0;   // the newest of them
    std::size_t count = 0;  // messages read so far
    std::tuple<std::int64_t, std::int64_t, bool> last;  // the last of them: seq, time, ours
  };
  std::map<std::string, Seen> seen_;
};

}  // namespace zivra
