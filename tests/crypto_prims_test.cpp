// Published vectors for every primitive, plus the edge cases the protocol leans
// on: the sealed-value layout and the X25519 failures.
#include "crypto/base64.h"
#include "crypto/crypto_prims.h"


#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "hex.h"

namespace zivra {
namespace {

using testing::hex;

// Each value is cast to uint8_t, so anything above 255 wraps; from greater than to gives an empty
// result. For example, range(0x01, 0x19) gives the 25 bytes 1 through 25.
Bytes range(int from, int to) {  // the bytes from..to inclusive
  Bytes out;
  for (int v = from; v <= to; ++v) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Runs f and returns the what() text of a thrown Failure, or "<no failure>" when f returns
// normally. Exceptions of any other type pass through to the test. This lets tests compare exact
// failure wording with EXPECT_EQ or matchers, which EXPECT_THROW cannot do.
template <class F>
std::string failureText(F&& f) {
  try {
    f();
  } catch (const Failure& e) {
    return e.what();
  }
  return "<no failure>";
}

// ---- small helpers -------------------------------------------------------------

TEST(Helpers, U32IsLow32BitsBigEndian) {
  // u32 writes the most significant byte first, and four distinct bytes pin that order.
  EXPECT_EQ(u32(0x01020304), (Bytes{1, 2, 3, 4}));
  // The argument has bit 32 set, and only the low 32 bits 0xFFFFFFFE reach the output, so the
  // extra bit is dropped rather than refused.
  EXPECT_EQ(u32(0x1'FFFF'FFFEull), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
  // concat accepts an empty part and joins the others in order.
  EXPECT_EQ(concat(Bytes{1}, Bytes{}, Bytes{2, 3}), (Bytes{1, 2, 3}));
}

TEST(Helpers, RandomGivesFreshBytesOfTheAskedSize) {
  // Asking for zero bytes yields an empty buffer, not a failure.
  EXPECT_TRUE(random(0).empty());
  EXPECT_EQ(random(33).size(), 33u);
  // Two independent 32-byte draws match only with probability 2^-256, so equality here would mean
  // the generator repeats itself.
  EXPECT_NE(random(32), random(32));
}

// ---- SHA-512 (FIPS 180-4 examples) ------------------------------------------------

TEST(Sha512, PublishedVectors) {
  // sha512 of empty input, with the expected 64-byte digest split over two literals.
  EXPECT_EQ(sha512({}), hex("cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
                            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"));
  EXPECT_EQ(sha512(bytesOf("abc")), hex("ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
                                        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"));
}

// ---- HMAC-SHA-256 (RFC 4231) ---------------------------------------------------

TEST(HmacSHA256, Rfc4231Vectors) {
  // Each row carries a name for SCOPED_TRACE, so a failing row can be identified. mac stays as hex
  // text and is converted only at the comparison.
  struct Case {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
  };
  // 131 bytes is longer than the 64-byte SHA-256 block. Cases 6 and 7 therefore exercise the path
  // where HMAC hashes the key before use, as their data strings say.
  const Bytes bigKey(131, 0xaa);
  const std::vector<Case> cases = {
      {"1", Bytes(20, 0x0b), bytesOf("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", bytesOf("Jefe"), bytesOf("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", Bytes(20, 0xaa), Bytes(50, 0xdd), "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", range(0x01, 0x19), Bytes(50, 0xcd), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"6", bigKey, bytesOf("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", bigKey,
       bytesOf("This is a test using a larger than block-size key and a larger than block-size data. The key "
               "needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"empty key and data", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hmacSHA256(c.key, c.data), hex(c.mac));
  }
}

// The thread's HMAC context is keyed afresh on every call: an empty key after
// a real one must not keep the real one.
TEST(HmacSHA256, EmptyKeyAfterAnotherKey) {
  (void)hmacSHA256(random(32), bytesOf("warm"));
  // The expected value is the same as the "empty key and data" row above, so a key left over from
  // the warm-up call would show up as a mismatch.
  EXPECT_EQ(hmacSHA256({}, {}), hex("b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"));
}

// ---- HKDF (RFC 5869) -----------------------------------------------------------

TEST(Hkdf, Rfc5869Vectors) {
  // Each row holds ikm, salt, info and the expected output as hex.
  struct Case {
    const char* name;
    Bytes ikm, salt, info;
    const char* okm;
  };
  const std::vector<Case> cases = {
      {"A.1", Bytes(22, 0x0b), range(0x00, 0x0c), range(0xf0, 0xf9),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {"A.2", range(0x00, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff),
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
       "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {"A.3 (empty salt)", Bytes(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes want = hex(c.okm);
    // The requested length is taken from the decoded okm, so A.1 and A.3 ask for 42 bytes and A.2
    // for 82; each row thus also checks a length that is not a multiple of 32.
    EXPECT_EQ(hkdf(c.ikm, c.salt, c.info, want.size()), want);
  }
}

TEST(Hkdf, SaltDefaultAndLengths) {
  Bytes ikm = bytesOf("input key material");
  Bytes info = bytesOf("info");
  // An empty salt must behave like 32 zero bytes, the SHA-256 output length, as HKDF's extract
  // step specifies.
  EXPECT_EQ(hkdf(ikm, {}, info, 32), hkdf(ikm, Bytes(32, 0), info, 32));
  // A requested length of zero gives an empty result rather than a failure.
  EXPECT_TRUE(hkdf(ikm, {}, info, 0).empty());
  Bytes two = hkdf(ikm, {}, info, 64);
  // Output is a prefix stream: the first 32 bytes of a 64-byte request equal a 32-byte request
  // with the same inputs.
  EXPECT_EQ(Bytes(two.begin(), two.begin() + 32), hkdf(ikm, {}, info, 32));
  // 255 * 32 = 8160 bytes is the largest HKDF-SHA-256 output, 255 blocks of 32. One byte more must
  // throw Failure instead of returning short output.
  EXPECT_EQ(hkdf(ikm, {}, info, 255 * 32).size(), 255u * 32);
  EXPECT_THROW(hkdf(ikm, {}, info, 255 * 32 + 1), Failure);
}

// ---- PBKDF2-HMAC-SHA-256 -------------------------------------------------------

TEST(Pbkdf2, KnownVectors) {
  // One iteration and 64 bytes of output, so the result spans two 32-byte PBKDF2 blocks.
  EXPECT_EQ(pbkdf2SHA256("passwd", bytesOf("salt"), 1, 64),
            hex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  EXPECT_EQ(pbkdf2SHA256("password", bytesOf("salt"), 4096, 32),
            hex("c5e478d59288c841aa530db6845c4c8d962893a001ce4e11a4963873aa98134a"));
  // An iteration count of zero is refused with a thrown Failure.
  EXPECT_THROW(pbkdf2SHA256("password", bytesOf("salt"), 0, 32), Failure);
}

// No published vectors cover empty inputs; the library's own one-shot form is
// the reference, and neither input may be refused.
// No published vector has an empty password or salt; these are OpenSSL's
// PBKDF2 answers (3 iterations, 32 bytes), which both forms must give.
TEST(Pbkdf2, EmptyPasswordOrSaltMatchesOpenSSL) {
  struct Case {
    const char* password;
    const char* salt;
    const char* want;
  };
  for (const Case& c : {
           Case{"", "", "b372796454d37ac042a195b62eeb7cfed38ddd92f757e2fee04210df03ac1d2e"},
           Case{"password", "", "020e60055ef56c045086240ba208268a2218a4b0e4148e036b251355611454f2"},
           Case{"", "salt", "5ddf839afa2d5fb4be56e1a0f48917617559bef61ec122bfca1c7f75ac8f401d"},
       }) {
    // The trace label is password/salt, so the row with an empty password shows as "/salt" and the
    // row with both empty shows as "/".
    SCOPED_TRACE(std::string(c.password) + "/" + c.salt);
    EXPECT_EQ(pbkdf2SHA256(c.password, bytesOf(c.salt), 3, 32), hex(c.want));
  }
}

// ---- AES-256-GCM -------------------------------------------------------------

// The GCM reference cases with a 60-byte plaintext and 20 bytes of associated
// data, for AES-128 and AES-256, as nonce || ciphertext || tag.
struct GcmCase {
  // The key length picks the cipher: 16 bytes in gcm128, 32 in gcm256.
  Bytes key;
  // The whole value in the layout aesOpen reads: a 12-byte nonce, 60 bytes of ciphertext matching
  // kGcmPlain, then a 16-byte tag, 88 bytes in all.
  Bytes sealed;
};

// Both cases share this plaintext and the associated data below; only the key and the resulting
// sealed bytes differ.
const Bytes kGcmPlain = hex(
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
const Bytes kGcmAD = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");

// Returned by value, so each call gives a fresh copy that a test may change without touching other
// tests.
GcmCase gcm128() {
  return {hex("feffe9928665731c6d6a8f9467308308"),
          hex("cafebabefacedbaddecaf888"
              "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e"
              "21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091"
              "5bc94fbc3221a5db94fae95ae7121a47")};
}

GcmCase gcm256() {
  return {hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"),
          hex("cafebabefacedbaddecaf888"
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
              "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
              "76fc6ece0f4e1768cddf8853bb2d551b")};
}

TEST(Aes, OpensTheGcmReferenceVectorWithAssociatedData) {
  EXPECT_EQ(aesOpen(gcm256().key, gcm256().sealed, kGcmAD).value(), kGcmPlain);
}

// Each thread reuses its contexts from call to call: nothing of one call may
// reach the next, whether a key, a cipher of another size or a failed open.
TEST(Aes, NothingCarriesOverFromTheCallBefore) {
  // Two rounds over alternating 16- and 32-byte keys. Every call then follows one with a different
  // key size, and each good open follows a refused one.
  for (int round = 0; round < 2; ++round) {
    for (const GcmCase& c : {gcm128(), gcm256()}) {
      SCOPED_TRACE(c.key.size());
      Bytes forged = c.sealed;
      // Flipping the low bit of the last byte changes the tag, so this open must be refused.
      forged.back() ^= 0x01;
      EXPECT_FALSE(aesOpen(c.key, forged, kGcmAD).has_value());
      EXPECT_EQ(aesOpen(c.key, c.sealed, kGcmAD).value(), kGcmPlain);
      // Seals with a fresh nonce and opens the result, checking that sealing also leaves nothing
      // behind for the next call.
      EXPECT_EQ(aesOpen(c.key, aesSeal(c.key, kGcmPlain, kGcmAD).value(), kGcmAD).value(), kGcmPlain);
    }
  }
}

TEST(Aes, SealLayoutAndRoundTrip) {
  Bytes key = random(32);
  // Runs once with empty associated data and once with six bytes; both must round-trip under the
  // same key.
  for (const Bytes& ad : {Bytes{}, bytesOf("header")}) {
    Bytes plain = bytesOf("hello");
    Bytes sealed = aesSeal(key, plain, ad).value();
    // 28 bytes of overhead come from the 12-byte nonce in front and the 16-byte tag behind, so the
    // 5-byte "hello" seals to 33 bytes.
    EXPECT_EQ(sealed.size(), plain.size() + 28);
    EXPECT_EQ(aesOpen(key, sealed, ad).value(), plain);
  }
  // Fresh nonce per seal: the same plaintext never seals the same way twice.
  EXPECT_NE(aesSeal(key, bytesOf("x"), {}).value(), aesSeal(key, bytesOf("x"), {}).value());
}

TEST(Aes, ShortestSealedValues) {
  Bytes key = random(32);
  Bytes empty = aesSeal(key, {}, {}).value();
  ASSERT_EQ(empty.size(), 28u);
  // aesOpen needs at least one ciphertext byte past the nonce and tag. Even the 28-byte value
  // sealed from an empty plaintext is therefore refused as too short, not opened.
  ASSERT_FALSE(aesOpen(key, empty, {}).has_value());
  EXPECT_EQ(aesOpen(key, empty, {}).error().text, "ciphertext too short");
  // An empty input gets the same length text as the 28-byte value.
  EXPECT_EQ(aesOpen(key, {}, {}).error().text, "ciphertext too short");
  Bytes one = aesSeal(key, {0x42}, {}).value();
  // 29 bytes is the shortest sealed value that opens.
  ASSERT_EQ(one.size(), 29u);
  EXPECT_EQ(aesOpen(key, one, {}).value(), Bytes{0x42});
}

TEST(Aes, AnyChangeFailsAuthentication) {
  Bytes key = random(32);
  Bytes ad = bytesOf("ad");
  Bytes sealed = aesSeal(key, bytesOf("attack at dawn"), ad).value();
  const std::string authError = "cipher: message authentication failed";
  // Flips one bit at every position in turn, covering nonce, ciphertext and tag. The length never
  // changes, so each change must give the authentication text, never the length text.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes changed = sealed;
    changed[i] ^= 0x01;
    Result<Bytes> r = aesOpen(key, changed, ad);
    ASSERT_FALSE(r.has_value()) << "byte " << i;
    EXPECT_EQ(r.error().text, authError) << "byte " << i;
  }
  // Associated data of the same length but one byte different, then empty associated data, then a
  // different random key: each must fail with the same authentication text.
  EXPECT_EQ(aesOpen(key, sealed, bytesOf("ae")).error().text, authError);
  EXPECT_EQ(aesOpen(key, sealed, {}).error().text, authError);
  EXPECT_EQ(aesOpen(random(32), sealed, ad).error().text, authError);
}

TEST(Aes, KeyLengths) {
  // The 16-, 24- and 32-byte key sizes must all round-trip.
  for (std::size_t n : {16u, 24u, 32u}) {
    Bytes key = random(n);
    EXPECT_EQ(aesOpen(key, aesSeal(key, bytesOf("p"), {}).value(), {}).value(), bytesOf("p")) << n;
  }
  // 0, 31 and 33 bytes are refused inside the Result, with the size in the text, rather than by a
  // throw.
  for (std::size_t n : {0u, 31u, 33u}) {
    SCOPED_TRACE(n);
    Result<Bytes> sealed = aesSeal(Bytes(n, 1), bytesOf("p"), {});
    ASSERT_FALSE(sealed.has_value());
    EXPECT_EQ(sealed.error().text, "aes: invalid key size " + std::to_string(n));
    // The key is checked before the length of the sealed value.
    EXPECT_EQ(aesOpen(Bytes(n, 1), Bytes(10, 0), {}).error().text, sealed.error().text);
  }
}

// ---- X25519 (RFC 7748) ---------------------------------------------------------

TEST(X25519, Rfc7748FunctionVectors) {
  // Scalar, u and expected output, each 32 bytes as hex.
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  // The second u has its top bit set, which the function must ignore.
  for (const Case& c : std::vector<Case>{
           {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
            "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
            "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
           {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
            "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
            "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"}}) {
    SCOPED_TRACE(c.scalar);
    // dh takes the private scalar first and the peer's u-coordinate second.
    EXPECT_EQ(dh(hex(c.scalar), hex(c.u)), hex(c.out));
  }
}

TEST(X25519, Rfc7748Iterated) {
  // k and u both start as 9 in the first byte with the rest zero, the little-endian 32-byte form
  // X25519 uses.
  Bytes k(32, 0);
  k[0] = 9;
  Bytes u = k;
  for (int i = 1; i <= 1000; ++i) {
    // Order matters: the new k comes from the old k and u, then u takes the old k before k is
    // replaced, as in the RFC 7748 iteration.
    Bytes next = dh(k, u);
    u = k;
    k = next;
    // Checking after one round as well separates a basic error from one that only builds up over
    // the 1000 rounds.
    if (i == 1) {
      EXPECT_EQ(k, hex("422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"));
    }
  }
  EXPECT_EQ(k, hex("684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51"));
}

TEST(X25519, Rfc7748AliceAndBob) {
  Bytes alicePriv = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bobPriv = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  // Each side's public key is derived and then compared with the published one.
  Bytes alicePub = publicFromPrivate(alicePriv);
  Bytes bobPub = publicFromPrivate(bobPriv);
  EXPECT_EQ(alicePub, hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
  EXPECT_EQ(bobPub, hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
  Bytes shared = hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Both directions must reach the same shared secret.
  EXPECT_EQ(dh(alicePriv, bobPub), shared);
  EXPECT_EQ(dh(bobPriv, alicePub), shared);
  // A prepared key gives the same answers, again on every use.
  X25519Private alice(alicePriv);
  EXPECT_EQ(alice.publicKey(), alicePub);
  EXPECT_EQ(alice.dh(bobPub), shared);
  // A second dh with the same key must give the same answer, so use neither consumes nor changes
  // the prepared key.
  EXPECT_EQ(alice.dh(bobPub), shared);
}

TEST(X25519, GeneratedKeysAgree) {
  Bytes a = genPrivate();
  Bytes b = genPrivate();
  ASSERT_EQ(a.size(), 32u);
  // Deriving twice from one private key gives the same public key.
  EXPECT_EQ(publicFromPrivate(a), publicFromPrivate(a));
  // Agreement is checked with freshly generated keys too, not only with the fixed vectors.
  EXPECT_EQ(dh(a, publicFromPrivate(b)), dh(b, publicFromPrivate(a)));
}

TEST(X25519, Failures) {
  Bytes priv = genPrivate();
  Bytes pub = publicFromPrivate(genPrivate());
  // Wrong public key lengths are thrown as Failure, and only the start of the text is checked.
  EXPECT_THAT(failureText([&] { dh(priv, Bytes(31, 1)); }), ::testing::StartsWith("bad public key: "));
  EXPECT_THAT(failureText([&] { dh(priv, Bytes(33, 1)); }), ::testing::StartsWith("bad public key: "));
  // The private key length is checked as well, with its own prefix; an empty key is refused the
  // same way.
  EXPECT_THAT(failureText([&] { dh(Bytes(31, 1), pub); }), ::testing::StartsWith("bad private key: "));
  EXPECT_THAT(failureText([&] { dh({}, pub); }), ::testing::StartsWith("bad private key: "));
  // The text from publicFromPrivate names the required 32 bytes.
  EXPECT_THAT(failureText([&] { publicFromPrivate(Bytes(31, 1)); }), ::testing::HasSubstr("32 bytes"));
  // Low-order points: zero, one, and zero written non-canonically as p.
  Bytes one(32, 0);
  one[0] = 1;
  Bytes p = hex("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  // Built once from priv and reused for every low-order and bad-length check below.
  const X25519Private prepared(priv);
  for (const Bytes& low : {Bytes(32, 0), one, p}) {
    // Both the one-shot dh and the prepared key must refuse each low-order point with exactly this
    // text.
    EXPECT_EQ(failureText([&] { dh(priv, low); }), "bad input point: low order point");
    EXPECT_EQ(failureText([&] { prepared.dh(low); }), "bad input point: low order point");
  }
  // A prepared key fails with the texts of dh, and agree reports a bad
  // public key as an error with the same text.
  for (const Bytes& bad : {Bytes{}, Bytes(31, 1)}) {
    // Building X25519Private from a bad private key must throw the text dh gives for the same key,
    // so callers see one wording.
    EXPECT_EQ(failureText([&] { X25519Private{bad}; }), failureText([&] { dh(bad, pub); }));
    // A bad public key passed to the prepared key must fail with the text of the one-shot dh.
    EXPECT_EQ(failureText([&] { prepared.dh(bad); }), failureText([&] { dh(priv, bad); }));
  }
  for (const Bytes& bad : {Bytes{}, Bytes(31, 1), Bytes(32, 0), p}) {
    // agree reports through a Result instead of throwing. The list mixes bad lengths with the
    // low-order points zero and p.
    auto agreed = prepared.agree(bad);
    ASSERT_FALSE(agreed);
    EXPECT_EQ(agreed.error().text, failureText([&] { prepared.dh(bad); }));
    // Each such error is of kind Damaged.
    EXPECT_EQ(agreed.error().kind, ErrorKind::Damaged);
  }
  // With a good public key, agree returns the same secret as dh.
  EXPECT_EQ(prepared.agree(pub).value(), dh(priv, pub));
}

// ---- Ed25519 (RFC 8032) --------------------------------------------------------

TEST(Ed25519, Rfc8032Vectors) {
  struct Case {
    const char* name;
    const char* seed;
    const char* pub;
    const char* message;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25b"
       "f5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b"
       "2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c"
       "15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The 64-byte private key is the 32-byte seed followed by the public key.
    Bytes priv = concat(hex(c.seed), hex(c.pub));
    // Test 1 has an empty message, so signing and verifying an empty message is covered.
    Bytes message = hex(c.message);
    EXPECT_EQ(signingPublic(priv), hex(c.pub));
    // Ed25519 signing is deterministic, so the exact signature bytes can be compared.
    EXPECT_EQ(sign(priv, message), hex(c.signature));
    EXPECT_TRUE(verify(hex(c.pub), message, hex(c.signature)));
  }
}

TEST(Ed25519, GeneratedKeySignsAndVerifies) {
  Bytes priv = genSigningKey();
  // Generated signing keys use the same 64-byte layout as the vectors above.
  ASSERT_EQ(priv.size(), 64u);
  Bytes pub = signingPublic(priv);
  Bytes message = bytesOf("bundle");
  Bytes sig = sign(priv, message);
  EXPECT_TRUE(verify(pub, message, sig));
  // Changing the last letter of the message must fail verification.
  EXPECT_FALSE(verify(pub, bytesOf("bundlf"), sig));
  // The signature must not verify under a different public key.
  EXPECT_FALSE(verify(signingPublic(genSigningKey()), message, sig));
}

TEST(Ed25519, VerifyRefusesMalformedInputWithoutThrowing) {
  Bytes priv = genSigningKey();
  Bytes pub = signingPublic(priv);
  Bytes message = bytesOf("m");
  Bytes sig = sign(priv, message);
  Bytes changedSig = sig;
  // Flips one bit in byte 10 of an otherwise valid signature.
  changedSig[10] ^= 0x04;
  struct Case {
    const char* name;
    Bytes pub, sig;
  };
  for (const Case& c : std::vector<Case>{{"31-byte key", Bytes(pub.begin(), pub.end() - 1), sig},
                                         {"33-byte key", concat(pub, Bytes{0}), sig},
                                         {"empty key", {}, sig},
                                         {"63-byte signature", pub, Bytes(sig.begin(), sig.end() - 1)},
                                         {"65-byte signature", pub, concat(sig, Bytes{0})},
                                         {"changed signature", pub, changedSig},
                                         {"all-ones key", Bytes(32, 0xff), sig}}) {
    SCOPED_TRACE(c.name);
    // Starts true so that if verify throws, the value stays unchanged and EXPECT_FALSE fails along
    // with EXPECT_NO_THROW.
    bool result = true;
    // verify must answer false for bad lengths or values, never throw.
    EXPECT_NO_THROW(result = verify(c.pub, message, c.sig));
    EXPECT_FALSE(result);
  }
}

TEST(Ed25519, WrongPrivateKeyLengthIsAFailure) {
  // Worded alike by every form of the primitives, with the length found.
  const auto failureOf = [](auto call) -> std::string {
    try {
      call();
    } catch (const Failure& f) {
      return f.what();
    }
    return "no failure";
  };
  // A 32-byte key, the seed alone, is refused, and the text ends with the length found.
  EXPECT_EQ(failureOf([] { sign(Bytes(32, 1), bytesOf("m")); }), "ed25519: bad private key length: 32");
  // signingPublic gives the same wording, with 63 as the length, so the text is built from the
  // length.
  EXPECT_EQ(failureOf([] { signingPublic(Bytes(63, 1)); }), "ed25519: bad private key length: 63");
}

// ---- threads -------------------------------------------------------------------

TEST(CryptoConcurrent, PrimitivesShareNoState) {
  std::vector<std::thread> threads;
  // One slot per thread. Each thread writes only its own slot, and only after all 50 rounds pass.
  std::vector<int> ok(8, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // t is captured by value so each thread keeps its own index, while ok is shared by reference.
    threads.emplace_back([&ok, t] {
      for (int i = 0; i < 50; ++i) {
        // A new key each round, derived from 32 random bytes with an empty salt.
        Bytes key = hkdf(random(32), {}, bytesOf("t"), 32);
        Bytes a = genPrivate(), b = genPrivate();
        Bytes signer = genSigningKey();
        Bytes sealed = aesSeal(key, bytesOf("m"), {}).value();
        // Any mismatch returns early and leaves the slot at 0, which the final check then reports.
        if (aesOpen(key, sealed, {}).value() != bytesOf("m")) return;
        if (dh(a, publicFromPrivate(b)) != dh(b, publicFromPrivate(a))) return;
        // The derived key itself serves as the message to sign and verify.
        if (!verify(signingPublic(signer), key, sign(signer, key))) return;
        // The Base64 round trip runs under the same concurrent load.
        if (fromB64(toB64(key)).value() != key) return;
      }
      ok[t] = 1;
    });
  }
  // All threads are joined before ok is read, so every write to it has finished.
  for (std::thread& th : threads) th.join();
  // Every thread must have completed all of its rounds.
  EXPECT_THAT(ok, ::testing::Each(1));
}

}  // namespace
}  // namespace zivra
