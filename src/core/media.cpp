/*
 * Derives three facts from a path's extension alone: the message kind of a sent file, the media
 * type an attachment carries, and the content type a page file is served with. All three come from
 * a linear lookup in one table. A row's use bits decide whether mimeOf, pageTypeOf or both may
 * answer with its type, and its image flag drives fileKindOf. An extension missing from the table
 * falls back to "file", "application/octet-stream" or empty.
 */
#include "core/media.h"

#include "core/text.h"

namespace zivra {

namespace {

// Where a type may be used: attachments are typed only by the few types a
// peer's picture or document viewer expects; page files by what the page is
// built from.
enum Use : unsigned { kSent = 1, kPage = 2 };

struct TypeRow {
  std::string_view ext;
  std::string_view type;
  unsigned use;
  bool image;
};

// Entries must be lower case and include the dot, because they are compared against extensionOf.
// .svg is page-only and not an image, so a sent .svg is a "file" typed application/octet-stream.
constexpr TypeRow kTypes[] = {
    {".pdf", "application/pdf", kSent, false},
    {".txt", "text/plain", kSent, false},
    {".png", "image/png", kSent | kPage, true},
    {".gif", "image/gif", kSent | kPage, true},
    {".jpg", "image/jpeg", kSent | kPage, true},
    {".jpeg", "image/jpeg", kSent | kPage, true},
    {".webp", "image/webp", kSent | kPage, true},
    {".html", "text/html; charset=utf-8", kPage, false},
    {".htm", "text/html; charset=utf-8", kPage, false},
    {".css", "text/css; charset=utf-8", kPage, false},
    {".js", "text/javascript; charset=utf-8", kPage, false},
    {".mjs", "text/javascript; charset=utf-8", kPage, false},
    {".json", "application/json", kPage, false},
    {".svg", "image/svg+xml", kPage, false},
    {".ico", "image/vnd.microsoft.icon", kPage, false},
    {".woff2", "font/woff2", kPage, false},
};

const TypeRow* rowOf(std::string_view path) {
  const std::string ext = extensionOf(path);
  for (const TypeRow& row : kTypes) {
    if (row.ext == ext) return &row;
  }
  return nullptr;
}

}  // namespace

std::string baseName(std::string_view path) {
  const auto cut = path.find_last_of("\\/");
  // A path ending in a separator gives an empty name.
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

std::string extensionOf(std::string_view path) {
  const std::string name = baseName(path);
  const auto dot = name.rfind('.');
  // The dot is kept: "a.tar.GZ" gives ".gz", and ".bashrc" gives the whole name. A dot in a folder
  // name never counts, because only the base name is searched.
  return dot == std::string::npos ? std::string() : asciiLower(std::string_view(name).substr(dot));
}

std::string fileKindOf(std::string_view path) {
  const TypeRow* row = rowOf(path);
  return row && row->image ? "image" : "file";
}

std::string mimeOf(std::string_view path) {
  const TypeRow* row = rowOf(path);
  // "x.html" has a row but no kSent bit, so it is sent as application/octet-stream.
  return row && (row->use & kSent) ? std::string(row->type) : "application/octet-stream";
}

std::string pageTypeOf(std::string_view path) {
  const TypeRow* row = rowOf(path);
  return row && (row->use & kPage) ? std::string(row->type) : std::string();
}

}  // namespace zivra
