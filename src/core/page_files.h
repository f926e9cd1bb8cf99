// The page folder compiled into the program (see cmake/embed_page.cmake).
#pragma once

#include <string_view>
#include <vector>

namespace zivra {

struct PageFile {
  std::string_view name;     // file name inside page/, e.g. "index.html"
  std::string_view content;  // the file's bytes
};

const std::vector<PageFile>& pageFiles();

}  // namespace zivra
