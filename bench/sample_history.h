// A message history of a plausible shape for the benchmarks that size the
// vault: chats of 500 messages (or as many as asked) with short Russian and Latin texts (emoji
// included), every 25th message a file with its key. Shared so that the
// vault benchmark and the memory benchmark weigh the same messages.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "vault/store.h"

namespace zivra {

inline void addHistory(Vault& v, int messages, int perChat = 500) {
  static const char* texts[] = {"привет", "ок, созвонимся вечером", "see you at 7",
                                "Отправил документы, посмотри когда будет время 🙂", "да", "👍"};
  std::int64_t t = 1700000000000;
  for (int i = 0; i < messages; ++i) {
    Chat& chat = v.Chats["conv_" + itoa(i / perChat)];
    if (chat.Conv.empty()) chat.Conv = "conv_" + itoa(i / perChat), chat.PeerUID = "u_peer" + itoa(i / perChat % 40);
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
}

}  // namespace zivra
