// Service is the HTTP face of zivra-devserver: it mounts every endpoint the
// client calls on an httplib server, checks each request (bearer token, JSON
// shape, member types, limits) and answers JSON, with errors as
// {"error": "..."} and the statuses and English texts the client maps.
//
// Message lifetime: a message without ttl_sec lives 24 hours; ttl_sec > 0
// lives that many seconds; ttl_sec <= 0 (the client's "forever") never
// expires. Expired envelopes are no longer delivered.
//
// The Service owns the Repo and the limiters and must outlive the httplib
// server it is mounted on. Its handlers run on httplib's worker threads at
// the same time; everything they share is thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <httplib.h>

#include "limits.h"
#include "options.h"
#include "repo.h"
#include "core/result.h"

namespace zivra::devserver {

// Largest attachment accepted, and so the largest request body.
inline constexpr std::int64_t kMaxAttachmentBytes = 50 * 1024 * 1024;

struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

class Service {
 public:
  // Opens the database named by the options (or an in-memory one), creates
  // the schema and registers the invite codes.
  static Result<std::unique_ptr<Service>> open(const Options& options, Clock nowMs);
  Service(const Options& options, Db db, Clock nowMs);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  void mount(httplib::Server& http);

 private:
  using Plain = Result<Reply> (Service::*)(const httplib::Request&);
  using Authed = Result<Reply> (Service::*)(const httplib::Request&, const Caller&);
  httplib::Server::Handler plain(Plain handler);
  httplib::Server::Handler authed(Authed handler);
  Result<Caller> authenticate(const httplib::Request& req);
  Reply signedIn(const Account& account, std::int64_t deviceId);

  Result<Reply> registerAccount(const httplib::Request& req);
  Result<Reply> login(const httplib::Request& req);
  Result<Reply> logout(const httplib::Request& req, const Caller& caller);
  Result<Reply> me(const httplib::Request& req, const Caller& caller);
  Result<Reply> lookup(const httplib::Request& req, const Caller& caller);
  Result<Reply> putKeys(const httplib::Request& req, const Caller& caller);
  Result<Reply> getKeys(const httplib::Request& req, const Caller& caller);
  Result<Reply> openConversation(const httplib::Request& req, const Caller& caller);
  Result<Reply> listConversations(const httplib::Request& req, const Caller& caller);
  Result<Reply> sendMessage(const httplib::Request& req, const Caller& caller);
  Result<Reply> listMessages(const httplib::Request& req, const Caller& caller);
  Result<Reply> sync(const httplib::Request& req, const Caller& caller);
  Result<Reply> newAttachment(const httplib::Request& req, const Caller& caller);
  Result<Reply> uploadAttachment(const httplib::Request& req);
  Result<Reply> downloadAttachment(const httplib::Request& req, const Caller& caller);

  const Options options_;
  Repo repo_;
  RequestLimiter requests_;
  SignInLimiter signIns_;
};

}  // namespace zivra::devserver
