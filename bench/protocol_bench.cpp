// The cost of one message on an established session, of a message that starts
// a new ratchet step, and of an X3DH run, each beside the primitives it is made
// of, so a slowdown can be traced to its layer.
#include <benchmark/benchmark.h>

#include "crypto_prims.h"
#include "ratchet.h"
#include "x3dh.h"

namespace zivra {
namespace {

struct Pair {
  SessionState alice, bob;
};

Pair establishedPair() {
  Bytes sk = random(32);
  Bytes spk = genPrivate();
  Pair p;
  p.alice = initSender(sk, "s", "u_bob", 2, random(32), publicFromPrivate(spk), genPrivate());
  p.bob = initReceiver(sk, "s", "u_alice", 1, random(32), spk, publicFromPrivate(spk), genPrivate());
  auto first = ratchetEncrypt(p.alice, bytesOf("hello")).value();
  p.alice = first.session;
  p.bob = ratchetDecrypt(p.bob, first.header.DhPub, first.header.N, first.header.PN, first.sealed).value().session;
  return p;
}

const Bytes kShortText = bytesOf("короткое сообщение, как в обычной переписке");

// Encrypt and decrypt on the same chain: two chain steps, one seal, one open.
void BM_MessageOnEstablishedSession(benchmark::State& state) {
  Pair p = establishedPair();
  for (auto _ : state) {
    auto e = ratchetEncrypt(p.alice, kShortText).value();
    auto d = ratchetDecrypt(p.bob, e.header.DhPub, e.header.N, e.header.PN, e.sealed).value();
    p.alice = std::move(e.session);
    p.bob = std::move(d.session);
    benchmark::DoNotOptimize(d.plaintext);
  }
}
BENCHMARK(BM_MessageOnEstablishedSession);

// Each side answers in turn, so every message carries a new ratchet key: a key
// pair and a root step on sending, a root step on receiving.
void BM_MessageStartingRatchetStep(benchmark::State& state) {
  Pair p = establishedPair();
  bool bobsTurn = true;
  for (auto _ : state) {
    SessionState& from = bobsTurn ? p.bob : p.alice;
    SessionState& to = bobsTurn ? p.alice : p.bob;
    auto e = ratchetEncrypt(from, kShortText).value();
    auto d = ratchetDecrypt(to, e.header.DhPub, e.header.N, e.header.PN, e.sealed).value();
    from = std::move(e.session);
    to = std::move(d.session);
    bobsTurn = !bobsTurn;
    benchmark::DoNotOptimize(d.plaintext);
  }
}
BENCHMARK(BM_MessageStartingRatchetStep);

// Both directions with a one-time key: a signature check and six X25519
// multiplications on the initiator's side, four on the responder's.
void BM_X3DHBothSides(benchmark::State& state) {
  DeviceKeys a = generateDeviceKeys(1, 1);
  DeviceKeys b = generateDeviceKeys(2, 2);
  Bytes otk = genPrivate();
  PreKeyBundle bundle;
  bundle.IdentityKey = b.IdentityPub;
  bundle.SigningKey = b.SigningPub;
  bundle.SignedPreKey = b.SignedPreKeyPub;
  bundle.SignedPreKeySig = b.SignedPreKeySig;
  bundle.OneTimeKeyID = 3;
  bundle.OneTimeKey = publicFromPrivate(otk);
  for (auto _ : state) {
    auto start = initiateX3DH(a.IdentityPriv, bundle).value();
    Bytes sk = respondX3DH(b, a.IdentityPub, start.ephemeralPub, otk);
    benchmark::DoNotOptimize(sk);
  }
}
BENCHMARK(BM_X3DHBothSides);

void BM_PrimX25519Dh(benchmark::State& state) {
  Bytes priv = genPrivate();
  Bytes pub = publicFromPrivate(genPrivate());
  for (auto _ : state) benchmark::DoNotOptimize(dh(priv, pub));
}
BENCHMARK(BM_PrimX25519Dh);

void BM_PrimX25519KeyPair(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(publicFromPrivate(genPrivate()));
}
BENCHMARK(BM_PrimX25519KeyPair);

void BM_PrimEd25519Verify(benchmark::State& state) {
  DeviceKeys k = generateDeviceKeys(1, 1);
  for (auto _ : state) benchmark::DoNotOptimize(verify(k.SigningPub, k.SignedPreKeyPub, k.SignedPreKeySig));
}
BENCHMARK(BM_PrimEd25519Verify);

void BM_PrimHmacSHA256(benchmark::State& state) {
  Bytes key = random(32);
  Bytes one{0x01};
  for (auto _ : state) benchmark::DoNotOptimize(hmacSHA256(key, one));
}
BENCHMARK(BM_PrimHmacSHA256);

void BM_PrimHkdf64(benchmark::State& state) {
  Bytes ikm = random(32), salt = random(32);
  Bytes info = bytesOf(kRootLabel);
  for (auto _ : state) benchmark::DoNotOptimize(hkdf(ikm, salt, info, 64));
}
BENCHMARK(BM_PrimHkdf64);

void BM_PrimAesSealOpenShort(benchmark::State& state) {
  Bytes key = random(32);
  Bytes ad = aad(random(32), 1, 0);
  for (auto _ : state) {
    Bytes sealed = aesSeal(key, kShortText, ad).value();
    benchmark::DoNotOptimize(aesOpen(key, sealed, ad).value());
  }
}
BENCHMARK(BM_PrimAesSealOpenShort);

}  // namespace
}  // namespace zivra

BENCHMARK_MAIN();
