// The Bridge: the one object that answers the page. The page calls `call`
// with a method name and text arguments and gets back one JSON result
// envelope; behind it sit the account and vault operations (bridge.cpp,
// quicklogin.cpp), the chat operations (chats.cpp) and the page's own views
// (phone.cpp). `emit` sends an event to the page through the window.
//
// Ownership: one Bridge lives for the whole process. It owns its API,
// Messenger and SyncEngine and replaces them at every sign-in; the Store is
// shared with the Messenger and the sync engine.
//
// Threads: every public member may be called from any thread, and calls may
// run at the same time (browser mode serves each request on its own task).
// The fields are reached only through copies taken under a small mutex that
// is held just for the copy or the replacement, never across a server
// request, an encryption or a vault operation. Vault data is guarded by the
// Store's lock, session changes by the Messenger's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"
#include "messenger.h"
#include "result.h"
#include "store.h"
#include "sync.h"
#include "webview.h"

namespace zivra {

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
  std::string call(const std::string& method, const std::vector<std::string>& args);

  // Sends an event to the page: queued for the page's long poll and run as
  // script in the window. Does nothing at all while there is no window.
  void emit(const std::string& name, const std::string& payloadJSON);

  void setWindow(std::shared_ptr<WebView> win);
  std::shared_ptr<WebView> window() const;
  std::shared_ptr<Store> store() const;
  std::shared_ptr<API> api() const;
  std::shared_ptr<Messenger> messenger() const;
  std::shared_ptr<SyncEngine> syncEngine() const;
  std::string path() const;
  std::string curConv() const;
  const std::string& defaultServer() const { return defaultServer_; }

  // ---- Account and vault operations; each returns a finished envelope ----
  std::string HasVault();
  std::string CreateVault(const std::string& vaultPassword, const std::string& server,
                          const std::string& login, const std::string& password,
                          const std::string& invite);
  std::string UnlockVault(const std::string& vaultPassword);
  std::string Login(const std::string& server, const std::string& login,
                    const std::string& password, const std::string& invite);
  std::string Register(const std::string& server, const std::string& login,
                       const std::string& password, const std::string& invite);
  // Ends the sign-in and keeps the vault open. With no vault open there is
  // no sign-in to end: the answer is the error "хранилище не открыто".
  std::string Logout();
  std::string Me();
  std::string QuickLogin(const std::string& login, const std::string& password,
                         const std::string& invite, const std::string& mode);
  // Removes the vault and its two side files and drops every reference; a
  // running sync engine is stopped first, so it cannot write the vault back.
  std::string forgetLogin();

  // ---- Chat operations; each returns a finished envelope ----
  // The chat list as JSON text (no envelope); also the "sync" event's payload.
  std::string chatListJSON() const;
  std::string Chats();
  std::string StartChat(const std::string& login);
  std::string History(const std::string& conv);
  std::string Send(const std::string& conv, const std::string& text);
  std::string SendFile(const std::string& conv, const std::string& path);
  std::string SaveAttachment(const std::string& conv, std::int64_t seq, const std::string& target);
  std::string DeleteMessage(const std::string& conv, std::int64_t seq);
  std::string ClearChat(const std::string& conv);
  std::string SetTTL(const std::string& conv, std::int64_t seconds);

  // ---- The page's chat-list and history views ----
  std::string phoneChatsJSON() const;
  Result<std::string> phoneHistoryJSON(const std::string& conv);
  Result<std::string> phoneStartChat(const std::string& login);
  Status phoneSetTTL(const std::string& conv, std::int64_t seconds);
  // The chat's time-to-live; 0 when the vault has no such chat.
  std::int64_t ttlOf(const std::string& conv) const;

 private:
  // What one operation works with, copied out under mu_.
  struct Refs {
    std::shared_ptr<Store> store;
    std::shared_ptr<API> api;
    std::shared_ptr<Messenger> msg;
    std::shared_ptr<SyncEngine> sync;
  };
  Refs refs() const;
  void setCurConv(std::string conv);
  std::string convOrCurrent(const std::string& conv) const;

  void setStore(std::shared_ptr<Store> store);

  // The sign-in step shared by every way of signing in (bridge.cpp).
  Status connectLocked(const std::string& server, const std::string& login,
                       const std::string& password, const std::string& invite, bool registering);
  void startSync();
  // Drops api, msg and sync (and the store when asked), then stops the
  // engine that was running, outside the lock.
  void dropConnection(bool clearStore);
  // The quick sign-in vault, opened or made with its key file (quicklogin.cpp).
  Result<std::shared_ptr<Store>> openSelfVault();
  // Fetches the newest envelopes of a conversation and hands them to the sync
  // engine, when there is one (chats.cpp).
  Status fetchLatest(const Refs& refs, const std::string& conv);
  // Encrypts a payload for every device of the peer and posts it; returns the
  // server's sequence number. afterEncrypt, when given, runs between the two.
  Result<std::int64_t> deliver(const Refs& r, const std::string& conv, const std::string& peer,
                               const Bytes& payload, std::int64_t ttl,
                               const std::function<void()>& afterEncrypt = {});

  const std::string defaultServer_;
  // Guards the fields below. Lock order: it is taken before nothing else and
  // released before any other lock is taken; only shared_ptr copies and
  // text copies happen under it.
  mutable std::mutex mu_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<API> api_;
  std::shared_ptr<Messenger> msg_;
  std::shared_ptr<SyncEngine> sync_;
  std::string path_;
  std::shared_ptr<WebView> win_;
  std::string curConv_;
  // Held from an encryption to the end of its post, so the server receives
  // envelopes in the order they were made: a new session's "prekey" envelope
  // must reach the peer before the session's first "msg", or the peer refuses
  // that session for good. Lock order: taken before the Messenger's lock; the
  // sync engine never takes it.
  std::mutex sendMu_;
};

// True when anything exists at the path (a file, a folder, ...).
bool vaultExists(const std::string& path);

}  // namespace zivra
