// The libgcrypt form of crypto_prims.h, for the Windows program, where there is
// no OpenSSL. Same bytes, same errors, same texts as the OpenSSL form.
#include "crypto/crypto_prims.h"
#include "crypto/ed25519_keys.h"

#include <gcrypt.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace zivra {
namespace {

// ---- libgcrypt ownership and errors --------------------------------------------

// Frees a libgcrypt object with its own release function.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* p) const { Release(p); }
};

template <class Handle, auto Release>
using Owned = std::unique_ptr<std::remove_pointer_t<Handle>, ReleaseWith<Release>>;

using Sexp = Owned<gcry_sexp_t, gcry_sexp_release>;
using EcContext = Owned<gcry_ctx_t, gcry_ctx_release>;
using Mpi = Owned<gcry_mpi_t, gcry_mpi_release>;

// A call that cannot fail with sound inputs failed: the library or the process
// is broken, so the operation is abandoned.
[[noreturn]] void broken(const char* what, gcry_error_t err) {
  throw Failure(std::string(what) + " failed: " + gcry_strsource(err) + ": " + gcry_strerror(err));
}

void check(gcry_error_t err, const char* what) {
  if (err != 0) broken(what, err);
}

// Clears secrets in a way the compiler cannot drop as a dead store.
void wipe(std::uint8_t* p, std::size_t n) {
  volatile std::uint8_t* v = p;
  while (n-- > 0) *v++ = 0;
}

int intSize(std::size_t n, const char* what) {
  if (n > static_cast<std::size_t>(INT_MAX)) throw Failure(std::string(what) + ": input too large");
  return static_cast<int>(n);
}

// libgcrypt reads nothing from an empty buffer but some calls refuse a null one.
const std::uint8_t* dataOf(const std::uint8_t* data, std::size_t n) {
  static const std::uint8_t kNothing = 0;
  return n == 0 ? &kNothing : data;
}

const std::uint8_t* dataOf(const Bytes& b) { return dataOf(b.data(), b.size()); }

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t v) { return v == 0; });
}

// ---- One-time set-up -----------------------------------------------------------
// libgcrypt must be told it is set up before its first real use, and only once
// per process. Other libraries in the process (libsecret on Linux) use it too
// and do the same dance, so whoever comes second only checks the version.
// Secure memory stays off: it is a small locked pool that would make large
// keyed operations fail, and our secrets live in ordinary buffers anyway.

bool startLibrary() {
  if (gcry_check_version(GCRYPT_VERSION) == nullptr) {
    throw Failure(std::string("libgcrypt ") + gcry_check_version(nullptr) + " is older than " + GCRYPT_VERSION);
  }
  if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
    check(gcry_control(GCRYCTL_DISABLE_SECMEM, 0), "GCRYCTL_DISABLE_SECMEM");
    check(gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0), "GCRYCTL_INITIALIZATION_FINISHED");
  }
  return true;
}

// Every public routine starts here; the language's static-initialisation guard
// makes the first call do the set-up and every other thread wait for it.
void ready() {
  static const bool started = startLibrary();
  (void)started;
}

// ---- HMAC-SHA-256 --------------------------------------------------------------

constexpr std::size_t kHashSize = 32;

// Handles of one kind, kept for reuse by any thread: opening a MAC or cipher
// handle costs several times the work of a short message. Pools are made once
// and never destroyed, and the handles in them are never closed: per-thread
// handles would be closed by exit-time destructors, which on Windows may run
// after libgcrypt's own library has been torn down, and the library then
// aborts the process. The system takes them back with the process.
template <class Handle, auto Close>
class Pool {
 public:
  static Pool& make() { return *new Pool; }

  Handle take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    Handle h = free_.back();
    free_.pop_back();
    return h;
  }

  void give(Handle h) noexcept {
    try {
      std::lock_guard<std::mutex> lock(mu_);
      free_.push_back(h);
    } catch (...) {
      Close(h);  // no room to keep it: close it while the library is surely up
    }
  }

 private:
  Pool() = default;
  std::mutex mu_;
  std::vector<Handle> free_;
};

// One handle taken from a pool, given back when the lease ends. The next user
// keys it afresh, which drops whatever a use abandoned half-way left in it.
template <class Handle, auto Close>
class Lease {
 public:
  Lease(Pool<Handle, Close>& pool, Handle h) : pool_(&pool), h_(h) {}
  Lease(Lease&& other) noexcept : pool_(other.pool_), h_(std::exchange(other.h_, nullptr)) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      release();
      pool_ = other.pool_;
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(); }

  Handle get() const { return h_; }

 private:
  void release() noexcept {
    if (h_) pool_->give(std::exchange(h_, nullptr));
  }
  Pool<Handle, Close>* pool_;
  Handle h_;
};

using MacLease = Lease<gcry_mac_hd_t, gcry_mac_close>;
using CipherLease = Lease<gcry_cipher_hd_t, gcry_cipher_close>;

// An HMAC-SHA-256 handle keyed with `key`. Keying restarts the MAC.
MacLease hmacKeyed(const Bytes& key) {
  static auto& pool = Pool<gcry_mac_hd_t, gcry_mac_close>::make();
  gcry_mac_hd_t h = pool.take();
  if (!h) check(gcry_mac_open(&h, GCRY_MAC_HMAC_SHA256, 0, nullptr), "gcry_mac_open(HMAC-SHA-256)");
  MacLease mac(pool, h);
  check(gcry_mac_setkey(mac.get(), dataOf(key), key.size()), "gcry_mac_setkey");
  return mac;
}

void update(gcry_mac_hd_t mac, const std::uint8_t* data, std::size_t n) {
  if (n > 0) check(gcry_mac_write(mac, data, n), "gcry_mac_write");
}

void finishInto(gcry_mac_hd_t mac, std::uint8_t* out) {
  std::size_t len = kHashSize;
  check(gcry_mac_read(mac, out, &len), "gcry_mac_read");
  if (len != kHashSize) throw Failure("HMAC-SHA-256 gave " + std::to_string(len) + " bytes");
}

// PBKDF2-HMAC-SHA-256 with an empty salt, which libgcrypt's own PBKDF2 refuses
// and OpenSSL's accepts: block i is U1 ^ ... ^ Uc, with U1 = HMAC(P, INT(i))
// and each later U the HMAC of the one before.
void pbkdf2Unsalted(Bytes password, int iterations, Bytes& out) {
  std::array<std::uint8_t, kHashSize> u{}, block{};
  std::uint32_t index = 1;
  for (std::size_t at = 0; at < out.size(); at += kHashSize, ++index) {
    MacLease mac = hmacKeyed(password);
    const Bytes counter = u32(index);
    update(mac.get(), counter.data(), counter.size());
    finishInto(mac.get(), u.data());
    block = u;
    for (int i = 1; i < iterations; ++i) {
      // Resetting keeps the key and restarts the MAC.
      check(gcry_mac_reset(mac.get()), "gcry_mac_reset");
      update(mac.get(), u.data(), u.size());
      finishInto(mac.get(), u.data());
      for (std::size_t k = 0; k < kHashSize; ++k) block[k] ^= u[k];
    }
    std::copy_n(block.begin(), std::min(kHashSize, out.size() - at), out.begin() + at);
  }
  wipe(u.data(), u.size());
  wipe(block.data(), block.size());
  wipe(password.data(), password.size());
}

// ---- AES-GCM -------------------------------------------------------------------

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// A key of another size is the caller's fault when sealing and a damaged
// stored key when opening; `kind` says which. The answer indexes gcmKeyed's
// handles.
Result<int> gcmSlot(const Bytes& key, ErrorKind kind) {
  switch (key.size()) {
    case 16: return 0;
    case 24: return 1;
    case 32: return 2;
    default: return fail(kind, "aes: invalid key size " + std::to_string(key.size()));
  }
}

CipherLease keyed(CipherLease cipher, const Bytes& key, const std::uint8_t* nonce) {
  check(gcry_cipher_setkey(cipher.get(), key.data(), key.size()), "gcry_cipher_setkey");
  check(gcry_cipher_setiv(cipher.get(), nonce, kNonceSize), "gcry_cipher_setiv");
  return cipher;
}

// A GCM handle for the key's size, keyed for one value. A handle seals and
// opens alike; resetting a reused one first drops the state of its last use,
// a failed open included.
CipherLease gcmKeyed(int slot, const Bytes& key, const std::uint8_t* nonce) {
  static constexpr std::array<int, 3> kAlgorithms = {GCRY_CIPHER_AES128, GCRY_CIPHER_AES192, GCRY_CIPHER_AES256};
  using CipherPool = Pool<gcry_cipher_hd_t, gcry_cipher_close>;
  static std::array<CipherPool*, 3> pools = {&CipherPool::make(), &CipherPool::make(), &CipherPool::make()};
  CipherPool& pool = *pools[slot];
  gcry_cipher_hd_t h = pool.take();
  if (h) {
    CipherLease reused(pool, h);
    check(gcry_cipher_reset(reused.get()), "gcry_cipher_reset");
    return keyed(std::move(reused), key, nonce);
  }
  check(gcry_cipher_open(&h, kAlgorithms[slot], GCRY_CIPHER_MODE_GCM, 0), "gcry_cipher_open(AES-GCM)");
  return keyed(CipherLease(pool, h), key, nonce);
}

void feedAD(gcry_cipher_hd_t cipher, const Bytes& ad) {
  if (!ad.empty()) check(gcry_cipher_authenticate(cipher, ad.data(), ad.size()), "gcry_cipher_authenticate");
}

// ---- X25519 --------------------------------------------------------------------

constexpr std::size_t kX25519Size = 32;

std::string x25519LengthReason(const char* which, std::size_t size) {
  return std::string("x25519: ") + which + " must be 32 bytes, got " + std::to_string(size);
}

// scalar · point on Curve25519, both little-endian as X25519 writes them; a
// null point means the base point. libgcrypt clamps the scalar and ignores the
// point's top bit itself.
void x25519(const std::uint8_t* scalar, const std::uint8_t* point, std::uint8_t* out) {
  check(gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out, scalar, point), "gcry_ecc_mul_point");
}

// ---- Ed25519 -------------------------------------------------------------------

using ed25519::kSeedSize;
using ed25519::kSignatureSize;

// Only the seed goes in: libgcrypt works the public key out from it, as
// OpenSSL does, so a signature never depends on the stored public half.
Sexp signingKeyFrom(const std::uint8_t* seed) {
  gcry_sexp_t key = nullptr;
  check(gcry_sexp_build(&key, nullptr, "(private-key(ecc(curve Ed25519)(flags eddsa)(d %b)))",
                        static_cast<int>(kSeedSize), seed),
        "gcry_sexp_build(ed25519 key)");
  return Sexp(key);
}

Sexp messageSexp(const Bytes& message) {
  gcry_sexp_t data = nullptr;
  check(gcry_sexp_build(&data, nullptr, "(data(flags eddsa)(hash-algo sha512)(value %b))",
                        intSize(message.size(), "ed25519"), dataOf(message)),
        "gcry_sexp_build(ed25519 message)");
  return Sexp(data);
}

// The 32 bytes of one token of a signature: R or S, both little-endian, so a
// shorter value would only lack high zero bytes at its end.
void signaturePart(gcry_sexp_t sig, const char* token, std::uint8_t* out) {
  Sexp part(gcry_sexp_find_token(sig, token, 0));
  if (!part) throw Failure(std::string("ed25519 signature without ") + token);
  std::size_t len = 0;
  const char* data = gcry_sexp_nth_data(part.get(), 1, &len);
  if (data == nullptr || len > 32) throw Failure(std::string("ed25519 signature with a bad ") + token);
  std::fill(std::copy(data, data + len, out), out + 32, 0);
}

// The public key of a seed, in the compact form verify takes.
Bytes signingPublicOf(const std::uint8_t* seed) {
  Sexp key = signingKeyFrom(seed);
  gcry_ctx_t raw = nullptr;
  check(gcry_mpi_ec_new(&raw, key.get(), nullptr), "gcry_mpi_ec_new(ed25519)");
  EcContext ctx(raw);
  Mpi q(gcry_mpi_ec_get_mpi("q@eddsa", ctx.get(), 1));
  if (!q) throw Failure("ed25519: no public key from the seed");
  unsigned int bits = 0;
  const auto* p = static_cast<const std::uint8_t*>(gcry_mpi_get_opaque(q.get(), &bits));
  if (p == nullptr || bits != 8 * 32) throw Failure("unexpected public key length " + std::to_string(bits / 8));
  return Bytes(p, p + 32);
}

}  // namespace

// ---- small helpers -------------------------------------------------------------

namespace {

// libgcrypt's generator aborts the process rather than hand out weak bytes,
// so there is no failure to report here.
void fillRandom(std::uint8_t* out, std::size_t n) {
  ready();
  if (n > 0) gcry_randomize(out, n, GCRY_STRONG_RANDOM);
}

}  // namespace

Bytes random(std::size_t n) {
  Bytes out(n);
  fillRandom(out.data(), n);
  return out;
}

// ---- SHA-512, HMAC, HKDF, PBKDF2 -----------------------------------------------

Bytes sha512(const Bytes& data) {
  ready();
  Bytes out(gcry_md_get_algo_dlen(GCRY_MD_SHA512));
  if (out.size() != 64) throw Failure("SHA-512 gives " + std::to_string(out.size()) + " bytes");
  gcry_md_hash_buffer(GCRY_MD_SHA512, out.data(), dataOf(data), data.size());
  return out;
}

Bytes hmacSHA256(const Bytes& key, const Bytes& data) {
  ready();
  MacLease mac = hmacKeyed(key);
  update(mac.get(), data.data(), data.size());
  Bytes out(kHashSize);
  finishInto(mac.get(), out.data());
  return out;
}

Bytes hkdf(const Bytes& ikm, const Bytes& salt, const Bytes& info, std::size_t length) {
  ready();
  // The counter is one byte, so 255 blocks is the most HKDF can produce.
  if (length > 255 * kHashSize) throw Failure("hkdf: length " + std::to_string(length) + " too large");
  Bytes prk(kHashSize);
  MacLease mac = hmacKeyed(salt.empty() ? Bytes(kHashSize, 0) : salt);
  update(mac.get(), ikm.data(), ikm.size());
  finishInto(mac.get(), prk.data());
  // Each block is written straight after the one it chains from, so the
  // previous block is read in place; the tail past `length` is cut at the end.
  Bytes out((length + kHashSize - 1) / kHashSize * kHashSize);
  std::uint8_t counter = 1;
  for (std::size_t at = 0; at < length; at += kHashSize, ++counter) {
    mac = hmacKeyed(prk);
    if (at > 0) update(mac.get(), out.data() + at - kHashSize, kHashSize);
    update(mac.get(), info.data(), info.size());
    update(mac.get(), &counter, 1);
    finishInto(mac.get(), out.data() + at);
  }
  wipe(prk.data(), prk.size());
  wipe(out.data() + length, out.size() - length);
  out.resize(length);
  return out;
}

Bytes pbkdf2SHA256(std::string_view password, const Bytes& salt, int iterations, std::size_t length) {
  ready();
  if (iterations < 1) throw Failure("pbkdf2: iteration count must be positive");
  Bytes out(length);
  if (length == 0) return out;
  const auto* pass = reinterpret_cast<const std::uint8_t*>(password.data());
  if (salt.empty()) {
    pbkdf2Unsalted(Bytes(pass, pass + password.size()), iterations, out);
    return out;
  }
  check(gcry_kdf_derive(dataOf(pass, password.size()), password.size(), GCRY_KDF_PBKDF2, GCRY_MD_SHA256,
                        salt.data(), salt.size(), static_cast<unsigned long>(iterations), length, out.data()),
        "gcry_kdf_derive(PBKDF2)");
  return out;
}

// ---- AES-256-GCM ---------------------------------------------------------------

Result<Bytes> aesSeal(const Bytes& key, const Bytes& plaintext, const Bytes& ad) {
  ready();
  Result<int> slot = gcmSlot(key, ErrorKind::Internal);
  if (!slot) return std::unexpected(slot.error());
  const std::size_t n = plaintext.size();
  Bytes out(kNonceSize + n + kTagSize);
  // Nonces come from libgcrypt's nonce generator: unpredictable, made for
  // exactly this, and many times cheaper than a draw from the strong pool,
  // which would dominate the cost of sealing a short message.
  gcry_create_nonce(out.data(), kNonceSize);
  CipherLease cipher = gcmKeyed(*slot, key, out.data());
  feedAD(cipher.get(), ad);
  if (n > 0) check(gcry_cipher_encrypt(cipher.get(), out.data() + kNonceSize, n, plaintext.data(), n), "gcry_cipher_encrypt");
  check(gcry_cipher_gettag(cipher.get(), out.data() + kNonceSize + n, kTagSize), "gcry_cipher_gettag");
  return out;
}

Result<Bytes> aesOpen(const Bytes& key, const Bytes& sealed, const Bytes& ad) {
  ready();
  Result<int> slot = gcmSlot(key, ErrorKind::Damaged);
  if (!slot) return std::unexpected(slot.error());
  if (sealed.size() <= kNonceSize + kTagSize) return fail(ErrorKind::Damaged, "ciphertext too short");
  const std::size_t n = sealed.size() - kNonceSize - kTagSize;
  const std::uint8_t* body = sealed.data() + kNonceSize;
  CipherLease cipher = gcmKeyed(*slot, key, sealed.data());
  feedAD(cipher.get(), ad);
  Bytes plain(n);
  check(gcry_cipher_decrypt(cipher.get(), plain.data(), n, body, n), "gcry_cipher_decrypt");
  gcry_error_t err = gcry_cipher_checktag(cipher.get(), body + n, kTagSize);
  if (gcry_err_code(err) == GPG_ERR_CHECKSUM) {
    // Unauthenticated bytes never leave this function.
    wipe(plain.data(), plain.size());
    return fail(ErrorKind::Damaged, "cipher: message authentication failed");
  }
  check(err, "gcry_cipher_checktag");
  return plain;
}

// ---- X25519 --------------------------------------------------------------------

Bytes genPrivate() { return random(kX25519Size); }

Bytes publicFromPrivate(const Bytes& priv) {
  ready();
  if (priv.size() != kX25519Size) throw Failure(x25519LengthReason("private key", priv.size()));
  Bytes pub(kX25519Size);
  x25519(priv.data(), nullptr, pub.data());
  return pub;
}

// libgcrypt has no key object for a bare X25519 scalar, so the key is the
// unclamped private bytes themselves, wiped when it goes.
struct X25519Private::Key {
  std::array<std::uint8_t, kX25519Size> scalar;
  ~Key() { wipe(scalar.data(), scalar.size()); }
};

void X25519Private::Free::operator()(Key* key) const { delete key; }

X25519Private::X25519Private(const Bytes& priv) {
  ready();
  if (priv.size() != kX25519Size) {
    throw Failure("bad private key: " + x25519LengthReason("private key", priv.size()));
  }
  key_.reset(new Key);
  std::copy(priv.begin(), priv.end(), key_->scalar.begin());
  public_ = Bytes(kX25519Size);
  x25519(key_->scalar.data(), nullptr, public_.data());
}

Result<Bytes> X25519Private::agree(const Bytes& peerPub) const {
  if (peerPub.size() != kX25519Size) {
    return fail(ErrorKind::Damaged, "bad public key: " + x25519LengthReason("public key", peerPub.size()));
  }
  Bytes shared(kX25519Size);
  x25519(key_->scalar.data(), peerPub.data(), shared.data());
  // A low-order peer key (zero, one, their non-canonical forms, the points of
  // order 2, 4 and 8) gives an all-zero secret, which must never be used.
  if (allZero(shared.data(), shared.size())) return fail(ErrorKind::Damaged, "bad input point: low order point");
  return shared;
}

Bytes dh(const Bytes& priv, const Bytes& pub) {
  // A wrong length of either key is reported before any work, the private
  // key's first.
  if (priv.size() == kX25519Size && pub.size() != kX25519Size) {
    throw Failure("bad public key: " + x25519LengthReason("public key", pub.size()));
  }
  return X25519Private(priv).dh(pub);
}

// ---- Ed25519 -------------------------------------------------------------------

Bytes genSigningKey() {
  Bytes seed = random(kSeedSize);
  Bytes out = concat(seed, signingPublicOf(seed.data()));
  wipe(seed.data(), seed.size());
  return out;
}

Bytes sign(const Bytes& signingPriv, const Bytes& message) {
  ready();
  Sexp key = signingKeyFrom(ed25519::seedOf(signingPriv));
  Sexp data = messageSexp(message);
  gcry_sexp_t raw = nullptr;
  check(gcry_pk_sign(&raw, data.get(), key.get()), "gcry_pk_sign(ed25519)");
  Sexp sig(raw);
  Bytes out(kSignatureSize);
  signaturePart(sig.get(), "r", out.data());
  signaturePart(sig.get(), "s", out.data() + 32);
  return out;
}

bool verify(const Bytes& signingPub, const Bytes& message, const Bytes& signature) {
  ready();
  if (!ed25519::checkable(signingPub, signature)) return false;
  gcry_sexp_t raw = nullptr;
  check(gcry_sexp_build(&raw, nullptr, "(public-key(ecc(curve Ed25519)(flags eddsa)(q %b)))", 32, signingPub.data()),
        "gcry_sexp_build(ed25519 public key)");
  Sexp key(raw);
  check(gcry_sexp_build(&raw, nullptr, "(sig-val(eddsa(r %b)(s %b)))", 32, signature.data(), 32,
                        signature.data() + 32),
        "gcry_sexp_build(ed25519 signature)");
  Sexp sig(raw);
  Sexp data = messageSexp(message);
  // Any refusal, a key that is no point on the curve included, is an answer.
  return gcry_pk_verify(sig.get(), data.get(), key.get()) == 0;
}

}  // namespace zivra
