// The HTTP exchange on libcurl. Easy handles are kept in a pool and reused:
// each keeps its connections open, so a poll every two seconds or a burst of
// the page's calls rides one connection (and one TLS handshake) instead of a
// new one per request. An exchange borrows a handle for its whole length, so
// no handle serves two threads at once; curl's own connection cache is not
// safe to share between threads, so only name look-ups and TLS sessions are
// shared between the handles.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "server/http_transport.h"
#include "core/text.h"

namespace zivra {

namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw Failure("curl_global_init failed");
  });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

// Name look-ups and TLS sessions shared by every handle, so a second
// connection to a server skips both; curl asks for the lock of each kind of
// data around every use of it.
class Shared {
 public:
  Shared() : share_(curl_share_init()) {
    if (!share_) throw Failure("curl_share_init failed");
    set(CURLSHOPT_LOCKFUNC, &Shared::lock);
    set(CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    set(CURLSHOPT_USERDATA, this);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    set(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  CURLSH* get() const { return share_.get(); }

 private:
  struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
  };

  template <class V>
  void set(CURLSHoption option, V value) {
    const CURLSHcode rc = curl_share_setopt(share_.get(), option, value);
    if (rc != CURLSHE_OK) throw Failure(std::string("curl_share_setopt: ") + curl_share_strerror(rc));
  }
  static std::mutex& mutexOf(void* self, curl_lock_data data) {
    auto& all = static_cast<Shared*>(self)->locks_;
    return all[static_cast<std::size_t>(data) % all.size()];
  }
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) { mutexOf(self, data).lock(); }
  static void unlock(CURL*, curl_lock_data data, void* self) { mutexOf(self, data).unlock(); }

  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks_;
};

// Idle handles, the most recently used first out: it is the one most likely
// to hold a live connection to the server the next request goes to. Threads
// may take and give back at once.
class HandlePool {
 public:
  // A handle with no options set (its connections and caches kept), owned by
  // the caller until given back.
  Easy take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        Easy easy = std::move(idle_.back());
        idle_.pop_back();
        return easy;
      }
    }
    Easy easy(curl_easy_init());
    if (!easy) throw Failure("curl_easy_init failed");
    return easy;
  }

  // Past a few idle handles a burst's extra ones are closed, their
  // connections with them.
  void giveBack(Easy easy) {
    // Its options point at the finished exchange's headers and body: an idle
    // handle keeps none of them.
    curl_easy_reset(easy.get());
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(easy));
  }

 private:
  static constexpr std::size_t kMaxIdle = 8;
  std::mutex mu_;  // guards idle_; nothing else is locked under it
  std::vector<Easy> idle_;
};

struct Transport {
  const pid_t owner = ::getpid();
  Shared shared;
  HandlePool pool;
};

// One per process, made on first use and never destroyed: a request may still
// run on some thread while the program exits. A forked child gets one of its
// own and leaves the one it inherited untouched, never freed: the parent still
// talks on those connections, and a TLS close sent from the child would end
// them under it.
Transport& transport() {
  static std::atomic<Transport*> current{nullptr};
  Transport* t = current.load(std::memory_order_acquire);
  if (t && t->owner == ::getpid()) return *t;
  auto* fresh = new Transport;
  if (current.compare_exchange_strong(t, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread of this process made it first: t is theirs
  return *t;
}

// A handle borrowed for one exchange, given back however the exchange ends.
class Borrowed {
 public:
  Borrowed() : home_(transport()), easy_(home_.pool.take()) {}
  ~Borrowed() { home_.pool.giveBack(std::move(easy_)); }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;

  CURL* get() const { return easy_.get(); }
  CURLSH* share() const { return home_.shared.get(); }

 private:
  Transport& home_;
  Easy easy_;
};

// The connections are the program's own: a browser it starts must not keep
// one open after the program has let it go.
int closeOnExec(void*, curl_socket_t fd, curlsocktype) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) return CURL_SOCKOPT_ERROR;
  return CURL_SOCKOPT_OK;
}

template <class V>
void setopt(CURL* c, CURLoption option, V value) {
  const CURLcode rc = curl_easy_setopt(c, option, value);
  if (rc != CURLE_OK) throw Failure(std::string("curl_easy_setopt: ") + curl_easy_strerror(rc));
}

// State the curl callbacks fill for the response currently being received.
struct Reception {
  const HttpRequest* exchange = nullptr;
  HttpAnswer answer;
  bool headerDone = false;
  bool cut = false;
};

// "HTTP/1.1 413 Payload Too Large" gives "413 Payload Too Large". HTTP/2 has
// no reason phrase on the wire, so the standard one is filled in.
std::string statusLineOf(std::string_view line) {
  const auto space = line.find(' ');
  std::string rest = trimASCIISpace(space == std::string_view::npos ? std::string_view{} : line.substr(space + 1));
  if (rest.find(' ') != std::string::npos || rest.empty()) return rest;
  const auto reason = standardReason(std::atol(rest.c_str()));
  return reason.empty() ? rest : rest + " " + std::string(reason);
}

// Called before every request of an exchange, redirects included: only the
// last response counts.
int onRequest(void* data, char*, char*, int, int) {
  auto* r = static_cast<Reception*>(data);
  r->answer = HttpAnswer{};
  r->headerDone = false;
  return CURL_PREREQFUNC_OK;
}

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Reception*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    r->answer.statusLine = statusLineOf(line);
    r->headerDone = false;
  } else if (line == "\r\n" || line == "\n") {
    r->headerDone = true;
  }
  return size * count;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* r = static_cast<Reception*>(user);
  const std::size_t n = size * count;
  if (!r->exchange->keepBody) return n;
  if (!takeBodyPiece(*r->exchange, data, n, r->answer.body)) {
    r->cut = true;
    return 0;  // stops the transfer: the rest is never read
  }
  return n;
}

// Called by curl about once a second even while the server says nothing, so a
// stop aborts a stalled request without waiting for its time-out.
int onProgress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* x = static_cast<const HttpRequest*>(data);
  return x->stopped() ? 1 : 0;
}

// Every failure is worded for the person who sees it; the library's own
// text would reach the page otherwise. Rarer ones keep the library's code
// as the clue for whoever reads a report.
std::string transportFailureText(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT: return "сервер не отвечает";
    case CURLE_OPERATION_TIMEDOUT: return "сервер не ответил вовремя";
    case CURLE_COULDNT_RESOLVE_HOST: return "адрес сервера не найден";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return "сертификат сервера не прошёл проверку";
    case CURLE_PARTIAL_FILE: return "ответ сервера оборван";
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR: return "соединение с сервером прервано";
    case CURLE_WEIRD_SERVER_REPLY: return "ответ сервера не читается";
    default: return "сбой соединения (код curl " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

std::unexpected<Error> notBuilt(std::string text) { return fail(ErrorKind::Foreign, std::move(text)); }
std::unexpected<Error> lost(std::string text) { return fail(ErrorKind::Network, std::move(text)); }

}  // namespace

Result<HttpAnswer> sendHttp(const HttpRequest& x) {
  curlGlobalInit();
  {
    std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
    if (!url) throw Failure("curl_url failed");
    const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, x.url.c_str(), 0);
    if (rc != CURLUE_OK) return notBuilt(curl_url_strerror(rc));
  }
  Borrowed easy;
  CURL* c = easy.get();

  Reception r;
  r.exchange = &x;
  setopt(c, CURLOPT_SHARE, easy.share());
  setopt(c, CURLOPT_SOCKOPTFUNCTION, closeOnExec);
  setopt(c, CURLOPT_URL, x.url.c_str());
  setopt(c, CURLOPT_NOSIGNAL, 1L);  // several threads: no alarm() for name look-ups
  setopt(c, CURLOPT_TIMEOUT, x.timeoutSeconds);
  setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is answered, not followed: nothing of the request (a password,
  // the token) may reach a host other than the one the user typed.
  setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  setopt(c, CURLOPT_NOPROGRESS, 0L);
  setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  setopt(c, CURLOPT_XFERINFODATA, &x);
  setopt(c, CURLOPT_PREREQFUNCTION, onRequest);
  setopt(c, CURLOPT_PREREQDATA, &r);
  setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  setopt(c, CURLOPT_HEADERDATA, &r);
  setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  setopt(c, CURLOPT_WRITEDATA, &r);

  static const Bytes kNoBody;
  const Bytes& body = x.body ? *x.body : kNoBody;
  if (x.method == "GET") {
    setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // POST goes through curl's own POST so that redirects treat it as any
    // browser would; other method words are sent as given.
    if (x.method == "POST") setopt(c, CURLOPT_POST, 1L);
    else setopt(c, CURLOPT_CUSTOMREQUEST, std::string(x.method).c_str());  // curl copies it
    if (x.body || x.method == "POST") {
      setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      setopt(c, CURLOPT_POSTFIELDS, body.empty() ? "" : reinterpret_cast<const char*>(body.data()));
    }
  }

  Slist headers;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (!next) throw Failure("curl_slist_append failed");
    headers.release();
    headers.reset(next);
  };
  for (const std::string& h : x.headers) addHeader(h);
  if (!x.body) addHeader("Content-Type:");  // curl would add a form type to a bare POST
  addHeader("Expect:");                     // send large bodies at once, as other clients do
  setopt(c, CURLOPT_HTTPHEADER, headers.get());

  if (x.stopped()) return lost(std::string(kRequestCancelledText));
  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) throw Failure("curl_easy_getinfo failed");
  r.answer.status = status;
  if (rc == CURLE_OK) return std::move(r.answer);
  if (rc == CURLE_ABORTED_BY_CALLBACK && x.stopped()) return lost(std::string(kRequestCancelledText));
  const bool gotErrorHeader = r.headerDone && status >= 400;
  if (r.cut || (x.partialErrorIsAnswer && gotErrorHeader)) return std::move(r.answer);
  return lost(transportFailureText(rc));
}

}  // namespace zivra
