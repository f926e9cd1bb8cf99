// The HTTP face of zivra-devserver: routes, request checks and JSON answers.
#pragma once

#include <memory>

#include <httplib.h>

#include "options.h"
#include "result.h"

namespace zivra::devserver {

class Service {
 public:
  static Result<std::unique_ptr<Service>> open(const Options& options);
  void mount(httplib::Server& http);
};

}  // namespace zivra::devserver
