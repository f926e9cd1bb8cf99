#pragma once

// A chat not read since the vault was opened keeps its messages as the
// file's JSON text. Most of that text is the same member names over and over
// ({"seq":, ,"mine":false,"kind":"text","body":", ","created_at": ...), so it
// is kept packed: each of those runs becomes one byte below 0x20 that JSON
// never holds raw (whitespace aside, which stays itself). Packing a text
// that already holds such a byte is refused, so unpacking is always exact.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zivra {

// The packed form of `raw`, with each offset in `starts` (ascending, each at
// a message's opening brace) moved to where that message starts in it; none
// when `raw` holds a raw byte below 0x20 other than whitespace (and then
// `starts` is left as it was).
std::optional<std::string> packMessageText(std::string_view raw, std::vector<std::uint32_t>& starts);

// Calls `piece` with the text `packed` stands for, in order, a run at a time.
template <typename Piece>
void unpackMessageText(std::string_view packed, Piece&& piece);

// The whole text `packed` stands for.
std::string unpackedMessageText(std::string_view packed);

namespace pack_detail {
// The runs, by their byte; an empty run marks a byte that stands for itself.
std::string_view runOf(unsigned char code);
}  // namespace pack_detail

template <typename Piece>
void unpackMessageText(std::string_view packed, Piece&& piece) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < packed.size(); ++i) {
    const auto c = static_cast<unsigned char>(packed[i]);
    if (c >= 0x20) continue;
    const std::string_view run = pack_detail::runOf(c);
    if (run.empty()) continue;
    if (i > from) piece(packed.substr(from, i - from));
    piece(run);
    from = i + 1;
  }
  if (from < packed.size()) piece(packed.substr(from));
}

}  // namespace zivra
