#include "bridge/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_text.h"
#include "platform/platform.h"

namespace zivra {

// Tries a failing store's save again until it works, the store is gone or
// the Bridge ends. One thread at most, started by the first failure and
// ending by itself once the store has caught up.
class SaveRetry {
 public:
  ~SaveRetry() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // Called from a save-state report, on whatever thread saved: never joins a
  // running retry (the report may come from its own Flush).
  void start(std::weak_ptr<Store> store) {
    std::lock_guard lock(mu_);
    target_ = std::move(store);
    if (running_ || stopping_) return;
    if (thread_.joinable()) thread_.join();  // one that has finished
    running_ = true;
    thread_ = std::thread([this] { run(); });
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!wake_.wait_for(lock, kSaveRetryInterval, [this] { return stopping_; })) {
      std::shared_ptr<Store> store = target_.lock();
      if (!store) break;
      lock.unlock();
      const bool saved = store->Flush().has_value();
      store.reset();
      lock.lock();
      if (saved) break;
    }
    running_ = false;
  }

  std::mutex mu_;  // guards the fields below; the last lock taken, never across a save
  std::condition_variable wake_;
  std::weak_ptr<Store> target_;
  bool running_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Bridge::Bridge(std::string path) : Bridge(std::move(path), ZIVRA_DEFAULT_SERVER) {}

Bridge::Bridge(std::string path, std::string defaultServer)
    : defaultServer_(std::move(defaultServer)), path_(std::move(path)), retry_(std::make_unique<SaveRetry>()) {}

Bridge::~Bridge() {
  if (auto current = store()) current->setOnSaveState(nullptr);
  dropConnection(/*clearStore=*/true);
}

bool FetchedChats::contains(const std::string& conv) const {
  std::lock_guard lock(mu_);
  return convs_.contains(conv);
}

void FetchedChats::add(const std::string& conv) {
  std::lock_guard lock(mu_);
  convs_.insert(conv);
}

Connection Bridge::connection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

std::shared_ptr<WebView> Bridge::window() const {
  std::lock_guard lock(mu_);
  return win_;
}

void Bridge::setWindow(std::shared_ptr<WebView> win) {
  std::lock_guard lock(mu_);
  win_.swap(win);  // the old window is released after the lock
}

std::shared_ptr<Store> Bridge::store() const {
  std::lock_guard lock(mu_);
  return conn_.store;
}

std::shared_ptr<API> Bridge::api() const {
  std::lock_guard lock(mu_);
  return conn_.api;
}

std::shared_ptr<Messenger> Bridge::messenger() const {
  std::lock_guard lock(mu_);
  return conn_.msg;
}

std::shared_ptr<SyncEngine> Bridge::syncEngine() const {
  std::lock_guard lock(mu_);
  return conn_.sync;
}

std::string Bridge::path() const {
  std::lock_guard lock(mu_);
  return path_;
}

void Bridge::setPathIfEmpty(std::string path) {
  std::lock_guard lock(mu_);
  if (path_.empty()) path_ = std::move(path);
}

std::string Bridge::curConv() const {
  std::lock_guard lock(mu_);
  return curConv_;
}

void Bridge::setCurConv(std::string conv) {
  std::lock_guard lock(mu_);
  curConv_.swap(conv);
}

std::string Bridge::convOrCurrent(const std::string& conv) const {
  return conv.empty() ? curConv() : conv;
}

void Bridge::setStore(std::shared_ptr<Store> store) {
  if (store) {
    std::weak_ptr<Store> weak = store;
    // The Bridge outlives the reports: it stops them before it goes.
    store->setOnSaveState([this, weak](bool ok, const std::string& reason) {
      std::shared_ptr<Store> saving = weak.lock();
      if (!saving || saving != this->store()) return;  // no longer the page's vault
      if (!ok) retry_->start(weak);
      // The page says why in the user's words; the step and the file's path
      // in front of them are for the log, which has them already.
      const std::size_t cut = reason.rfind(": ");
      const std::string why = cut == std::string::npos ? reason : reason.substr(cut + 2);
      emit("saveState", dumpJSON(nlohmann::json{{"ok", ok}, {"error", why}}));
    });
  }
  {
    std::lock_guard lock(mu_);
    conn_.store.swap(store);
  }
  if (store && store != this->store()) store->setOnSaveState(nullptr);
  // A vault was just read whole and the one before it may be gone with this
  // reset: both leave freed memory that the idle program should not keep.
  store.reset();
  platform::releaseFreedMemory();
}

void Bridge::setConnection(std::shared_ptr<API> api, std::shared_ptr<Messenger> msg) {
  auto fetched = std::make_shared<FetchedChats>();
  auto sendOrder = std::make_shared<std::mutex>();
  // Said at every refusal, not once: a page that was not listening yet (a
  // resumed sign-in refused before the page loaded) hears the engine's next
  // poll. The page's sign-out drops this client, which ends it.
  if (api) api->setOnSessionRefused([this] { emit("sessionExpired", "{}"); });
  std::lock_guard lock(mu_);
  conn_.api.swap(api);
  conn_.msg.swap(msg);
  conn_.fetched.swap(fetched);
  conn_.sendOrder.swap(sendOrder);
}

void Bridge::setSigningIn(std::shared_ptr<API> client) {
  std::lock_guard lock(mu_);
  signingIn_.swap(client);
}

void Bridge::dropConnection(bool clearStore) {
  Connection old;
  {
    std::lock_guard lock(mu_);
    old.api = std::exchange(conn_.api, nullptr);
    old.msg = std::exchange(conn_.msg, nullptr);
    old.sync = std::exchange(conn_.sync, nullptr);
    if (clearStore) old.store = std::exchange(conn_.store, nullptr);
  }
  // The dropped client is finished: whatever it still has in flight (the
  // engine's poll, a page operation) is aborted rather than waited out, and
  // what it still hears about its sign-in is no longer the page's business.
  if (old.api) {
    old.api->setOnSessionRefused({});
    old.api->cancel();
  }
  std::shared_ptr<API> pending;
  {
    std::lock_guard lock(mu_);
    pending = signingIn_;
  }
  if (pending) pending->cancel();
  // Stopping waits for a poll, whose update callback reads the fields: never
  // under the lock.
  if (old.sync) old.sync->Stop();
}

ReceivedMarks receivedMarks(const Vault& v) {
  ReceivedMarks marks;
  for (const auto& [conv, chat] : v.Chats) {
    for (const Message& m : chat.Messages) {
      if (m.Mine || m.Sender == v.UID || isSecurityRow(m)) continue;
      std::int64_t& mark = marks[conv];
      mark = std::max(mark, m.Seq);
    }
  }
  return marks;
}

std::vector<NewMessages> newMessages(const Vault& v, const ReceivedMarks& before) {
  std::vector<NewMessages> out;
  for (const auto& [conv, mark] : receivedMarks(v)) {
    auto was = before.find(conv);
    if (was != before.end() && was->second >= mark) continue;
    // A chat read meanwhile (its history fetched, which brings messages
    // too) has nothing left to tell about.
    const Chat& chat = v.Chats.at(conv);
    if (chat.Unread > 0) out.push_back({conv, chat.PeerLogin});
  }
  return out;
}

namespace {

// The text of what arrived stays in the vault: the notification names only
// who wrote. A click brings the window forward where the window can be.
void notifyNewMessages(const std::vector<NewMessages>& chats, const std::shared_ptr<WebView>& win) {
  for (const NewMessages& chat : chats) {
    std::weak_ptr<WebView> shown = win;
    platform::showNotification(chat.login.empty() ? "Zivra" : chat.login, "Новое сообщение", [shown] {
      if (auto w = shown.lock()) w->Dispatch([w] {
        w->Present();
        w->Eval("window.focus()");
      });
    });
  }
}

}  // namespace

void Bridge::startSync(SyncEngine::OnUpdate onUpdate, std::function<void(bool reached)> onReach) {
  std::shared_ptr<SyncEngine> old;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_.sync, nullptr);
  }
  if (old) old->Stop();

  const Connection r = connection();
  if (!r.api || !r.msg || !r.store) return;  // signed out meanwhile
  // What the vault holds now is known to the user; only later polls notify.
  auto marks = std::make_shared<ReceivedMarks>();
  r.store->View([&](const Vault& v) { *marks = receivedMarks(v); });
  auto update = [this, store = r.store, marks, onUpdate = std::move(onUpdate)](const ChangedChats& changed) {
    std::vector<NewMessages> arrived;
    store->View([&](const Vault& v) {
      arrived = newMessages(v, *marks);
      *marks = receivedMarks(v);
    });
    if (!focused()) notifyNewMessages(arrived, window());
    if (onUpdate) onUpdate(changed);
  };
  auto engine = std::make_shared<SyncEngine>(r.api, r.msg, r.store, std::move(update));
  // The page marks its header while the server cannot be reached. The engine
  // is stopped before the Bridge goes, so `this` outlives the callback.
  engine->setOnReach([this, onReach = std::move(onReach)](bool reached) {
    emit(reached ? "online" : "offline", "{}");
    if (onReach) onReach(reached);
  });
  // A device of this account the server lists for the first time: the page
  // shows its banner once per event.
  engine->setOnOwnDevice([this](std::int64_t at) { emit("newDevice", dumpJSON(nlohmann::json{{"at", at}})); });
  {
    std::lock_guard lock(mu_);
    old = std::exchange(conn_.sync, engine);
  }
  if (old) old->Stop();  // another sign-in started one meanwhile
  engine->Start();
}

void Bridge::emit(const std::string& name, const std::string& payloadJSON) {
  if (auto win = window()) win->Emit(name, payloadJSON);
}

}  // namespace zivra
