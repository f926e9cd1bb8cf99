// A tiny HTTP server on 127.0.0.1 (a free port) whose answers a test scripts,
// for exercising the server client without a real messaging server.
//
// Every request is recorded (method, raw target, headers, body) and answered
// by, in order: a reply set for its method and path, the handler if one is
// set, else the default reply (200 with an empty body). Paths are compared
// after the server's own decoding, without the query; the raw target keeps the
// client's escaping for assertions.
//
// Thread-safety: all members may be called from any thread while requests are
// served on the server's own threads. The destructor stops the server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace zivra::testing {

struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct RecordedRequest {
  std::string method;
  std::string path;    // decoded, without the query
  std::string target;  // as sent: escaped path and query
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;

  bool hasHeader(const std::string& name) const;
  std::string header(const std::string& name) const;  // empty when absent
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // "http://127.0.0.1:PORT", without a trailing "/".
  std::string url() const { return url_; }

  void setDefault(ScriptedReply reply);
  void setReply(const std::string& method, const std::string& path, ScriptedReply reply);
  void setHandler(std::function<ScriptedReply(const RecordedRequest&)> handler);

  std::vector<RecordedRequest> requests() const;
  // The most recent request; fails the running test when there is none.
  RecordedRequest last() const;

 private:
  ScriptedReply answer(const RecordedRequest& request);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::string url_;

  mutable std::mutex mu_;  // guards everything below
  ScriptedReply default_;
  std::map<std::string, ScriptedReply> replies_;  // by "METHOD path"
  std::function<ScriptedReply(const RecordedRequest&)> handler_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace zivra::testing
