// What a file is, judged by its name: the message kind a sent file gets, the
// media type an attachment is sent with, and the content type a page file is
// served with. One table of extensions serves all three.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace zivra {

// The last element of a path; "\" and "/" both separate elements.
std::string baseName(std::string_view path);
// From the last "." of the last element to the end, ASCII lower-cased; empty
// when that element has no ".".
std::string extensionOf(std::string_view path);
// "image" for .jpg, .jpeg, .png, .gif and .webp in any letter case, otherwise
// "file".
std::string fileKindOf(std::string_view path);
// The media type a sent file carries; "application/octet-stream" when the
// extension is not one an attachment is typed by.
std::string mimeOf(std::string_view path);
// The content type a page file is served with; empty when unknown.
std::string pageTypeOf(std::string_view path);

}  // namespace zivra
