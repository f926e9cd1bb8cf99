/*
 * Records every HTTP request that httplib routes to one shared lambda and answers it as the test
 * scripted. Requests run on the server's worker threads while test code scripts replies and reads
 * records, so all shared state sits behind mu_. Set the script before the client sends its
 * request: answer() reads it per request.
 */
#include "scripted_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>

namespace zivra::testing {

namespace {
// Header names are lowered when recorded and when looked up, so hasHeader("Content-Type") finds
// "content-type".
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}
}  // namespace

bool RecordedRequest::hasHeader(const std::string& name) const { return headers.contains(lower(name)); }

std::string RecordedRequest::header(const std::string& name) const {
  const auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}

ScriptedServer::ScriptedServer() : server_(std::make_unique<httplib::Server>()) {
  auto serve = [this](const httplib::Request& req, httplib::Response& res) {
    // The header map starts empty and is filled below with lower-case names.
    RecordedRequest r{req.method, req.path, req.target, {}, req.body};
    for (const auto& [name, value] : req.headers) r.headers.emplace(lower(name), value);
    const ScriptedReply reply = answer(r);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // With an empty body no content is set, so contentType is ignored.
    if (!reply.body.empty()) res.set_content(reply.body, reply.contentType);
  };
  // The ".*" pattern sends every path of each of these methods to the same recorder.
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Delete(".*", serve);
  server_->Patch(".*", serve);
  // Binding to any port picks a free one and returns it, or a value of 0 or less on failure.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("scripted server: cannot bind 127.0.0.1");
  url_ = "http://127.0.0.1:" + std::to_string(port);
  // The socket already listens, so requests made before the loop runs just wait.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a loop that has not started yet, so the destructor
  // could wait forever: wait here until it runs.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ScriptedServer::~ScriptedServer() {
  // The loop is known to be running, because the constructor waited for it, so stop() ends it and
  // the join returns.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void ScriptedServer::setDefault(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  default_ = std::move(reply);
}

void ScriptedServer::setReply(const std::string& method, const std::string& path, ScriptedReply reply) {
  std::lock_guard lock(mu_);
  // The key joins method and decoded path: setReply("GET", "/v1/sync", …) makes "GET /v1/sync",
  // which a request for /v1/sync?after_id=0 matches.
  replies_[method + " " + path] = std::move(reply);
}

void ScriptedServer::setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

RecordedRequest ScriptedServer::last() const {
  std::lock_guard lock(mu_);
  EXPECT_FALSE(requests_.empty()) << "the scripted server got no request";
  // The expectation does not stop the test, so an empty record is returned in place of a request.
  return requests_.empty() ? RecordedRequest{} : requests_.back();
}

// Order of choice: a reply set for the method and path, then the handler, then default_. Every
// request is recorded first, whichever is chosen.
ScriptedReply ScriptedServer::answer(const RecordedRequest& request) {
  std::function<ScriptedReply(const RecordedRequest&)> handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    const auto it = replies_.find(request.method + " " + request.path);
    if (it != replies_.end()) return it->second;
    if (!handler_) return default_;
    // The handler is copied under the lock, so a concurrent setHandler cannot replace it while it
    // runs.
    handler = handler_;
  }
  return handler(request);  // outside the lock: a handler may take its time
}

}  // namespace zivra::testing
