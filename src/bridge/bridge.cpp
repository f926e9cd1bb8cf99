#include "bridge/bridge.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "bridge/chats.h"
#include "bridge/views.h"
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

// Runs one job at a time on a thread of its own each time it is woken; wakes
// that come while the job runs fold into one more run after it. The thread
// lives as long as the runner, which joins it.
class OutboxRunner {
 public:
  explicit OutboxRunner(std::function<void()> job) : job_(std::move(job)), thread_([this] { run(); }) {}
  ~OutboxRunner() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  OutboxRunner(const OutboxRunner&) = delete;
  OutboxRunner& operator=(const OutboxRunner&) = delete;

  // Never waits for the job: called from the sync engine's poll.
  void wake() {
    {
      std::lock_guard lock(mu_);
      due_ = true;
    }
    wake_.notify_all();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return due_ || stopping_; });
      if (stopping_) return;
      due_ = false;
      lock.unlock();
      // Nothing the job throws may end the thread; the next wake tries again.
      try {
        job_();
      } catch (const std::exception&) {
      }
      lock.lock();
    }
  }

  const std::function<void()> job_;
  std::mutex mu_;  // guards due_ and stopping_; never held across the job
  std::condition_variable wake_;
  bool due_ = false;
  bool stopping_ = false;
  std::thread thread_;  // last: it starts once the fields above are ready
};

Bridge::Bridge(std::string path) : Bridge(std::move(path), ZIVRA_DEFAULT_SERVER) {}

Bridge::Bridge(std::string path, std::string defaultServer)
    : defaultServer_(std::move(defaultServer)),
      path_(std::move(path)),
      retry_(std::make_unique<SaveRetry>()),
      outbox_(std::make_unique<OutboxRunner>([this] { sendWaiting(); })) {}

void Bridge::sendWaiting() {
  const Connection c = connection();
  if (!c.api || !c.msg || !c.store || !c.outboxWaiting->load()) return;
  const OutboxRound round = SendWaiting(c);
  if (!round.sent.empty()) emit("sync", syncEventView(Chats(*c.store), round.sent));
}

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
  auto outboxWaiting = std::make_shared<std::atomic<bool>>(true);
  // Said at every refusal, not once: a page that was not listening yet (a
  // resumed sign-in refused before the page loaded) hears the engine's next
  // poll. The page's sign-out drops this client, which ends it.
  if (api) api->setOnSessionRefused([this] { emit("sessionExpired", "{}"); });
  std::lock_guard lock(mu_);
  conn_.api.swap(api);
  conn_.msg.swap(msg);
  conn_.fetched.swap(fetched);
  conn_.sendOrder.swap(sendOrder);
  conn_.outboxWaiting.swap(outboxWaiting);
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

namespace {

bool fromPeer(const Vault& v, const Message& m) { return !m.Mine && m.Sender != v.UID && !isSecurityRow(m); }

std::tuple<std::int64_t, std::int64_t, bool> lastMark(const Message& m) { return {m.Seq, m.CreatedAt, m.Mine}; }

}  // namespace

std::vector<NewMessages> ReceivedWatch::look(const Vault& v) {
  std::vector<NewMessages> out;
  std::erase_if(seen_, [&](const auto& entry) { return !v.Chats.contains(entry.first); });
  for (const auto& [conv, chat] : v.Chats) {
    Seen& at = seen_[conv];
    const Seen was = at;
    const std::size_t size = chat.Messages.size();
    if (const auto& text = chat.Messages.text()) {
      // Nothing was filed in it since the vault was opened (filing reads a
      // chat): no news, and no reason to read it. Its highest seq stands for
      // the mark: whatever is received later carries a higher one.
      at = Seen{size > 0, text->highestSeq, size, {}};
      if (size > 0) at.last = lastMark(chat.Messages.peek(size - 1));
      continue;
    }
    Seen now;
    std::size_t from = 0;
    // Only appended to since when the last message read is still where it
    // was: then only the new ones are read.
    if (was.count <= size && (was.count == 0 || lastMark(chat.Messages[was.count - 1]) == was.last)) {
      now = was;
      from = was.count;
    }
    for (std::size_t i = from; i < size; ++i) {
      const Message& m = chat.Messages[i];
      if (!fromPeer(v, m)) continue;
      now.seq = now.any ? std::max(now.seq, m.Seq) : m.Seq;
      now.any = true;
    }
    now.count = size;
    if (size > 0) now.last = lastMark(chat.Messages[size - 1]);
    // A chat read meanwhile (its history fetched, which brings messages
    // too) has nothing left to tell about.
    if (now.any && (!was.any || now.seq > was.seq) && chat.Unread > 0) out.push_back({conv, chat.PeerLogin});
    at = now;
  }
  return out;
}

namespace {

// The text of what arrived stays in the vault: the notification names only
// who wrote. A click brings the window forward where the window can be, and
// the page opens the chat the notification was about: the user clicked to
// read it, not to land on the chat list.
void notifyNewMessages(const std::vector<NewMessages>& chats, const std::shared_ptr<WebView>& win) {
  for (const NewMessages& chat : chats) {
    std::weak_ptr<WebView> shown = win;
    std::string opened = dumpJSON(nlohmann::json{{"conv", chat.conv}, {"login", chat.login}});
    platform::showNotification(chat.login.empty() ? "Zivra" : chat.login, "Новое сообщение",
                               [shown, opened = std::move(opened)] {
      auto w = shown.lock();
      if (!w) return;
      w->Dispatch([w] {
        w->Present();
        w->Eval("window.focus()");
      });
      w->Emit("openChat", opened);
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
  std::shared_ptr<ReceivedWatch> marks;
  r.store->View([&](const Vault& v) { marks = std::make_shared<ReceivedWatch>(v); });
  auto update = [this, store = r.store, marks, onUpdate = std::move(onUpdate)](const ChangedChats& changed) {
    std::vector<NewMessages> arrived;
    store->View([&](const Vault& v) { arrived = marks->look(v); });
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
  // The peer is typing: the page marks the chat's header for a moment.
  engine->setOnTyping([this](const std::string& conv) { emit("typing", dumpJSON(nlohmann::json{{"conv", conv}})); });
  // The server answers: what waited for the line goes now, in its own thread
  // so that the poll never waits on a send.
  engine->setOnAnswered([this, waiting = r.outboxWaiting] {
    if (waiting->load()) outbox_->wake();
  });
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
