// The vault's readers: the inner JSON text (vaultFromJSON) and the file
// (OpenVault), each followed by a write-read-write round trip that must give
// the same text twice; a vault the program reads but cannot write back the
// same way would lose data at the next save.
//
// Input: the first byte picks the road, the rest is the text.
//   0: inner JSON text, read and round-tripped in memory.
//   1: inner JSON text sealed into a well-formed file under a fixed salt and
//      the lowest iteration count, then opened, saved and opened again.
//   2: the whole file text, opened, saved and opened again. A count above the
//      lowest is lowered first, or key derivation would take all the time.
#include <fstream>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "fuzz_target.h"
#include "input_reader.h"
#include "scratch_dir.h"
#include "vault/store.h"

namespace zivra::fuzz {
namespace {

constexpr int kLowestIterations = 1000;
constexpr std::string_view kPassword = "pw";

void sameTextTwice(const Vault& v) {
  const std::string first = vaultToJSON(v);
  auto again = vaultFromJSON(first);
  if (!again || vaultToJSON(*again) != first) __builtin_trap();
}

std::string sealedFile(const std::string& inner) {
  static const Bytes salt(kVaultSaltSize, 0x5a);
  static const Bytes key = deriveVaultKey(kPassword, salt, kLowestIterations);
  auto sealed = aesSeal(key, Bytes(inner.begin(), inner.end()), {});
  if (!sealed) return {};
  Bytes file;
  const std::string head = R"({"v":1,"salt":)";
  file.insert(file.end(), head.begin(), head.end());
  appendStdB64(file, salt);
  const std::string mid = R"(,"iter":1000,"nonce":null,"data":)";
  file.insert(file.end(), mid.begin(), mid.end());
  appendStdB64(file, *sealed);
  file.push_back('}');
  return std::string(file.begin(), file.end());
}

std::string withLowestCount(std::string text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return text;
  auto it = j.find("iter");
  if (it == j.end() || !it->is_number() || it->get<double>() <= kLowestIterations) return text;
  *it = kLowestIterations;
  return j.dump();
}

// Opens the file, saves it and opens it again: what the file writer wrote
// must read back as the same vault.
void openSaveOpen(const std::string& fileText) {
  const std::string path = scratchDir() + "/input.vault";
  std::ofstream(path, std::ios::binary | std::ios::trunc) << fileText;
  auto store = OpenVault(path, kPassword);
  if (!store) return;
  std::string first;
  (*store)->View([&](const Vault& v) { first = vaultToJSON(v); });
  if (!(*store)->Save()) return;
  auto reopened = OpenVault(path, kPassword);
  if (!reopened) __builtin_trap();
  (*reopened)->View([&](const Vault& v) {
    if (vaultToJSON(v) != first) __builtin_trap();
    sameTextTwice(v);
  });
}

}  // namespace
}  // namespace zivra::fuzz

ZIVRA_FUZZ_TARGET(vault) {
  using namespace zivra::fuzz;
  InputReader in(data, size);
  const std::uint8_t road = in.byte() % 3;
  const std::string text = in.restText();
  if (road == 0) {
    if (auto v = zivra::vaultFromJSON(text)) sameTextTwice(*v);
  } else if (road == 1) {
    openSaveOpen(sealedFile(text));
  } else {
    openSaveOpen(withLowestCount(text));
  }
  return 0;
}
