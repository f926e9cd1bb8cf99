// A burst of 1,000 incoming text messages applied by the sync engine's
// per-envelope handling to vaults that already hold 1,000 or 10,000 messages.
//
// The envelopes are encrypted beforehand and fed to handleEnvelope directly,
// so the figures are the client's own cost (decryption, payload reading,
// vault changes and the two vault saves per envelope) without the network.
// Between rounds the vault is put back to its starting state, so the same
// envelopes decrypt again.
//
// Counters: msgs_per_s for the burst; no_save_ms, the same burst worked on an
// in-memory vault without the Store (decryption, payload reading, changes);
// save_share, the part of the burst's time that is not that work, which is
// the vault saves (two per envelope) and the copies in and out of the vault.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "api.h"
#include "crypto_prims.h"
#include "envelope.h"
#include "messenger.h"
#include "payload.h"
#include "ratchet.h"
#include "store.h"
#include "sync.h"
#include "x3dh.h"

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
  std::vector<EnvelopeDTO> out;
  for (int i = 0; i < kBurst; ++i) {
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
    dto.content = env.MarshalJSON();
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
  return f;
}

double secondsOf(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same burst with no vault saves: decryption, payload reading and the
// in-memory changes on a private copy of the vault.
double burstWithoutSaves(const Fixture& f) {
  Vault v = f.initial;
  return secondsOf([&] {
    for (const EnvelopeDTO& dto : f.burst) {
      auto env = parseEnvelope(dto.content);
      if (!env) throw Failure(env.error().text);
      auto it = v.Sessions.find(env->SessionID);
      SessionState session;
      if (it != v.Sessions.end()) {
        session = it->second;
      } else {
        auto otk = v.takeOTK(env->OtkID);
        Bytes secret = respondX3DH(*v.Keys, env->IdentityKey, env->Ephemeral, otk);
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
  auto api = newAPI("http://127.0.0.1:9");
  auto messenger = newMessenger(api, *store);
  auto engine = newSyncEngine(api, messenger, *store, {});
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
      for (const EnvelopeDTO& dto : f.burst) applied += engine->handleEnvelope(dto) ? 1 : 0;
    });
  }
  if (applied != kBurst * static_cast<int>(state.iterations())) {
    state.SkipWithError("not every envelope was applied");
    return;
  }
  burstSeconds /= static_cast<double>(state.iterations());
  double computeSeconds = burstWithoutSaves(f);
  state.counters["msgs_per_s"] =
      benchmark::Counter(kBurst, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["no_save_ms"] = computeSeconds * 1000;
  state.counters["save_share"] = 1.0 - computeSeconds / burstSeconds;
  std::filesystem::remove_all(f.dir);
}

BENCHMARK(BM_SyncBurst)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zivra

BENCHMARK_MAIN();
