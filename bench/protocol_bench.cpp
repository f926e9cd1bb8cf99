// The cost of one message on an established session, of receiving one
// envelope, of a message that starts a new ratchet step, and of an X3DH run,
// each beside what it is made of, so a slowdown can be traced to its layer.
//
// The two per-message figures run against a floor in the same benchmark: the
// same primitives called on OpenSSL directly, with algorithms fetched once,
// contexts made once and outputs in fixed buffers, and JSON read in one pass
// without a tree (floor.h). Operation and floor run in
// alternating batches so both see the same machine load; the benchmark's time
// is the operation's, and the counters give the floor (floor_us) and the
// ratio of the two (x_floor).
#include <benchmark/benchmark.h>

#include <chrono>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "protocol/envelope.h"
#include "protocol/payload.h"
#include "protocol/ratchet.h"
#include "protocol/x3dh.h"
#include "floor.h"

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

using bench::Key32;
using bench::RawPrims;

// What the receiving side of a message cannot avoid: one chain step and the
// open.
void floorOpen(RawPrims& raw, const SessionState& bob, const Bytes& headerKey, const Bytes& sealed,
               std::int64_t n, std::int64_t pn, Bytes& plain) {
  Key32 mk, next;
  raw.chainStep(bob.RecvChain, mk, next);
  raw.open(mk, sealed, aad(headerKey, n, pn), plain);
}

// ---- Operation against floor ---------------------------------------------------

template <class Work>
double secondsFor(Work& work, int times) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Op, class Floor>
void againstFloor(benchmark::State& state, Op op, Floor floor) {
  constexpr int kBatch = 16;
  double opSeconds = 0, floorSeconds = 0;
  for (auto _ : state) {
    double batch = secondsFor(op, kBatch);
    floorSeconds += secondsFor(floor, kBatch);
    opSeconds += batch;
    state.SetIterationTime(batch / kBatch);
  }
  const double ops = double(state.iterations()) * kBatch;
  state.counters["floor_us"] = floorSeconds / ops * 1e6;
  state.counters["x_floor"] = opSeconds / floorSeconds;
}

// Encrypt and decrypt on the same chain: two chain steps, one seal, one open.
// Its floor: per side the two HMACs of the chain step; a random nonce for the
// seal.
void BM_MessageOnEstablishedSession(benchmark::State& state) {
  Pair p = establishedPair();
  RawPrims raw;
  Bytes sealed, plain;
  auto message = [&] {
    auto e = ratchetEncrypt(p.alice, kShortText).value();
    auto d = ratchetDecrypt(p.bob, e.header.DhPub, e.header.N, e.header.PN, e.sealed).value();
    p.alice = std::move(e.session);
    p.bob = std::move(d.session);
    benchmark::DoNotOptimize(d.plaintext);
  };
  auto floor = [&] {
    Key32 mk, next;
    raw.chainStep(p.alice.SendChain, mk, next);
    const Bytes& pub = p.alice.DhSelfPub;
    raw.seal(mk, kShortText, aad(pub, p.alice.SendCount, p.alice.PrevSendCount), sealed);
    // The floor's seal used the message key Alice's next message will use,
    // so Bob's side opens it on his current chain.
    floorOpen(raw, p.bob, pub, sealed, p.alice.SendCount, p.alice.PrevSendCount, plain);
    benchmark::DoNotOptimize(plain);
  };
  againstFloor(state, message, floor);
}
BENCHMARK(BM_MessageOnEstablishedSession)->UseManualTime();

// One envelope as the sync engine receives it, without the Messenger: its
// JSON read, its message decrypted on an established session (not kept, so
// every round opens the same message), its payload read. The floor adds to the
// receiving primitives what this path cannot avoid: a scan for the envelope's
// members (its texts are base64 and numbers, without escapes), decoding its
// base64 members, and one pass over the payload, whose text may hold escapes.
void BM_ReceiveOneMessage(benchmark::State& state) {
  Pair p = establishedPair();
  RawPrims raw;
  auto e = ratchetEncrypt(p.alice, payloadText("короткое сообщение, как в обычной переписке", 0,
                                               1765900000000, 0))
               .value();
  Envelope env{"msg", p.alice.SessionID, random(32), random(32), {}, 0, 1, e.header, e.sealed};
  const std::string text = env.toJSON();
  auto receive = [&] {
    auto got = parseEnvelope(text).value();
    auto d = ratchetDecrypt(p.bob, got.Header.DhPub, got.Header.N, got.Header.PN, got.Sealed).value();
    benchmark::DoNotOptimize(readPayload(d.plaintext));
  };
  Bytes plain;
  bench::FlatReader payload;
  auto floor = [&] {
    for (const char* member : {"ik", "sk", "ek"}) benchmark::DoNotOptimize(fromB64(bench::plainMember(text, member)));
    Bytes headerKey = fromB64(bench::plainMember(text, "k")).value();
    Bytes sealed = fromB64(bench::plainMember(text, "c")).value();
    floorOpen(raw, p.bob, headerKey, sealed, bench::plainNumber(text, "n"), bench::plainNumber(text, "pn"), plain);
    bench::must(payload.read(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size())) &&
                    !payload.text("ty").empty(),
                "reading the payload");
    benchmark::DoNotOptimize(payload.text("body"));
  };
  againstFloor(state, receive, floor);
}
BENCHMARK(BM_ReceiveOneMessage)->UseManualTime();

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
// multiplications on the initiator's side (two keys made ready, four
// agreements), seven on the responder's (three keys, four agreements). One
// multiplication costs what BM_PrimX25519KeyPair shows.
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
    Bytes sk = respondX3DH(b, a.IdentityPub, start.ephemeralPub, otk).value();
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

// The random nonce every seal draws: one call into the system's generator.
void BM_PrimRandomNonce(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(random(12));
}
BENCHMARK(BM_PrimRandomNonce);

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
