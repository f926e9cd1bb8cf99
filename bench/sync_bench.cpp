// Receiving, measured three ways, each beside its floor from the same run.
//
// BM_SyncBurst: a burst of 1,000 incoming text messages applied as one poll
// applies them (each envelope's session and message in memory, then one
// save) to vaults that already hold 1,000 or 10,000 messages. The envelopes
// are encrypted beforehand and fed to handleEnvelope directly, so the figure
// is the client's own cost without the network. Between rounds the vault is
// put back to its starting state, so the same envelopes decrypt again.
// Counters: msgs_per_s; floor_msgs_per_s, what the burst cannot avoid, timed
// in the same rounds (BurstFloor: a scan of each envelope, one pass over each
// payload, one chain step and one open per message with reused contexts,
// then the new messages and the session's keys sealed under the vault key,
// appended to a file and flushed once); ratio, the floor's rate over the
// burst's.
//
// BM_CatchUp: 10,000 messages queued at the dev server; a fresh program
// opens the vault (the program's real key derivation) and polls until
// nothing more comes. Counters: msgs_per_s; floor_ms, one key derivation,
// fetching the same pages and the BurstFloor of what they hold; ratio.
//
// BM_Delivery: a message sent at a random moment of the receiving engine's
// usual two-second polling rhythm (fresh moments every run), timed until the
// engine reports the change; the floor is half the poll interval (the
// average wait for the next poll). BM_PageEventWake:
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
#include "crypto/base64.h"
#include "floor.h"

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

// What receiving a run of messages on one session cannot avoid, measured
// with the same envelopes: per envelope a scan for its members (base64 and
// numbers, no escapes) and their decoding, one chain step and the open, one
// pass over the payload (whose text may hold escapes);
// then the new messages (conversation, seq, time, text) and the session's
// keys sealed under a vault key, appended to a file and flushed once. The
// envelopes must follow one another on the receiving chain `session` is at.
class BurstFloor {
 public:
  explicit BurstFloor(std::string file) : file_(std::move(file)) {}

  double seconds(const SessionState& session, const std::vector<EnvelopeDTO>& burst) {
    return secondsOf([&] { run(session, burst); });
  }

 private:
  void run(const SessionState& session, const std::vector<EnvelopeDTO>& burst) {
    bench::Key32 chain, messageKey, next;
    bench::must(session.RecvChain.size() == chain.size(), "receiving chain");
    std::copy(session.RecvChain.begin(), session.RecvChain.end(), chain.begin());
    record_.clear();
    for (const EnvelopeDTO& dto : burst) {
      const std::string_view text = dto.content;
      for (const char* member : {"ik", "sk", "ek"}) benchmark::DoNotOptimize(fromB64(bench::plainMember(text, member)));
      const Bytes headerKey = fromB64(bench::plainMember(text, "k")).value();
      const Bytes sealed = fromB64(bench::plainMember(text, "c")).value();
      raw_.chainStep(chain.data(), messageKey, next);
      raw_.open(messageKey, sealed, aad(headerKey, bench::plainNumber(text, "n"), bench::plainNumber(text, "pn")), plain_);
      chain = next;
      bench::must(payload_.read(std::string_view(reinterpret_cast<const char*>(plain_.data()), plain_.size())) &&
                      !payload_.text("ty").empty(),
                  "reading the payload");
      for (std::string_view field : {std::string_view(dto.conv), std::string_view(itoa(dto.seq)),
                                     std::string_view(itoa(dto.created_at)), payload_.text("body")}) {
        record_.insert(record_.end(), field.begin(), field.end());
        record_.push_back(0);
      }
    }
    for (const Bytes* key : {&session.RootKey, &session.SendChain, &session.DhSelfPriv, &session.DhSelfPub,
                             &session.DhPeerPub}) {
      record_.insert(record_.end(), key->begin(), key->end());
    }
    record_.insert(record_.end(), chain.begin(), chain.end());
    raw_.seal(vaultKey_.data(), record_.data(), record_.size(), {}, sealed_);
    bench::must(bench::appendDurably(file_, sealed_.data(), sealed_.size()), "the durable append");
  }

  const std::string file_;
  const Bytes vaultKey_ = random(32);
  bench::RawPrims raw_;
  bench::FlatReader payload_;
  Bytes plain_, record_, sealed_;
};

// The one session a vault made for the burst holds.
const SessionState& onlySession(const Vault& v) {
  if (v.Sessions.size() != 1) throw Failure("the floor expects exactly one session");
  return v.Sessions.begin()->second;
}

void BM_SyncBurst(benchmark::State& state) {
  const int existing = static_cast<int>(state.range(0));
  Fixture f = makeFixture(existing);
  auto store = NewVault(f.dir + "/state.bin", "bench-password");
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

  BurstFloor floor(f.dir + "/floor.bin");
  double burstSeconds = 0, floorSeconds = 0;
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
    state.PauseTiming();
    floorSeconds += floor.seconds(onlySession(f.initial), f.burst);
    state.ResumeTiming();
  }
  if (applied != kBurst * static_cast<int>(state.iterations())) {
    state.SkipWithError("not every envelope was applied");
    return;
  }
  burstSeconds /= static_cast<double>(state.iterations());
  floorSeconds /= static_cast<double>(state.iterations());
  state.counters["msgs_per_s"] = kBurst / burstSeconds;
  state.counters["floor_msgs_per_s"] = kBurst / floorSeconds;
  state.counters["ratio"] = burstSeconds / floorSeconds;
  std::filesystem::remove_all(f.dir);
}

BENCHMARK(BM_SyncBurst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---------------------------------------------------------------- catch-up

constexpr int kQueued = 10000;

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
    // Sealed again under the program's own iteration count: the test
    // accounts' vaults derive their key cheaply, a starting program does not.
    pristine = dir + "/alice-pristine.bin";
    auto copy = NewVault(pristine, "vault-password");
    if (!copy) throw Failure(copy.error().text);
    Vault v;
    alice.store->View([&](const Vault& in) { v = in; });
    if (auto saved = (*copy)->Do([&](Vault& out) { return out = std::move(v), Status{}; }); !saved) {
      throw Failure(saved.error().text);
    }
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

// The first envelope of the queue opens Bob's session as a receiver must:
// X3DH with the one-time key, then the ratchet's first step.
SessionState openFirst(Vault v, const EnvelopeDTO& dto) {
  auto env = parseEnvelope(dto.content);
  if (!env || env->Type != "prekey") throw Failure("the queue does not start with its session");
  Bytes secret = respondX3DH(*v.Keys, env->IdentityKey, env->Ephemeral, v.takeOTK(env->OtkID)).value();
  SessionState session = initReceiver(secret, env->SessionID, dto.sender, dto.sender_device, env->IdentityKey,
                                      v.Keys->SignedPreKeyPriv, v.Keys->SignedPreKeyPub, v.Keys->IdentityPriv);
  auto opened = ratchetDecrypt(session, env->Header.DhPub, env->Header.N, env->Header.PN, env->Sealed);
  if (!opened) throw Failure(opened.error().text);
  return opened->session;
}

void BM_CatchUp(benchmark::State& state) {
  Queued& q = queued();
  const std::string path = q.dir + "/alice-run.bin";
  auto pristine = OpenVault(q.pristine, "vault-password");
  if (!pristine) throw Failure(pristine.error().text);
  Vault initial;
  (*pristine)->View([&](const Vault& v) { initial = v; });
  pristine->reset();
  BurstFloor burstFloor(q.dir + "/floor.bin");
  std::size_t applied = 0;
  double seconds = 0, floorSeconds = 0;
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
    // The floor, in the same round: one key derivation as an open needs, the
    // same pages fetched, and what receiving what they hold cannot avoid.
    state.PauseTiming();
    auto api = std::make_shared<API>(q.server.url());
    api->setToken(q.token);
    std::vector<EnvelopeDTO> all;
    floorSeconds += secondsOf([&] {
      benchmark::DoNotOptimize(deriveVaultKey("vault-password", random(kVaultSaltSize), kVaultIterations));
      all = fetchAll(*api);
      if (all.size() != static_cast<std::size_t>(kQueued)) throw Failure("the floor fetched another queue");
      const SessionState session = openFirst(initial, all.front());
      all.erase(all.begin());
      burstFloor.seconds(session, all);
    });
    state.ResumeTiming();
  }
  if (applied != static_cast<std::size_t>(kQueued)) {
    state.SkipWithError("not every queued message arrived");
    return;
  }
  seconds /= static_cast<double>(state.iterations());
  floorSeconds /= static_cast<double>(state.iterations());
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
  // Sends at random moments of the poll rhythm, as people do, fresh ones every
  // run: right after an update every send would wait a whole interval, and a
  // fixed draw of ten would give the same lucky or unlucky figure every time.
  std::mt19937 rng(std::random_device{}());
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
