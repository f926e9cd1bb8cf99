#include "server.h"

namespace zivra::devserver {

Result<std::unique_ptr<Service>> Service::open(const Options&) { return std::make_unique<Service>(); }

void Service::mount(httplib::Server& http) {
  http.Get("/v1/health", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"ok\":true}", "application/json");
  });
}

}  // namespace zivra::devserver
