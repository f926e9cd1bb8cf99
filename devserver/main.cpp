// zivra-devserver: the local messaging server for tests and for trying the
// client on one machine. Parses the switches, opens the database, binds, prints
// the ready line and serves until SIGTERM or SIGINT.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include <httplib.h>

#include "options.h"
#include "server.h"

namespace {

using zivra::devserver::Options;

// The library's default sets SO_REUSEPORT, with which a second server on a
// taken port binds as well and the kernel splits the clients between the
// two. SO_REUSEADDR alone still lets a restart reuse the port at once.
// TCP_NODELAY is set here on the listener, and every accepted connection
// inherits it: an answer goes out as a header write and then a body write,
// and on a kept connection Nagle's algorithm would hold the body until the
// client's delayed acknowledgement of the header, tens of milliseconds later.
void listenerOptions(socket_t sock) {
  int yes = 1;
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

// A client keeps one connection and polls on it every few seconds: the
// library's default of five requests per connection would have it reconnect
// all the time.
constexpr std::size_t kRequestsPerConnection = 100000;

std::unique_ptr<httplib::Server> makeHttpServer(const Options& o) {
  std::unique_ptr<httplib::Server> http;
  if (o.tlsCert.empty()) {
    http = std::make_unique<httplib::Server>();
  } else {
    auto tls = std::make_unique<httplib::SSLServer>(o.tlsCert.c_str(), o.tlsKey.c_str());
    if (!tls->is_valid()) return nullptr;
    http = std::move(tls);
  }
  http->set_socket_options(listenerOptions);
  http->set_tcp_nodelay(true);
  http->set_keep_alive_max_count(kRequestsPerConnection);
  return http;
}

// Why binding failed, as far as errno still tells after the library's
// attempts; "address in use" is the one worth naming.
std::string bindFailure(int err) {
  if (err == EADDRINUSE) return "address in use";
  return err != 0 ? std::strerror(err) : "bind failed";
}

// Brackets an IPv6 literal so the printed address can be used as a URL.
std::string urlHost(const std::string& host) {
  return host.find(':') == std::string::npos ? host : "[" + host + "]";
}

int run(const Options& o) {
  // Block the stop signals before any thread starts, so that only the waiter
  // below receives them and the pool threads never do.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto service = zivra::devserver::Service::open(o, [] {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  });
  if (!service) {
    std::cerr << "zivra-devserver: " << service.error().text << "\n";
    return 1;
  }
  auto http = makeHttpServer(o);
  if (!http) {
    std::cerr << "zivra-devserver: cannot load the TLS certificate or key\n";
    return 1;
  }
  (*service)->mount(*http);

  int port = o.port;
  errno = 0;
  bool bound = port == 0 ? (port = http->bind_to_any_port(o.host)) > 0 : http->bind_to_port(o.host, port);
  if (!bound) {
    const int err = errno;
    std::cerr << "zivra-devserver: cannot listen on " << o.host << ":" << o.port << ": " << bindFailure(err)
              << "\n";
    return 1;
  }

  std::atomic<bool> done = false;
  std::thread stopper([&] {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    // A signal can come before the accept loop runs, and stop() only acts on
    // a running server: wait for it to run (or to have ended) first.
    while (!done && !http->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!done) http->stop();
  });
  std::cout << "listening on " << (o.tlsCert.empty() ? "http://" : "https://") << urlHost(o.host) << ":"
            << port << std::endl;
  bool served = http->listen_after_bind();
  done = true;
  // The loop can also end without a signal (a failing accept); wake the
  // waiter so the thread can be joined.
  if (!served) pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    std::cout << zivra::devserver::usage();
    return 0;
  }
  auto options = zivra::devserver::parseOptions(argc, argv);
  if (!options) {
    std::cerr << "zivra-devserver: " << options.error().text << "\n" << zivra::devserver::usage();
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& e) {
    std::cerr << "zivra-devserver: " << e.what() << "\n";
    return 1;
  }
}
