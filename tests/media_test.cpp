// What a file is by its name: message kind, attachment type, page file type.
#include "core/media.h"

#include <gtest/gtest.h>

namespace zivra {
namespace {

TEST(Media, KindAndMediaTypeFollowTheLastExtension) {
  const struct {
    const char* path;
    const char* kind;
    const char* mime;
  } cases[] = {
      {"report.PDF", "file", "application/pdf"},
      {"C:\\Users\\me.v2\\Photo.JPEG", "image", "image/jpeg"},
      {"/home/me/pic.png", "image", "image/png"},
      {"a.gif", "image", "image/gif"},
      {"a.webp", "image", "image/webp"},
      {"notes.txt", "file", "text/plain"},
      {"dir.d/noext", "file", "application/octet-stream"},
      {"dir.jpg\\noext", "file", "application/octet-stream"},
      {"archive.png.zip", "file", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileKindOf(c.path), c.kind) << c.path;
    EXPECT_EQ(mimeOf(c.path), c.mime) << c.path;
  }
  EXPECT_EQ(baseName("C:\\a/b\\name.txt"), "name.txt");
}

TEST(Media, PageFilesAndAttachmentsAreTypedFromTheirOwnRows) {
  // A page type never becomes an attachment's: a sent page must not be
  // served back to the program as a page.
  EXPECT_EQ(pageTypeOf("index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(mimeOf("index.html"), "application/octet-stream");
  EXPECT_EQ(pageTypeOf("app.JS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(pageTypeOf("logo.png"), "image/png");
  EXPECT_EQ(pageTypeOf("notes.txt"), "");
  EXPECT_EQ(pageTypeOf("noext"), "");
}

}  // namespace
}  // namespace zivra
