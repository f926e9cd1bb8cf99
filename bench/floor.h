// The pieces every benchmark floor is built from: the work a client cannot
// avoid, done as cheaply as the libraries allow, so that a figure's distance
// from its floor is the program's own overhead.
//
// RawPrims calls OpenSSL directly, with algorithms fetched once, contexts
// made once and outputs in caller-owned buffers. FlatReader reads a JSON text
// of known shape without building a tree: one pass of the parser's event
// interface, scalar members kept in reused slots; plainMember is the single
// scan a record without escapes needs. appendDurably writes bytes
// at the end of a file and flushes them to the disk.
//
// None of it is thread-safe: each benchmark keeps its own instances. Failures
// throw Failure, as the floor has no way to go on without its result.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/bytes.h"
#include "core/result.h"

namespace zivra::bench {

template <auto Free>
struct FreeWith {
  template <class T>
  void operator()(T* p) const { Free(p); }
};

inline void must(bool ok, const char* what) {
  if (!ok) throw Failure(std::string(what) + " failed in the floor");
}

using Key32 = std::array<std::uint8_t, 32>;

class RawPrims {
 public:
  RawPrims() {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                           OSSL_PARAM_construct_end()};
    must(mac_ && hmac_ && EVP_MAC_CTX_set_params(hmac_.get(), params) == 1, "HMAC set-up");
    must(gcm_ && seal_ && open_, "AES-GCM set-up");
    must(EVP_CipherInit_ex2(seal_.get(), gcm_.get(), nullptr, nullptr, 1, nullptr) == 1, "seal set-up");
    must(EVP_CipherInit_ex2(open_.get(), gcm_.get(), nullptr, nullptr, 0, nullptr) == 1, "open set-up");
  }
  RawPrims(const RawPrims&) = delete;
  RawPrims& operator=(const RawPrims&) = delete;

  // The two HMACs of one chain step: message key and next chain key.
  void chainStep(const std::uint8_t* chain, Key32& messageKey, Key32& nextChain) {
    hmac(chain, 0x01, messageKey);
    hmac(chain, 0x02, nextChain);
  }
  void chainStep(const Bytes& chain, Key32& messageKey, Key32& nextChain) {
    must(chain.size() == 32, "chain key");
    chainStep(chain.data(), messageKey, nextChain);
  }

  // nonce || ciphertext || tag into out, as a sealed value is laid out; key
  // is 32 bytes.
  void seal(const std::uint8_t* key, const std::uint8_t* plain, std::size_t size, const Bytes& ad, Bytes& out) {
    out.resize(12 + size + 16);
    int len = 0, tail = 0;
    must(RAND_bytes(out.data(), 12) == 1 &&
             EVP_CipherInit_ex2(seal_.get(), nullptr, key, out.data(), 1, nullptr) == 1 &&
             EVP_CipherUpdate(seal_.get(), nullptr, &len, ad.data(), int(ad.size())) == 1 &&
             EVP_CipherUpdate(seal_.get(), out.data() + 12, &len, plain, int(size)) == 1 &&
             EVP_CipherFinal_ex(seal_.get(), out.data() + 12 + len, &tail) == 1 &&
             EVP_CIPHER_CTX_ctrl(seal_.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + size) == 1,
         "seal");
  }
  void seal(const Key32& key, const Bytes& plain, const Bytes& ad, Bytes& out) {
    seal(key.data(), plain.data(), plain.size(), ad, out);
  }

  // Opens nonce || ciphertext || tag; a wrong key or a changed byte is a
  // Failure, so a floor that opens the wrong thing cannot pass for fast.
  void open(const std::uint8_t* key, const std::uint8_t* sealed, std::size_t size, const Bytes& ad, Bytes& plain) {
    must(size >= 28, "sealed length");
    const std::size_t n = size - 28;
    std::array<std::uint8_t, 16> tag;
    std::copy(sealed + size - 16, sealed + size, tag.begin());
    plain.resize(n);
    int len = 0, tail = 0;
    must(EVP_CipherInit_ex2(open_.get(), nullptr, key, sealed, 0, nullptr) == 1 &&
             EVP_CipherUpdate(open_.get(), nullptr, &len, ad.data(), int(ad.size())) == 1 &&
             EVP_CipherUpdate(open_.get(), plain.data(), &len, sealed + 12, int(n)) == 1 &&
             EVP_CIPHER_CTX_ctrl(open_.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
             EVP_CipherFinal_ex(open_.get(), plain.data() + len, &tail) == 1,
         "open");
  }
  void open(const Key32& key, const Bytes& sealed, const Bytes& ad, Bytes& plain) {
    open(key.data(), sealed.data(), sealed.size(), ad, plain);
  }

 private:
  void hmac(const std::uint8_t* key, std::uint8_t label, Key32& out) {
    std::size_t len = 0;
    must(EVP_MAC_init(hmac_.get(), key, 32, nullptr) == 1 && EVP_MAC_update(hmac_.get(), &label, 1) == 1 &&
             EVP_MAC_final(hmac_.get(), out.data(), &len, out.size()) == 1,
         "HMAC");
  }

  std::unique_ptr<EVP_MAC, FreeWith<EVP_MAC_free>> mac_{EVP_MAC_fetch(nullptr, "HMAC", nullptr)};
  std::unique_ptr<EVP_MAC_CTX, FreeWith<EVP_MAC_CTX_free>> hmac_{mac_ ? EVP_MAC_CTX_new(mac_.get()) : nullptr};
  std::unique_ptr<EVP_CIPHER, FreeWith<EVP_CIPHER_free>> gcm_{EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr)};
  std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>> seal_{EVP_CIPHER_CTX_new()};
  std::unique_ptr<EVP_CIPHER_CTX, FreeWith<EVP_CIPHER_CTX_free>> open_{EVP_CIPHER_CTX_new()};
};

// Scalar members of an object and of the objects inside it, by path ("c",
// "h.k"); arrays are passed over. Slots and their strings are reused from
// one read to the next, so a steady stream of records allocates nothing.
class FlatReader {
 public:
  // False when the text is not JSON.
  bool read(std::string_view text) {
    used_ = 0;
    depth_ = 0;
    arrays_ = 0;
    return nlohmann::json::sax_parse(text, this);
  }

  // The member's text (a string's value, a number's digits); empty when missing.
  std::string_view text(std::string_view path) const {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i].path == path) return slots_[i].text;
    }
    return {};
  }
  std::int64_t number(std::string_view path) const {
    for (std::size_t i = 0; i < used_; ++i) {
      if (slots_[i].path == path) return slots_[i].number;
    }
    return 0;
  }

  // The parser's event interface.
  bool null() { return keep({}, 0); }
  bool boolean(bool b) { return keep({}, b ? 1 : 0); }
  bool number_integer(std::int64_t n) { return keep({}, n); }
  bool number_unsigned(std::uint64_t n) { return keep({}, std::int64_t(n)); }
  bool number_float(double d, const std::string& digits) { return keep(digits, std::int64_t(d)); }
  bool string(std::string& s) { return keep(s, 0); }
  bool binary(nlohmann::json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (depth_ == 1 && arrays_ == 0) parent_.assign(key_).push_back('.');
    ++depth_;
    return true;
  }
  bool end_object() {
    if (--depth_ == 1) parent_.clear();
    return true;
  }
  bool start_array(std::size_t) { return ++arrays_, true; }
  bool end_array() { return --arrays_, true; }
  bool key(std::string& k) { return key_.assign(k), true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  struct Slot {
    std::string path;
    std::string text;
    std::int64_t number = 0;
  };

  bool keep(std::string_view text, std::int64_t number) {
    if (arrays_ > 0 || depth_ > 2) return true;
    if (used_ == slots_.size()) slots_.emplace_back();
    Slot& slot = slots_[used_++];
    slot.path.assign(parent_).append(key_);
    slot.text.assign(text);
    slot.number = number;
    return true;
  }

  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  int depth_ = 0;
  int arrays_ = 0;
  std::string parent_;  // "h." inside member h, empty at the top
  std::string key_;
};

// The value of a top-level member of a record whose strings hold no escapes
// and no quotes (base64, decimal numbers): the text between the quotes, or
// the bare number. Empty when missing. A reader of our own fixed records
// needs no more than this one scan.
inline std::string_view plainMember(std::string_view record, std::string_view name) {
  std::string key;
  key.append("\"").append(name).append("\":");
  const std::size_t at = record.find(key);
  if (at == std::string_view::npos) return {};
  std::size_t from = at + key.size();
  if (from < record.size() && record[from] == '"') {
    const std::size_t end = record.find('"', ++from);
    return end == std::string_view::npos ? std::string_view{} : record.substr(from, end - from);
  }
  const std::size_t end = record.find_first_of(",}", from);
  return end == std::string_view::npos ? std::string_view{} : record.substr(from, end - from);
}

// The bare number plainMember finds; 0 when missing or not a number.
inline std::int64_t plainNumber(std::string_view record, std::string_view name) {
  const std::string_view digits = plainMember(record, name);
  std::int64_t n = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), n);
  return n;
}

// Writes bytes at the end of the file and flushes them to the disk: what
// keeping any change durably costs at the least.
inline bool appendDurably(const std::string& file, const std::uint8_t* bytes, std::size_t size) {
  const int fd = ::open(file.c_str(), O_CREAT | O_APPEND | O_WRONLY | O_CLOEXEC, 0600);
  const bool ok = fd >= 0 && ::write(fd, bytes, size) == ssize_t(size) && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace zivra::bench
