// Writes the seed inputs of every fuzz target under the folder given (the
// tree's fuzz/corpus): real envelopes, payloads and vault texts made by the
// program's own writers, and hand-written RPC bodies, HTTP requests and
// server answers. Each seed is laid out as its target reads its input.
//
//   fuzz_make_corpus fuzz/corpus
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "protocol/payload.h"
#include "session_pair.h"

namespace zivra::fuzz {
namespace {

namespace fs = std::filesystem;

// Each target's seeds go in a folder of their own under the root, named as the target is.
class Seeds {
 public:
  // create_directories also makes a missing root and does nothing if the folder already exists, so
  // running the tool again over an existing corpus works.
  Seeds(const fs::path& root, const std::string& target) : dir_(root / target) { fs::create_directories(dir_); }
  void add(const std::string& name, const std::string& data) {
    // The file is truncated, so a second run rewrites a seed of the same name. Files no longer
    // added stay where they are.
    std::ofstream(dir_ / name, std::ios::binary | std::ios::trunc) << data;
  }

 private:
  fs::path dir_;
};

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }
std::string byte(int b) { return std::string(1, static_cast<char>(b)); }
// Mirrors InputReader::piece: a one-byte length, then the bytes. Only pieces of up to 255 bytes
// keep their true length.
std::string piece(const std::string& s) { return byte(static_cast<int>(s.size())) + s; }

void envelopeSeeds(const fs::path& root, const SessionPair& pair) {
  Seeds s(root, "envelope");
  const char* names[] = {"msg", "msg-after-turn", "prekey-second-session"};
  for (std::size_t i = 0; i < pair.unread.size(); ++i) {
    // Mode byte 1 takes the structured road, and the next byte picks unread envelope i with no
    // field rewritten. So the seed decrypts the real envelope as it was sent.
    s.add(std::string("real-") + names[i], byte(1) + byte(static_cast<int>(i)));
    // Mode byte 0 has its low two bits clear, so the envelope target reads the rest as the
    // envelope's text itself.
    s.add(std::string("text-") + names[i], byte(0) + pair.unread[i].toJSON());
  }
  // Field byte 8 rewrites Header.N. A one-byte piece holding 7 picks kEdges[7], which is 2000.
  s.add("msg-far-ahead", byte(1) + byte(0) + byte(8) + piece(byte(7)));      // N at the skip bound
  s.add("msg-unknown-session", byte(1) + byte(0) + byte(1) + piece("s_AAAAAAAAAAAA"));
  s.add("msg-as-prekey", byte(1) + byte(0) + byte(0) + piece("prekey"));
  // Field 11 flips bits. The pair (3, 1) XORs sealed[3 % size] with 1 | 1 = 1, so only the lowest
  // bit of byte 3 changes.
  s.add("msg-bit-flipped", byte(1) + byte(0) + byte(11) + piece("\x03\x01"));
  // Field 5 rewrites OtkID. The piece 5 picks kEdges[5], 1000, on envelope 2.
  s.add("prekey-used-otk", byte(1) + byte(2) + byte(5) + piece(byte(5)));   // otk 1000
  s.add("prekey-short-ephemeral", byte(1) + byte(2) + byte(4) + piece("short"));
  // Two rewrites in a row: field 13 sets the sender's text, then field 14 sets the sender device
  // to kEdges[3], which is 2.
  s.add("prekey-other-sender", byte(1) + byte(2) + byte(13) + piece("u-mallory") + byte(14) + piece(byte(3)));
  // 1E400 is beyond the range of a double, so the number reader sees an overflowing value.
  s.add("text-number-too-large", byte(0) + R"({"v":1,"t":"msg","sid":"s","h":{"n":1E400}})");
}

void payloadSeeds(const fs::path& root) {
  Seeds s(root, "payload");
  // Payload seeds have no leading choice byte; their files hold only the text.
  s.add("text", text(payloadText("привет", 0, 1700000000000, 0)));
  s.add("text-reply-ttl", text(payloadText("ответ", 2, 1700000000000, 3600)));
  s.add("media", text(payloadMedia("image", "att-1", Bytes(32, 7), "кот.png", Bytes(12, 9), "image/png", 1234)));
  s.add("delete", text(payloadDelete(2, 1700000000000)));
  s.add("clear", text(payloadClear(1700000000000)));
  s.add("edit", R"({"body":"исправлено","seq":2,"ty":"edit"})");
  s.add("read", R"({"seq":2,"ty":"read"})");
  s.add("wrong-types", R"({"body":5,"seq":"x","ttl":1e300,"k":"%%%","ty":["text"]})");
  s.add("not-object", "[1,2,3]");
}

void vaultSeeds(const fs::path& root, const SessionPair& pair) {
  Seeds s(root, "vault");
  const std::string inner = vaultToJSON(pair.base);
  // The same inner text goes under byte 0 and under byte 1, so the vault target's two readings
  // start from identical text.
  s.add("inner", byte(0) + inner);
  s.add("inner-sealed", byte(1) + inner);
  // This reads the vault file as the store holds it after pair.reset(). If the file cannot be
  // opened, the seed is just byte 2.
  std::ifstream file(pair.store->path(), std::ios::binary);
  s.add("file", byte(2) + std::string(std::istreambuf_iterator<char>(file), {}));
  s.add("inner-empty", byte(0) + "{}");
  s.add("inner-nulls", byte(1) + R"({"sessions":null,"chats":null,"otks":null,"by_peer":null})");
  s.add("file-huge-count", byte(2) + R"({"v":1,"salt":"AAAA","iter":2147483647,"nonce":null,"data":"AAAA"})");
}

void rpcSeeds(const fs::path& root) {
  Seeds s(root, "rpc");
  // A leading 0 marks the {"method", "args"} body form, and 1 marks the [name, args] array form.
  s.add("body-chats", byte(0) + R"({"method":"chats","args":[]})");
  s.add("body-send", byte(0) + R"({"method":"send","args":["c-alice-bob","привет"]})");
  s.add("body-history", byte(0) + R"({"method":"history","args":["c-alice-bob"]})");
  s.add("body-delete", byte(0) + R"({"method":"deleteMessage","args":["c-alice-bob","2"]})");
  s.add("body-ttl", byte(0) + R"({"method":"setTTL","args":["c-alice-bob","3600"]})");
  s.add("body-unlock", byte(0) + R"({"method":"unlockVault","args":["pw"]})");
  s.add("body-login", byte(0) + R"({"method":"login","args":["http://x","alice","0123456789",""]})");
  s.add("body-trailing", byte(0) + R"({"method":"me"} trailing)");
  s.add("array-phone-history", byte(1) + R"(["phoneHistory",["c-alice-bob"]])");
  s.add("array-phone-ttl", byte(1) + R"(["phoneSetTTL",["c-alice-bob","-5"]])");
  s.add("array-logout", byte(1) + R"(["logout",[]])");
  s.add("array-null-args", byte(1) + R"(["clearChat",[null]])");
}

void loopbackSeeds(const fs::path& root) {
  Seeds s(root, "loopback");
  // {host}, {key} and {launch} stay literal here; the loopback target fills them in per input.
  const std::string host = "Host: {host}\r\n";
  s.add("launch", "GET / HTTP/1.1\r\n" + host + "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n\r\n");
  // The same launch key is sent twice on one connection: the first request trades it, and the
  // second meets a spent key.
  s.add("session", "POST /session HTTP/1.1\r\n" + host + "X-Zivra-Key: {launch}\r\nContent-Length: 0\r\n\r\n"
                   "POST /session HTTP/1.1\r\n" + host + "X-Zivra-Key: {launch}\r\nContent-Length: 0\r\n\r\n");
  s.add("page", "GET /app.js HTTP/1.1\r\n" + host + "X-Zivra-Key: {key}\r\n\r\n");
  const std::string body = R"({"method":"chats","args":[]})";
  s.add("rpc", "POST /rpc HTTP/1.1\r\n" + host + "X-Zivra-Key: {key}\r\nOrigin: http://{host}\r\n"
               "Sec-Fetch-Site: same-origin\r\nContent-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body);
  s.add("rpc-chunked", "POST /rpc HTTP/1.1\r\n" + host + "X-Zivra-Key: {key}\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n0\r\n\r\n");
  s.add("poll-keep-alive", "GET /poll HTTP/1.1\r\n" + host + "X-Zivra-Key: {key}\r\n\r\nGET /poll HTTP/1.1\r\n" +
                               host + "X-Zivra-Key: {key}\r\n\r\n");
  s.add("attach", "GET /attach/x?name=a%20b HTTP/1.1\r\n" + host + "X-Zivra-Key: {key}\r\n\r\n");
  // With no {host} placeholder, the Host header stays foreign after filling.
  s.add("foreign-host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  s.add("index-redirect", "GET /sub/index.html HTTP/1.1\r\n" + host + "\r\n");
}

void apiAnswerSeeds(const fs::path& root) {
  Seeds s(root, "api_answer");
  s.add("auth", byte(0) + R"({"uid":"u1","login":"alice","token":"t","device_id":1,"is_admin":false})");
  // Pick 1 also runs filterAndDecode with split 1 % body.size() = 1, cutting the body after its
  // first byte.
  s.add("sync", byte(1) + R"({"messages":[{"id":5,"conv_id":"c","seq":1,"sender_id":"u2","sender_device":1,)"
                          R"("kind":"msg","content":"{}","created_at":1,"expires_at":0}],"next_cursor":5})");
  s.add("conversation", byte(2) + R"({"id":"c","kind":"direct","last_seq":3,"peers":[{"uid":"u2","login":"bob"}]})");
  s.add("envelope-wrong-type", byte(3) + R"({"id":"5","seq":1.5})");
  s.add("peer", byte(4) + R"({"uid":"u2","login":"bob","display_name":null})");
  s.add("bundles", byte(5) + R"({"devices":[{"uid":"u2","device_id":1,"bundle":{"registration_id":7,)"
                             R"("identity_key":"AAAA","signing_key":"AAAA","signed_pre_key":"AAAA",)"
                             R"("signed_pre_key_id":3,"spk_signature":"AAAA"},"one_time_key":{"id":5,"pub":"!!"}}]})");
  // Pick 6 falls to the default case, so readError gets status 400 + 6 = 406.
  s.add("error-json", byte(6) + R"({"error":"invalid login or password"})");
  // 13 % 7 = 6 also reaches readError, here with status 413 and a body that is not JSON.
  s.add("error-text", byte(13) + "  too many requests \n");
}

void devserverSeeds(const fs::path& root) {
  Seeds s(root, "devserver");
  // method indexes GET, POST, PUT, DELETE, HEAD, PATCH, OPTIONS, and caller is 0 Alice, 1 Bob, 2
  // no token, 3 a forged token.
  auto req = [](int method, int caller, const std::string& path, const std::string& body) {
    return byte(method) + byte(caller) + piece(path) + body;
  };
  s.add("register", req(1, 2, "/v1/auth/register", R"({"login":"carol","password":"0123456789ab","device_id":1})"));
  s.add("login", req(1, 2, "/v1/auth/login", R"({"login":"alice","password":"0123456789ab","device_id":2})"));
  // {bob} becomes Bob's user id before the request is built.
  s.add("me", req(0, 0, "/v1/me?uid={bob}", ""));
  s.add("lookup", req(0, 0, "/v1/lookup?login=bob", ""));
  s.add("put-keys", req(2, 1, "/v1/keys", R"({"device_id":1,"device_name":"x","registration_id":7,)"
                                        R"("identity_key":"AAAA","signing_key":"AAAA","signed_pre_key":"AAAA",)"
                                        R"("signed_pre_key_id":3,"spk_signature":"AAAA","one_time_keys":{"ec:5":"AAAA"}})"));
  s.add("get-keys", req(0, 0, "/v1/keys/{bob}", ""));
  s.add("conversations", req(0, 0, "/v1/conversations", ""));
  // ttl_sec 60 asks for a message that expires after sixty seconds.
  s.add("send", req(1, 0, "/v1/conversations/{conv}/messages",
                    R"({"kind":"msg","payload":{"{bob}/1":"{}"},"ttl_sec":60})"));
  s.add("messages", req(0, 1, "/v1/conversations/{conv}/messages?limit=5&before=9", ""));
  s.add("sync", req(0, 1, "/v1/sync?after_id=0", ""));
  s.add("attachment", req(1, 0, "/v1/attachments", R"({"conv_id":"{conv}","size":3,"encrypted":true})"));
  // Caller 3 sends the token "forged", so the bearer check refuses this request.
  s.add("forged", req(0, 3, "/v1/conversations", ""));
  s.add("health", req(0, 2, "/v1/health", ""));
}

}  // namespace
}  // namespace zivra::fuzz

int main(int argc, char** argv) {
  using namespace zivra::fuzz;
  // Exactly one argument, the corpus root, is accepted. Anything else prints the usage and exits
  // with 2.
  if (argc != 2) {
    std::cerr << "usage: fuzz_make_corpus DIR\n";
    return 2;
  }
  const std::filesystem::path root = argv[1];
  const SessionPair& pair = sessionPair();
  // The pair is reset once, before any seeds are made, so the envelope and vault seeds come from
  // the same session state.
  pair.reset();
  envelopeSeeds(root, pair);
  payloadSeeds(root);
  vaultSeeds(root, pair);
  rpcSeeds(root);
  loopbackSeeds(root);
  apiAnswerSeeds(root);
  devserverSeeds(root);
  return 0;
}
