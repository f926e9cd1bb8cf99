#include "vault/store.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "core/text.h"
#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "platform/log.h"
#include "platform/platform.h"
#include "vault/journal.h"
#include "vault/vault_json.h"

namespace zivra {

namespace {

constexpr const char* kWrongPassword = "неверный пароль";

std::string_view decimal(std::int64_t n, char (&buf)[24]) {
  auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  return std::string_view(buf, static_cast<std::size_t>(end - buf));
}

Result<VaultFile> readVaultFileAt(const std::string& path) {
  auto text = platform::readWholeFile(path);
  if (!text) return std::unexpected(text.error());
  return readVaultFile(std::move(*text));
}

}  // namespace

// ---------------------------------------------------------------------------

std::optional<SessionState> Vault::sessionForPeer(std::string_view uid, std::int64_t device) const {
  auto peer = ByPeer.find(peerKey(uid, device));
  if (peer == ByPeer.end() || peer->second.empty()) return std::nullopt;
  auto session = Sessions.find(peer->second);
  if (session == Sessions.end()) return std::nullopt;
  return session->second;
}

namespace {

// Older first: by creation time, then by id so the order is stable.
bool olderSession(const SessionState* a, const SessionState* b) {
  return a->CreatedAt != b->CreatedAt ? a->CreatedAt < b->CreatedAt : a->SessionID < b->SessionID;
}

// Every session but `keep`, oldest first.
std::vector<SessionState*> othersOldestFirst(Vault& v, const std::string& keep,
                                             const std::function<bool(const SessionState&)>& pick) {
  std::vector<SessionState*> out;
  for (auto& [id, s] : v.Sessions) {
    if (id != keep && pick(s)) out.push_back(&s);
  }
  std::sort(out.begin(), out.end(), olderSession);
  return out;
}

void capSessionsOfDevice(Vault& v, const SessionState& state) {
  auto same = othersOldestFirst(v, state.SessionID, [&](const SessionState& s) {
    return s.PeerUID == state.PeerUID && s.PeerDevice == state.PeerDevice;
  });
  if (same.size() < kSessionsPerPeerDevice) return;
  std::vector<std::string> doomed;
  for (std::size_t i = 0; i + kSessionsPerPeerDevice <= same.size(); ++i) {
    doomed.push_back(same[i]->SessionID);
  }
  for (const auto& id : doomed) v.dropSession(id);
}

void capSkippedKeys(Vault& v, const std::string& newest) {
  std::size_t total = 0;
  for (const auto& [id, s] : v.Sessions) total += s.Skipped.size();
  if (total <= kMaxSkippedInVault) return;
  std::size_t excess = total - kMaxSkippedInVault;
  auto order = othersOldestFirst(v, newest, [](const SessionState& s) { return !s.Skipped.empty(); });
  if (auto it = v.Sessions.find(newest); it != v.Sessions.end()) order.push_back(&it->second);
  for (SessionState* s : order) {
    // Each session's list runs oldest first.
    std::size_t n = std::min(excess, s->Skipped.size());
    s->Skipped.erase(s->Skipped.begin(), s->Skipped.begin() + static_cast<std::ptrdiff_t>(n));
    excess -= n;
    if (excess == 0) return;
  }
}

}  // namespace

void Vault::putSession(const SessionState& state) {
  bool added = !Sessions.contains(state.SessionID);
  Sessions.insert_or_assign(state.SessionID, state);
  if (!state.PeerUID.empty()) ByPeer.insert_or_assign(peerKey(state.PeerUID, state.PeerDevice), state.SessionID);
  if (added) capSessionsOfDevice(*this, state);
  capSkippedKeys(*this, state.SessionID);
}

void Vault::dropSession(const std::string& sessionID) {
  auto it = Sessions.find(sessionID);
  if (it == Sessions.end()) return;
  auto peer = ByPeer.find(peerKey(it->second.PeerUID, it->second.PeerDevice));
  if (peer != ByPeer.end() && peer->second == sessionID) ByPeer.erase(peer);
  Sessions.erase(it);
}

void Vault::noteKeyChange(std::string_view uid, std::int64_t at) {
  for (auto& [conv, chat] : Chats) {
    if (chat.PeerUID == uid) chat.KeyChangedAt = at;
  }
}

std::string keyChangeNotice(const Chat& chat) {
  const std::string& who = chat.PeerLogin.empty() ? chat.PeerUID : chat.PeerLogin;
  return "Код безопасности с " + who + " изменился";
}

ChatMessages::ChatMessages(std::shared_ptr<const MessageText> text) {
  if (text && !text->starts.empty()) text_ = std::move(text);
}

ChatMessages& ChatMessages::operator=(std::vector<Message> items) {
  text_.reset();
  items_ = std::move(items);
  return *this;
}

ChatMessages& ChatMessages::operator=(std::initializer_list<Message> items) {
  text_.reset();
  items_.assign(items);
  return *this;
}

Message ChatMessages::peek(std::size_t i) const {
  if (text_) return readMessageAt(*text_, i);
  return items_.at(i);
}

std::vector<Message>& ChatMessages::items() {
  if (text_) read();
  return items_;
}

const std::vector<Message>& ChatMessages::items() const {
  if (text_) read();
  return items_;
}

void ChatMessages::clear() {
  text_.reset();
  items_.clear();
}

bool ChatMessages::operator==(const ChatMessages& other) const {
  if (text_ && text_ == other.text_) return true;
  if (size() != other.size()) return false;
  return items() == other.items();
}

void ChatMessages::read() const {
  items_ = readMessageText(*text_);
  text_.reset();
}

bool isSecurityRow(const Message& m) { return m.Kind == kSecurityKind; }

std::string keyDigest(const std::vector<DeviceIdentity>& devices) {
  Bytes hash = sha512(keyList(devices));
  hash.resize(32);
  return hexOf(hash);
}

namespace {

// Files the notice where the history stands now (the seq of the newest
// message, so a sort by seq keeps it there). It is nobody's message: the
// chat's unread count and its time stay as they are.
void fileKeyChange(Chat& chat, std::int64_t now) {
  std::int64_t seq = 0;
  for (const Message& m : chat.Messages) seq = std::max(seq, m.Seq);
  Message notice;
  notice.Seq = seq;
  notice.Kind = std::string(kSecurityKind);
  notice.Body = keyChangeNotice(chat);
  notice.CreatedAt = now;
  chat.Messages.push_back(std::move(notice));
  chat.KeyChanged = true;
  chat.KeyChangedAt = now;
  // A mark the user gave to other keys no longer vouches for these.
  if (chat.Verified) {
    chat.Verified = false;
    chat.SendPaused = true;
  }
}

}  // namespace

std::vector<std::string> Vault::notePeerKeys(std::string_view uid, const std::string& digest,
                                             std::int64_t now) {
  std::vector<std::string> changed;
  for (auto& [conv, chat] : Chats) {
    if (chat.PeerUID != uid || chat.PeerKeys == digest) continue;
    const bool firstLook = chat.PeerKeys.empty();
    chat.PeerKeys = digest;
    if (firstLook) continue;
    fileKeyChange(chat, now);
    changed.push_back(conv);
  }
  return changed;
}

Vault::OwnDevicesNote Vault::noteOwnDevices(const std::vector<DeviceIdentity>& devices,
                                            std::int64_t now) {
  OwnDevicesNote out;
  const std::string digest = keyDigest(devices);
  const bool firstLook = OwnKeys.empty();
  if (!firstLook && OwnKeys != digest) {
    for (auto& [conv, chat] : Chats) {
      if (chat.PeerUID.empty()) continue;
      fileKeyChange(chat, now);
      out.changed.push_back(conv);
    }
  }
  OwnKeys = digest;
  for (const DeviceIdentity& d : devices) {
    auto at = std::lower_bound(OwnDevices.begin(), OwnDevices.end(), d.DeviceID);
    if (at != OwnDevices.end() && *at == d.DeviceID) continue;
    OwnDevices.insert(at, d.DeviceID);
    if (!firstLook) out.newDevice = true;
  }
  if (out.newDevice) OwnDeviceAt = now;
  return out;
}

std::optional<Bytes> Vault::takeOTK(std::int64_t id) {
  auto it = OTKs.find(id);
  if (it == OTKs.end()) return std::nullopt;
  Bytes key = std::move(it->second);
  OTKs.erase(it);
  return key;
}

std::string itoa(std::int64_t n) {
  char buf[24];
  return std::string(decimal(n, buf));
}

std::string peerKey(std::string_view uid, std::int64_t device) {
  char buf[24];
  std::string key(uid);
  key += '/';
  key += decimal(device, buf);
  return key;
}

std::string newSessionID() { return "s_" + toB64(random(9)); }

std::int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::int64_t expiryAfter(std::int64_t now, std::int64_t ttlSec) {
  if (ttlSec <= 0) return 0;
  std::int64_t ms = 0;
  std::int64_t at = 0;
  if (__builtin_mul_overflow(ttlSec, std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(now, ms, &at)) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return at;
}

Bytes deriveVaultKey(std::string_view password, const Bytes& salt, std::int64_t iterations) {
  return pbkdf2SHA256(password, salt, static_cast<int>(iterations), 32);
}

void Touched::chat(const std::string& conv, std::size_t from) {
  auto [at, added] = chats_.try_emplace(conv, from);
  if (!added) at->second = std::min(at->second, from);
}

std::string vaultLockPath(const std::string& path) { return path + ".lock"; }

std::string vaultJournalPath(const std::string& path) { return path + ".journal"; }

namespace {

// The vault's lock for this process; none when no lock can be made at all,
// since a vault on read-only media must still open.
Result<std::shared_ptr<platform::FileLock>> lockVault(const std::string& path) {
  auto lock = platform::lockFile(vaultLockPath(path));
  if (lock) return lock;
  if (lock.error().kind == ErrorKind::Conflict) return fail(ErrorKind::Conflict, std::string(kVaultHeldText));
  logLine("хранилище без блокировки: ", lock.error().text);
  return std::shared_ptr<platform::FileLock>();
}

}  // namespace

Result<std::shared_ptr<Store>> OpenVault(const std::string& path, std::string_view password) {
  auto lock = lockVault(path);
  if (!lock) return std::unexpected(lock.error());
  auto file = readVaultFileAt(path);
  if (!file) return std::unexpected(file.error());
  Bytes key = deriveVaultKey(password, file->salt, file->iter);
  auto plain = aesOpen(key, file->data, {});
  // Data that does not open is taken for a wrong password: a damaged file
  // and a wrong key look the same to the cipher.
  if (!plain) return fail(ErrorKind::Auth, kWrongPassword);
  Bytes tag = journalTagOf(file->data);
  const std::uint64_t fileBytes = file->data.size();
  file->data = Bytes();  // the file's text, no longer needed while the vault is built
  auto vault = vaultFromJSON(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!vault) return std::unexpected(vault.error());
  plain = Bytes();

  JournalRead journal;
  journal.stale = true;
  if (kVaultJournal) {
    const std::string journalPath = vaultJournalPath(path);
    auto text = platform::readWholeFile(journalPath);
    if (text) {
      auto read = readJournal(*text, tag, key);
      if (!read) return fail(read.error().kind, read.error().text + ": " + journalPath);
      journal = std::move(*read);
    } else {
      std::error_code ec;
      if (std::filesystem::exists(platform::pathOf(journalPath), ec) || ec) return std::unexpected(text.error());
    }
    for (JournalRecord& rec : journal.records) applyRecord(*vault, rec);
  }

  std::shared_ptr<Store> store(
      new Store(path, std::move(key), std::move(file->salt), file->iter, std::move(*vault), std::move(*lock)));
  if (kVaultJournal) {
    store->tag_ = std::move(tag);
    store->fileBytes_ = fileBytes;
    store->disk_ = std::make_unique<DiskState>(diskStateOf(store->v_));
    // A stale or torn journal is left as it is until the first save, which
    // compacts: opening changes nothing on disk.
    if (!journal.stale && !journal.torn) store->openJournalLocked(journal.validBytes, journal.records.size());
    journal.records.clear();
  }
  return store;
}

Result<std::shared_ptr<Store>> NewVault(const std::string& path, std::string_view password, int iterations) {
  auto lock = lockVault(path);
  if (!lock) return std::unexpected(lock.error());
  Bytes salt = random(kVaultSaltSize);
  Bytes key = deriveVaultKey(password, salt, iterations);
  std::shared_ptr<Store> store(
      new Store(path, std::move(key), std::move(salt), iterations, Vault{}, std::move(*lock)));
  if (auto st = store->Save(); !st) return std::unexpected(st.error());
  return store;
}

Store::Store(std::string path, Bytes key, Bytes salt, std::int64_t iter, Vault v,
             std::shared_ptr<platform::FileLock> lock)
    : path_(std::move(path)),
      key_(std::move(key)),
      salt_(std::move(salt)),
      iter_(iter),
      v_(std::move(v)),
      lock_(std::move(lock)),
      journalPath_(vaultJournalPath(path_)) {}

Store::~Store() {
  if (!kVaultJournal) return;
  std::lock_guard lock(mu_);
  if (!journalClean_ || journalBytes_ <= kJournalHeaderSize || unsaved_) return;
  // Never over what another store of this vault wrote after us.
  if (!journalInPlaceLocked()) return;
  if (auto st = compactLocked(); !st) logLine("хранилище не свёрнуто при выходе: ", st.error().text);
}

Status Store::Save() {
  SaveReport report;
  Status st;
  {
    std::lock_guard lock(mu_);
    st = commitLocked(report, true);
  }
  tell(report);
  return st;
}

Status Store::Do(const std::function<Status(Vault&)>& fn, Saving when) {
  return Do([&](Vault& v, Touched&) {
    // Set first: whatever fn does, and even when it fails or throws, the
    // next record compares everything.
    undeclared_ = true;
    return fn(v);
  }, when);
}

Status Store::Do(const std::function<Status(Vault&, Touched&)>& fn, Saving when) {
  SaveReport report;
  Status st;
  {
    std::lock_guard lock(mu_);
    if (auto done = fn(v_, touched_); !done) return done;
    if (when == Saving::Later) {
      unsaved_ = true;
      return {};
    }
    st = commitLocked(report);
  }
  tell(report);
  return st;
}

Status Store::Flush() {
  SaveReport report;
  Status st;
  {
    std::lock_guard lock(mu_);
    if (!unsaved_) return {};
    st = commitLocked(report);
  }
  tell(report);
  return st;
}

bool Store::unsaved() const {
  std::lock_guard lock(mu_);
  return unsaved_;
}

Status Store::commitLocked(SaveReport& report, bool whole) {
  Status saved = whole ? compactLocked() : saveLocked();
  unsaved_ = !saved;
  const bool ok = saved.has_value();
  if (ok == !failing_) return saved;  // no change to tell
  failing_ = !ok;
  report = SaveReport{++reports_, ok, ok ? std::string() : saved.error().text};
  // Logged here, under the lock, so the log reads in the order saves ran.
  if (saved) {
    logLine("хранилище снова сохраняется: ", path_);
  } else {
    logLine("не удаётся сохранить хранилище: ", report.reason);
  }
  return saved;
}

void Store::setOnSaveState(OnSaveState fn) {
  std::lock_guard lock(reportMu_);
  onSaveState_ = std::move(fn);
}

void Store::tell(const SaveReport& report) {
  if (report.seq == 0) return;
  std::lock_guard lock(reportMu_);
  if (report.seq <= told_) return;  // a newer state was told already
  told_ = report.seq;
  if (onSaveState_) onSaveState_(report.ok, report.reason);
}

void Store::View(const std::function<void(const Vault&)>& fn) const {
  std::lock_guard lock(mu_);
  fn(v_);
}

namespace {

// Past this, or a quarter of the file, the journal is folded into the file:
// a short journal costs an open little, and a small vault is not rewritten
// every few changes.
constexpr std::uint64_t kJournalFloor = 256 * 1024;

}  // namespace

Status Store::saveLocked() {
  if (!kVaultJournal) return writeWholeLocked();
  if (journalClean_ && journal_ && !journalInPlaceLocked()) {
    logLine("журнал хранилища или само хранилище подменены: ", path_);
    journalClean_ = false;
  }
  if (journalClean_ && journal_) {
    auto rec = recordChange(*disk_, v_, undeclared_ ? nullptr : &touched_);
    if (!rec) {
      forgetTouchedLocked();
      return {};
    }
    Bytes frame;
    if (auto built = appendJournalFrame(frame, key_, tag_, journalRecords_, *rec); !built) return built;
    if (journalBytes_ + frame.size() <= std::max(kJournalFloor, fileBytes_ / 4)) {
      Status st = journal_->write(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
      if (st) st = journal_->sync();
      if (st) {
        journalBytes_ += frame.size();
        ++journalRecords_;
        noteRecorded(*disk_, v_, *rec);
        forgetTouchedLocked();
#ifndef NDEBUG
        // What an open would rebuild must be what memory holds; a member
        // the records miss, or a change that named too little, shows here
        // first.
        if (recordChange(*disk_, v_, nullptr)) {
          logLine("журнал хранилища расходится с памятью");
          std::abort();
        }
#endif
        return {};
      }
      // The record may be cut off on disk: nothing goes after it until a
      // compaction has started the journal again.
      logLine("журнал хранилища не пишется: ", st.error().text);
      journalClean_ = false;
    }
  }
  return compactLocked();
}

Status Store::compactLocked() {
  if (auto st = writeWholeLocked(); !st) return st;
  if (!kVaultJournal) return {};
  if (disk_) *disk_ = diskStateOf(v_);
  else disk_ = std::make_unique<DiskState>(diskStateOf(v_));
  forgetTouchedLocked();
  journal_.reset();
  journalClean_ = false;
  journalBytes_ = 0;
  journalRecords_ = 0;
  // The new file is on disk; a journal still naming the old one is ignored
  // from now on, so a failure here loses nothing and the next save tries
  // again.
  const Bytes header = journalHeader(tag_);
  if (auto st = platform::replaceFileExclusively(journalPath_, header); !st) {
    logLine("журнал хранилища не начат: ", st.error().text);
    return {};
  }
  openJournalLocked(header.size(), 0);
  return {};
}

void Store::forgetTouchedLocked() {
  touched_.clear();
  undeclared_ = false;
}

void Store::openJournalLocked(std::uint64_t bytes, std::uint64_t records) {
  auto file = platform::fileIdentity(path_);
  auto append = platform::AppendFile::open(journalPath_, platform::Access::OwnerOnly);
  auto journal = platform::fileIdentity(journalPath_);
  if (!file || !append || !journal) {
    logLine("журнал хранилища не открыт: ", !file ? file.error().text : !append ? append.error().text
                                                                              : journal.error().text);
    return;
  }
  fileId_ = std::move(*file);
  journalId_ = std::move(*journal);
  journal_ = std::move(*append);
  journalBytes_ = bytes;
  journalRecords_ = records;
  journalClean_ = true;
}

bool Store::journalInPlaceLocked() const {
  auto file = platform::fileIdentity(path_);
  auto journal = platform::fileIdentity(journalPath_);
  if (!file || !journal || *file != fileId_ || *journal != journalId_ || !journal_) return false;
  // Another store of this vault (another sign-in in this process) may have
  // written since: records of ours after its would not replay to either.
  auto size = journal_->size();
  return size && *size == journalBytes_;
}

Status Store::writeWholeLocked() {
  // The buffer holds the inner text and then, once that is sealed, the
  // file's text, which is longer and so overwrites all of the plain text.
  // Made for this save alone: with the journal a whole rewrite is rare, and
  // a buffer of the file's size kept between them would be most of what an
  // idle program holds. Room for the whole file's text is taken at once
  // (fileBytes_ counts only the sealed data after an open, which base64
  // makes a third longer), so the buffer is not grown step by step.
  Bytes buffer;
  buffer.reserve(fileBytes_ / 2 * 3 + 4096);
  appendVaultJSON(buffer, v_);
  auto sealed = aesSeal(key_, buffer, {});
  if (!sealed) return std::unexpected(sealed.error());
  buffer.clear();
  appendVaultFile(buffer, salt_, iter_, *sealed);
  if (auto st = platform::replaceFileExclusively(path_, buffer); !st) return st;
  tag_ = journalTagOf(*sealed);
  fileBytes_ = buffer.size();
  return {};
}

}  // namespace zivra
