// Receiving, measured three ways, each beside its floor from the same run.
//
// BM_SyncBurst: a burst of 1,000 incoming text messages applied as one poll
// applies them (each envelope's session and message in memory, then one
// save) to vaults that already hold 1,000 or 10,000 messages. The envelopes
// are encrypted beforehand and fed to handleEnvelope directly, so the figure
// is the client's own cost without the network. Between rounds the vault is
// put back to its starting state, so the same envelopes decrypt again.
// Counters: msgs_per_s; floor_msgs_per_s, the same burst worked on an
// in-memory vault without the Store (decryption, payload reading, changes);
// ratio, the floor's rate over the burst's.
//
// BM_CatchUp: 2,000 messages queued at the dev server; a fresh program
// opens the vault and polls until nothing more comes. Counters: msgs_per_s;
// floor_ms, fetching the same pages and decrypting them in memory.
//
// BM_Delivery: a message sent while the receiving engine polls at its usual
// two-second rhythm, timed until the engine reports the change; the floor is
// half the poll interval (the average wait for the next poll). BM_PageEventWake:
// from an event queued to a waiting page poll waking, in microseconds.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "server/api.h"
#include "crypto/crypto_prims.h"
#include "devserver_process.h"
#include "protocol/envelope.h"
#include "messaging/messenger.h"
#include "protocol/payload.h"
#include "protocol/ratchet.h"
#include "vault/store.h"
#include "messaging/sync.h"
#include "ui/browser_window.h"
#include "protocol/x3dh.h"

namespace zivra {
namespace {

constexpr int kBurst = 1000;
const std::string kConv = "c_bench";

struct Fixture {
  std::string dir;
  Vault initial;
  std::vector<EnvelopeDTO> burst;
};

Vault receiverVault(const DeviceKeys& keys, std::int64_t otkID, const Bytes& otkPriv,
                    int existing) {
  Vault v;
  v.UID = "u_bob";
  v.Login = "bob";
  v.Device = 2;
  v.Keys = keys;
  v.OTKs[otkID] = otkPriv;
  Chat& chat = v.Chats[kConv];
  chat.Conv = kConv;
  chat.PeerUID = "u_alice";
  chat.PeerLogin = "alice";  // known, so no login lookup reaches the network
  for (int i = 1; i <= existing; ++i) {
    Message m;
    m.Seq = i;
    m.Mine = i % 3 == 0;
    m.Kind = "text";
    m.Body = "сообщение номер " + std::to_string(i) + ", обычной длины для переписки";
    m.CreatedAt = 1700000000000 + i * 1000;
    chat.Messages.push_back(m);
  }
  return v;
}

// The sender's side as encryptFor builds it, from a locally made bundle.
std::vector<EnvelopeDTO> senderBurst(const DeviceKeys& bob, std::int64_t otkID,
                                     const Bytes& otkPriv, std::int64_t firstSeq) {
  DeviceKeys alice = generateDeviceKeys(1, 1);
  PreKeyBundle bundle;
  bundle.UID = "u_bob";
  bundle.DeviceID = 2;
  bundle.IdentityKey = bob.IdentityPub;
  bundle.SigningKey = bob.SigningPub;
  bundle.SignedPreKey = bob.SignedPreKeyPub;
  bundle.SignedPreKeyID = bob.SignedPreKeyID;
  bundle.SignedPreKeySig = bob.SignedPreKeySig;
  bundle.OneTimeKeyID = otkID;
  bundle.OneTimeKey = publicFromPrivate(otkPriv);
  auto x3dh = initiateX3DH(alice.IdentityPriv, bundle);
  if (!x3dh) throw Failure(x3dh.error().text);
  SessionState session = initSender(x3dh->sharedSecret, newSessionID(), "u_bob", 2,
                                    bundle.IdentityKey, bundle.SignedPreKey, alice.IdentityPriv);
  // One more than the burst: the first opens the session beforehand.
  std::vector<EnvelopeDTO> out;
  for (int i = 0; i <= kBurst; ++i) {
    auto sealed = ratchetEncrypt(
        session, payloadText("входящее " + std::to_string(i), 0, 1700000000000 + i, 0));
    if (!sealed) throw Failure(sealed.error().text);
    session = sealed->session;
    Envelope env;
    env.Type = i == 0 ? "prekey" : "msg";
    env.SessionID = session.SessionID;
    env.IdentityKey = alice.IdentityPub;
    env.SigningKey = alice.SigningPub;
    if (i == 0) env.Ephemeral = x3dh->ephemeralPub;
    env.OtkID = i == 0 ? otkID : 0;
    env.SpkID = bundle.SignedPreKeyID;
    env.Header = sealed->header;
    env.Sealed = sealed->sealed;
    EnvelopeDTO dto;
    dto.id = firstSeq + i;
    dto.conv = kConv;
    dto.seq = firstSeq + i;
    dto.sender = "u_alice";
    dto.sender_device = 2;
    dto.kind = "msg";
    dto.content = env.toJSON();
    dto.created_at = 1700000000000 + i;
    out.push_back(std::move(dto));
  }
  return out;
}

Fixture makeFixture(int existing) {
  Fixture f;
  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/zivra-syncbench-XXXXXX";
  if (!mkdtemp(pattern.data())) throw Failure("mkdtemp failed");
  f.dir = pattern;
  DeviceKeys bob = generateDeviceKeys(2, 2);
  std::int64_t otkID = generateOneTimeKey();
  Bytes otkPriv = genPrivate();
  f.initial = receiverVault(bob, otkID, otkPriv, existing);
  f.burst = senderBurst(bob, otkID, otkPriv, existing + 1);
  // The session is open before the burst: a session made on receipt asks the
  // server for the sender's keys, and the burst measures the vault, not that.
  auto first = parseEnvelope(f.burst.front().content);
  if (!first) throw Failure(first.error().text);
  Bytes secret = respondX3DH(bob, first->IdentityKey, first->Ephemeral, f.initial.takeOTK(otkID)).value();
  SessionState session = initReceiver(secret, first->SessionID, "u_alice", 2, first->IdentityKey,
                                      bob.SignedPreKeyPriv, bob.SignedPreKeyPub, bob.IdentityPriv);
  auto opened = ratchetDecrypt(session, first->Header.DhPub, first->Header.N, first->Header.PN, first->Sealed);
  if (!opened) throw Failure(opened.error().text);
  f.initial.putSession(opened->session);
  f.burst.erase(f.burst.begin());
  return f;
}

double secondsOf(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same envelopes with no vault saves: decryption, payload reading and
// the in-memory changes on a private copy of the vault.
double burstWithoutSaves(const Vault& initial, const std::vector<EnvelopeDTO>& burst) {
  Vault v = initial;
  return secondsOf([&] {
    for (const EnvelopeDTO& dto : burst) {
      auto env = parseEnvelope(dto.content);
      if (!env) throw Failure(env.error().text);
      auto it = v.Sessions.find(env->SessionID);
      SessionState session;
      if (it != v.Sessions.end()) {
        session = it->second;
      } else {
        auto otk = v.takeOTK(env->OtkID);
        Bytes secret = respondX3DH(*v.Keys, env->IdentityKey, env->Ephemeral, otk).value();
        session =
            initReceiver(secret, env->SessionID, dto.sender, dto.sender_device, env->IdentityKey,
                         v.Keys->SignedPreKeyPriv, v.Keys->SignedPreKeyPub, v.Keys->IdentityPriv);
      }
      auto opened =
          ratchetDecrypt(session, env->Header.DhPub, env->Header.N, env->Header.PN, env->Sealed);
      if (!opened) throw Failure(opened.error().text);
      v.putSession(opened->session);
      auto p = readPayload(opened->plaintext);
      Message m;
      m.Seq = dto.seq;
      m.Kind = p->ty;
      m.Body = p->body;
      m.CreatedAt = dto.created_at;
      Chat& chat = v.Chats[dto.conv];
      chat.Messages.push_back(std::move(m));
      chat.Unread += 1;
    }
  });
}

void BM_SyncBurst(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  Fixture f = makeFixture(existing);
  auto store = NewVault(f.dir + "/state.bin", "bench-password", 1000);
  if (!store) {
    state.SkipWithError(store.error().text.c_str());
    return;
  }
  // Never contacted: the peer's login is known and nothing is sent.
  auto api = std::make_shared<API>("http://127.0.0.1:9");
  auto messenger = std::make_shared<Messenger>(api, *store);
  auto engine = std::make_shared<SyncEngine>(api, messenger, *store, SyncEngine::OnUpdate{});
  auto reset = [&] {
    (void)(*store)->Do([&](Vault& v) {
      v = f.initial;
      return Status{};
    });
  };

  double burstSeconds = 0;
  int applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    burstSeconds += secondsOf([&] {
      for (const EnvelopeDTO& dto : f.burst) {
        applied += engine->handleEnvelope(dto, Saving::Later) ? 1 : 0;
      }
      if (!(*store)->Flush()) throw Failure("the burst's save failed");
    });
  }
  if (applied != kBurst * static_cast<int>(state.iterations())) {
    state.SkipWithError("not every envelope was applied");
    return;
  }
  burstSeconds /= static_cast<double>(state.iterations());
  double floorSeconds = burstWithoutSaves(f.initial, f.burst);
  state.counters["msgs_per_s"] = kBurst / burstSeconds;
  state.counters["floor_msgs_per_s"] = kBurst / floorSeconds;
  state.counters["ratio"] = burstSeconds / floorSeconds;
  std::filesystem::remove_all(f.dir);
}

BENCHMARK(BM_SyncBurst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- catch-up

constexpr int kQueued = 2000;

// A dev server with kQueued messages from Bob waiting for Alice, and Alice's
// vault as it was before any of them arrived. Made once: queueing is slow.
struct Queued {
  DevServerProcess server{{"--pbkdf2-iterations", "1000"}};
  testing::TestAccounts accounts{server.url()};
  std::string pristine;  // a copy of Alice's vault file
  std::string token;
  std::string dir;

  Queued() {
    testing::TestAccount& alice = accounts.create("alice", 2, 5);
    testing::TestAccount& bob = accounts.create("bob");
    auto conv = bob.api->openDirect(alice.uid);
    if (!conv) throw Failure(conv.error().text);
    for (int i = 0; i < kQueued; ++i) {
      auto envelopes = bob.messenger->encryptFor(
          alice.uid, payloadText("в очереди " + std::to_string(i), 0, nowMs(), 0));
      if (!envelopes) throw Failure(envelopes.error().text);
      if (auto sent = bob.api->send(*conv, "msg", *envelopes, 0); !sent) throw Failure(sent.error().text);
    }
    alice.store->View([&](const Vault& v) { token = v.Token; });
    dir = accounts.dir();
    pristine = dir + "/alice-pristine.bin";
    std::filesystem::copy_file(alice.store->path(), pristine);
  }
};

Queued& queued() {
  static Queued q;  // made on the benchmark's thread, which outlives the server
  return q;
}

// Polls like the engine does, without applying: the floor's network part.
std::vector<EnvelopeDTO> fetchAll(API& api) {
  std::vector<EnvelopeDTO> all;
  std::int64_t cursor = 0;
  for (;;) {
    auto page = api.sync(cursor);
    if (!page) throw Failure(page.error().text);
    if (page->messages.empty()) return all;
    for (EnvelopeDTO& dto : page->messages) {
      cursor = std::max(cursor, dto.id);
      all.push_back(std::move(dto));
    }
    cursor = std::max(cursor, page->next_cursor);
  }
}

void BM_CatchUp(benchmark::State& state) {
  Queued& q = queued();
  const std::string path = q.dir + "/alice-run.bin";
  std::size_t applied = 0;
  double seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::copy_file(q.pristine, path, std::filesystem::copy_options::overwrite_existing);
    state.ResumeTiming();
    seconds += secondsOf([&] {
      auto store = OpenVault(path, "vault-password");
      if (!store) throw Failure(store.error().text);
      auto api = std::make_shared<API>(q.server.url());
      api->setToken(q.token);
      auto engine = std::make_shared<SyncEngine>(api, std::make_shared<Messenger>(api, *store), *store, SyncEngine::OnUpdate{});
      while (engine->tick()) {
      }
      (*store)->View([&](const Vault& v) {
        applied = 0;
        for (const auto& [conv, chat] : v.Chats) applied += chat.Messages.size();
      });
    });
  }
  if (applied != static_cast<std::size_t>(kQueued)) {
    state.SkipWithError("not every queued message arrived");
    return;
  }
  seconds /= static_cast<double>(state.iterations());

  // The floor: the same pages fetched, and the same envelopes decrypted in memory.
  auto store = OpenVault(q.pristine, "vault-password");
  if (!store) throw Failure(store.error().text);
  Vault initial;
  (*store)->View([&](const Vault& v) { initial = v; });
  auto api = std::make_shared<API>(q.server.url());
  api->setToken(q.token);
  std::vector<EnvelopeDTO> all;
  const double fetchSeconds = secondsOf([&] { all = fetchAll(*api); });
  const double floorSeconds = fetchSeconds + burstWithoutSaves(initial, all);
  state.counters["msgs_per_s"] = kQueued / seconds;
  state.counters["floor_ms"] = floorSeconds * 1000;
  state.counters["ratio"] = seconds / floorSeconds;
}

BENCHMARK(BM_CatchUp)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// ---------------------------------------------------------------- delivery

void BM_Delivery(benchmark::State& state) {
  Queued& q = queued();
  testing::TestAccount& alice = q.accounts.create("carol");
  testing::TestAccount& bob = q.accounts.create("dave");
  auto conv = bob.api->openDirect(alice.uid);
  if (!conv) throw Failure(conv.error().text);
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  auto engine = std::make_shared<SyncEngine>(alice.api, alice.messenger, alice.store, [&](const ChangedChats&) {
    std::lock_guard lock(mu);
    ++updates;
    cv.notify_all();
  });
  engine->Start();
  // Sends at random moments of the poll rhythm, as people do; right after an
  // update every send would wait a whole interval.
  std::mt19937 rng(17);
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 2000));
    int before = 0;
    {
      std::lock_guard lock(mu);
      before = updates;
    }
    const auto start = std::chrono::steady_clock::now();
    auto envelopes = bob.messenger->encryptFor(alice.uid, payloadText("сейчас", 0, nowMs(), 0));
    if (!envelopes || !bob.api->send(*conv, "msg", *envelopes, 0)) throw Failure("send failed");
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return updates > before; });
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  engine->Stop();
  state.counters["floor_ms"] =
      std::chrono::duration<double, std::milli>(SyncEngine::kInterval).count() / 2;
}

BENCHMARK(BM_Delivery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

void BM_PageEventWake(benchmark::State& state) {
  EventQueue queue;
  for (auto _ : state) {
    std::chrono::steady_clock::time_point woke;
    std::thread waiter([&] {
      queue.waitForAny(std::chrono::seconds(10));
      woke = std::chrono::steady_clock::now();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the poll is waiting
    const auto pushed = std::chrono::steady_clock::now();
    queue.push("sync", "1");
    waiter.join();
    (void)queue.drain();
    state.SetIterationTime(std::chrono::duration<double>(woke - pushed).count());
  }
}

BENCHMARK(BM_PageEventWake)->Unit(benchmark::kMicrosecond)->UseManualTime()->Iterations(50);

}  // namespace
}  // namespace zivra

BENCHMARK_MAIN();
