// What a vault save and open cost as the history grows, each printed beside
// its floor: for a save, sealing the same number of bytes with AES-GCM and
// writing and flushing them; for an open, the one PBKDF2 derivation.
//
// The vaults are shaped like a long-used account: chats of 500 messages with
// short Russian and Latin texts, every 25th message a file with its key, and
// a few dozen sessions each holding skipped message keys.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base64.h"
#include "crypto_prims.h"
#include "store.h"

namespace zivra {
namespace {

constexpr const char* kPassword = "пароль для замера";

Vault makeVault(int messages) {
  static const char* texts[] = {"привет", "ок, созвонимся вечером", "see you at 7",
                                "Отправил документы, посмотри когда будет время 🙂", "да", "👍"};
  Vault v;
  v.Server = "https://chat.example.test/";
  v.Login = "bench_user";
  v.UID = "u_bench";
  v.Token = toB64(Bytes(32, 3));
  v.Device = 2;
  v.Keys = generateDeviceKeys(12345, 678);
  for (int i = 0; i < 50; ++i) v.OTKs[2 * i + 1] = Bytes(32, std::uint8_t(i));
  for (int s = 0; s < 40; ++s) {
    SessionState st;
    st.SessionID = "s_" + toB64(Bytes(9, std::uint8_t(s)));
    st.PeerUID = "u_peer" + itoa(s);
    st.PeerDevice = 1 + s % 3;
    st.RootKey = st.SendChain = st.RecvChain = st.DhSelfPriv = st.DhSelfPub = st.DhPeerPub = toB64(Bytes(32, 5));
    for (int k = 0; k < 50; ++k) st.Skipped.push_back({st.DhPeerPub, k, toB64(Bytes(32, std::uint8_t(k)))});
    v.putSession(st);
  }
  std::int64_t t = 1700000000000;
  for (int i = 0; i < messages; ++i) {
    Chat& chat = v.Chats["conv_" + itoa(i / 500)];
    if (chat.Conv.empty()) chat.Conv = "conv_" + itoa(i / 500), chat.PeerUID = "u_peer" + itoa(i / 500 % 40);
    Message m{.Seq = std::int64_t(chat.Messages.size() + 1), .Mine = i % 2 == 0, .Kind = "text",
              .Body = texts[i % 6], .CreatedAt = t += 1000};
    if (i % 25 == 0) {
      m.Kind = "file", m.Body.clear(), m.AttachID = "att_" + itoa(i);
      m.AttachKey = Bytes(32, 1), m.AttachIV = Bytes(12, 2);
      m.Name = "фото_" + itoa(i) + ".jpg", m.Mime = "image/jpeg", m.Size = 180000 + i;
    }
    chat.Messages.push_back(std::move(m));
    chat.UpdatedAt = t;
  }
  return v;
}

class TempFolder {
 public:
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vaultbenchXXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw Failure("cannot create a temporary folder");
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

std::shared_ptr<Store> storeWith(const TempFolder& tmp, int messages) {
  auto store = NewVault((tmp.path / "state.bin").string(), kPassword);
  if (!store) throw Failure(store.error().text);
  Vault v = makeVault(messages);
  (void)(*store)->Do([&](Vault& in) {
    in = std::move(v);
    return Status{};
  });
  return *store;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
  state.counters["json_bytes"] = double(bytes);
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(bytes));
}

void BM_VaultToJSON(benchmark::State& state) {
  Vault v = makeVault(int(state.range(0)));
  std::size_t size = 0;
  for (auto _ : state) size = vaultToJSON(v).size();
  setBytes(state, size);
}

void BM_VaultFromJSON(benchmark::State& state) {
  std::string text = vaultToJSON(makeVault(int(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(vaultFromJSON(text));
  setBytes(state, text.size());
}

void BM_Save(benchmark::State& state) {
  TempFolder tmp;
  auto store = storeWith(tmp, int(state.range(0)));
  for (auto _ : state) {
    if (!store->Save()) state.SkipWithError("save failed");
  }
  std::size_t size = 0;
  store->View([&](const Vault& v) { size = vaultToJSON(v).size(); });
  setBytes(state, size);
}

// Sealing and durably writing the same number of bytes, the least any save
// of this vault can cost.
void BM_SaveFloor(benchmark::State& state) {
  TempFolder tmp;
  Bytes plain = bytesOf(vaultToJSON(makeVault(int(state.range(0)))));
  Bytes key = random(32);
  std::string file = (tmp.path / "floor.bin").string();
  for (auto _ : state) {
    auto sealed = aesSeal(key, plain, {});
    int fd = ::open(file.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    bool ok = sealed && fd >= 0 && ::write(fd, sealed->data(), sealed->size()) == ssize_t(sealed->size()) &&
              ::fsync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) state.SkipWithError("write failed");
  }
  setBytes(state, plain.size());
}

void BM_Open(benchmark::State& state) {
  TempFolder tmp;
  auto store = storeWith(tmp, int(state.range(0)));
  for (auto _ : state) {
    if (!OpenVault(store->path(), kPassword)) state.SkipWithError("open failed");
  }
  std::size_t size = 0;
  store->View([&](const Vault& v) { size = vaultToJSON(v).size(); });
  setBytes(state, size);
}

// The one key derivation every open pays.
void BM_OpenFloor(benchmark::State& state) {
  Bytes salt = random(kVaultSaltSize);
  for (auto _ : state) benchmark::DoNotOptimize(deriveVaultKey(kPassword, salt, kVaultIterations));
}

#define VAULT_SIZES ->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)
BENCHMARK(BM_VaultToJSON) VAULT_SIZES;
BENCHMARK(BM_VaultFromJSON) VAULT_SIZES;
BENCHMARK(BM_Save) VAULT_SIZES;
BENCHMARK(BM_SaveFloor) VAULT_SIZES;
BENCHMARK(BM_Open) VAULT_SIZES;
BENCHMARK(BM_OpenFloor)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zivra

BENCHMARK_MAIN();
