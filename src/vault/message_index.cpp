// MessageIndex (declared in store.h, beside the Chat it serves).
#include <algorithm>
#include <functional>

#include "vault/store.h"

namespace zivra {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t seqHash(std::int64_t seq) { return mix(static_cast<std::uint64_t>(seq)); }

std::uint64_t clientIDHash(std::string_view sender, std::string_view cid) {
  const std::hash<std::string_view> h;
  return mix(h(sender) * 31 + h(cid));
}

bool isReceived(const Message& m) { return !m.Mine && !isSecurityRow(m); }

// Walks the probe sequence of hash h: fn(position) for every filled slot
// until the first empty one.
template <class Fn>
void probe(const std::vector<std::uint32_t>& slots, std::uint64_t h, Fn fn) {
  if (slots.empty()) return;
  const std::size_t mask = slots.size() - 1;
  for (std::size_t i = h & mask; slots[i] != 0; i = (i + 1) & mask) fn(std::size_t{slots[i]} - 1);
}

// Files position pos under h, growing the table first so it stays at most
// half full (probe sequences stay short); hashOf gives the hash of a filed
// position when the table is laid out again.
template <class HashOf>
void put(std::vector<std::uint32_t>& slots, std::size_t& used, std::size_t pos, std::uint64_t h,
         HashOf hashOf) {
  if ((used + 1) * 2 > slots.size()) {
    std::vector<std::uint32_t> old = std::move(slots);
    slots.assign(std::max<std::size_t>(16, old.size() * 2), 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t s : old) {
      if (s == 0) continue;
      std::size_t i = hashOf(std::size_t{s} - 1) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = s;
    }
  }
  const std::size_t mask = slots.size() - 1;
  std::size_t i = h & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = static_cast<std::uint32_t>(pos + 1);
  ++used;
}

}  // namespace

MessageIndex::Mark MessageIndex::markOf(const Message& m) {
  return Mark{m.Mine, m.Mine ? 0 : m.Seq, m.CreatedAt, m.Kind, m.Sender, m.ClientID};
}

void MessageIndex::reset() {
  bySeq_ = Table{};
  byClientID_ = Table{};
  earliest_ = 0;
  covered_ = 0;
  last_ = Mark{};
}

void MessageIndex::add(const std::vector<Message>& list, std::size_t pos) {
  const Message& m = list[pos];
  if (m.ExpiresAt != 0 && (earliest_ == 0 || m.ExpiresAt < earliest_)) earliest_ = m.ExpiresAt;
  if (!isReceived(m)) return;
  put(bySeq_.slots, bySeq_.used, pos, seqHash(m.Seq), [&](std::size_t p) { return seqHash(list[p].Seq); });
  if (!m.ClientID.empty()) {
    put(byClientID_.slots, byClientID_.used, pos, clientIDHash(m.Sender, m.ClientID),
        [&](std::size_t p) { return clientIDHash(list[p].Sender, list[p].ClientID); });
  }
}

void MessageIndex::catchUp(const std::vector<Message>& list) {
  const bool stale = covered_ > list.size() || (covered_ > 0 && markOf(list[covered_ - 1]) != last_);
  if (stale) reset();
  if (covered_ == list.size()) return;
  for (std::size_t i = covered_; i < list.size(); ++i) add(list, i);
  covered_ = list.size();
  last_ = markOf(list.back());
}

std::vector<std::size_t> MessageIndex::receivedWithSeq(const std::vector<Message>& list, std::int64_t seq) {
  catchUp(list);
  std::vector<std::size_t> out;
  probe(bySeq_.slots, seqHash(seq), [&](std::size_t p) {
    if (list[p].Seq == seq) out.push_back(p);
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool MessageIndex::hasClientID(const std::vector<Message>& list, std::string_view sender, std::string_view cid) {
  if (cid.empty()) return false;
  catchUp(list);
  bool found = false;
  probe(byClientID_.slots, clientIDHash(sender, cid), [&](std::size_t p) {
    found = found || (list[p].Sender == sender && list[p].ClientID == cid);
  });
  return found;
}

std::int64_t MessageIndex::earliestExpiry(const ChatMessages& list) {
  // Every poll asks every chat: one never read answers from its text.
  if (const auto& text = list.text()) return text->earliestExpiry;
  catchUp(list.items());
  return earliest_;
}

}  // namespace zivra
