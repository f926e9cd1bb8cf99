// Checks the WinHTTP form of the HTTP exchange against real servers, run
// under Wine (or on Windows) by run_http_transport_check.sh, which starts
// them and passes their addresses:
//   check.exe DEVSERVER REFUSED SILENT REDIRECT [TLS]
// DEVSERVER is a running zivra-devserver, REFUSED a port nobody listens on,
// SILENT a socket that accepts and never answers, REDIRECT a server that
// answers with a 302 to DEVSERVER (but serves a megabyte at /big and tells
// the size of a POST's body at /length), TLS a devserver serving a
// certificate no system trusts. Prints one line per check; exits 1 when any
// fails.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "server/http_transport.h"

using namespace zivra;

namespace {

int failures = 0;

void check(bool ok, const std::string& what, const std::string& detail = {}) {
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", what.c_str(), detail.empty() ? "" : ": ", detail.c_str());
  if (!ok) ++failures;
}

std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::string describe(const Result<HttpAnswer>& r) {
  if (r) return "status " + std::to_string(r->status) + " (" + r->statusLine + ") body " + textOf(r->body);
  return "error \"" + r.error().text + "\" kind " + std::to_string(static_cast<int>(r.error().kind));
}

HttpRequest get(const std::string& url, long timeout = 10) {
  HttpRequest x;
  x.method = "GET";
  x.url = url;
  x.timeoutSeconds = timeout;
  return x;
}

bool failedWith(const Result<HttpAnswer>& r, std::string_view text, ErrorKind kind = ErrorKind::Network) {
  return !r && r.error().text == text && r.error().kind == kind && r.error().status == 0;
}

void answers(const std::string& server) {
  auto health = sendHttp(get(server + "/v1/health"));
  check(health && health->status == 200 && health->statusLine == "200 OK" && textOf(health->body) == "{\"ok\":true}",
        "GET answers status and body", describe(health));

  const Bytes json = [] {
    const std::string text = R"({"login":"winhttp_check","password":"correct horse battery","device_id":1})";
    return Bytes(text.begin(), text.end());
  }();
  HttpRequest post = get(server + "/v1/auth/register");
  post.method = "POST";
  post.body = &json;
  post.headers = {"Content-Type: application/json", "Expect:"};
  auto registered = sendHttp(post);
  check(registered && registered->status == 200 && textOf(registered->body).find("\"token\"") != std::string::npos,
        "POST with a JSON body reaches the server", describe(registered));

  // An error status is an answer like any other, with the server's words.
  auto again = sendHttp(post);
  check(again && again->status == 409 && textOf(again->body).find("login already taken") != std::string::npos,
        "an error status comes back as the answer", describe(again));

  HttpRequest limited = get(server + "/v1/health");
  limited.limit = 4;
  auto cut = sendHttp(limited);
  check(cut && cut->status == 200 && textOf(cut->body) == "{\"ok", "the body is cut at its limit", describe(cut));
}

void failures_without_answer(const std::string& refused, const std::string& silent) {
  check(failedWith(sendHttp(get(refused + "/v1/health")), "сервер не отвечает"), "a refused port",
        describe(sendHttp(get(refused + "/v1/health"))));

  auto slow = sendHttp(get(silent + "/v1/health", 2));
  check(failedWith(slow, "сервер не ответил вовремя"), "a server that never answers times out", describe(slow));

  auto unnamed = sendHttp(get("http://zivra-test.invalid/v1/health"));
  check(failedWith(unnamed, "адрес сервера не найден"), "a name nobody resolves", describe(unnamed));

  auto built = sendHttp(get("not an address"));
  check(!built && built.error().kind == ErrorKind::Foreign && built.error().text == "неверный адрес сервера",
        "an address that does not parse is never sent", describe(built));

  auto foreign = sendHttp(get("ftp://127.0.0.1/v1/health"));
  check(failedWith(foreign, "неверный адрес сервера"), "a scheme other than HTTP is refused in our words",
        describe(foreign));
}

void cancellation(const std::string& silent) {
  // Should the stop fail to end the wait, the time-out would, and the text
  // tells which one did.
  std::stop_source stop;
  HttpRequest x = get(silent + "/v1/health", 5);
  x.stop = stop.get_token();
  std::thread stopper([&stop] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    stop.request_stop();
  });
  auto r = sendHttp(x);
  stopper.join();
  check(failedWith(r, kRequestCancelledText), "a stop aborts a request waiting on the server", describe(r));

  auto late = sendHttp(x);
  check(failedWith(late, kRequestCancelledText), "a stopped token refuses the next request", describe(late));
}

void redirect(const std::string& redirector) {
  auto r = sendHttp(get(redirector + "/v1/health"));
  check(r && r->status == 302 && r->statusLine == "302 Found" && textOf(r->body) == "redirect",
        "a redirect is the answer, never followed", describe(r));
}

// Bodies of many reads and writes: the megabyte comes whole, or cut exactly
// at a limit that falls inside a read.
void largeBodies(const std::string& helper) {
  auto whole = sendHttp(get(helper + "/big"));
  check(whole && whole->status == 200 && whole->body == Bytes(1 << 20, 'x'), "a megabyte answer comes whole",
        whole ? std::to_string(whole->body.size()) + " bytes" : describe(whole));

  HttpRequest limited = get(helper + "/big");
  limited.limit = 100000;
  auto cut = sendHttp(limited);
  check(cut && cut->body == Bytes(100000, 'x'), "a long answer is cut exactly at its limit",
        cut ? std::to_string(cut->body.size()) + " bytes" : describe(cut));

  const Bytes upload(3 << 20, 'y');
  HttpRequest post = get(helper + "/length");
  post.method = "POST";
  post.body = &upload;
  post.headers = {"Content-Type: application/octet-stream"};
  auto sent = sendHttp(post);
  check(sent && sent->status == 200 && textOf(sent->body) == std::to_string(upload.size()),
        "a body of three megabytes is sent whole", describe(sent));
}

// Wine's WinHTTP fails a refused certificate with a secure-channel error
// where Windows reports a secure failure: both read the same to the user.
void untrusted(const std::string& tls) {
  auto r = sendHttp(get(tls + "/v1/health"));
  check(failedWith(r, "сертификат сервера не прошёл проверку"), "an untrusted certificate is refused", describe(r));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s DEVSERVER REFUSED SILENT REDIRECT [TLS]\n", argv[0]);
    return 2;
  }
  answers(argv[1]);
  failures_without_answer(argv[2], argv[3]);
  cancellation(argv[3]);
  redirect(argv[4]);
  largeBodies(argv[4]);
  if (argc > 5) untrusted(argv[5]);
  std::printf("%d failed\n", failures);
  return failures == 0 ? 0 : 1;
}
