/*
 * Tests the server client in three layers: the pure helpers (humanError, the two escapers, the
 * body writer and readers, LongTextFilter), then the API class against test servers, then the API
 * against a real dev server process. ScriptedServer records every request and answers with a
 * settable status, body, content type and headers; RawServer sends fixed bytes and then acts by
 * its After mode, and counts connections. Each test builds its own servers before the API, since
 * the API is built from their URL. The helpers errorOf and bodyOf turn a result into its Error and
 * a recorded request into parsed JSON.
 */
#include "server/api.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/base64.h"
#include "crypto/crypto_prims.h"
#include "devserver_process.h"
#include "raw_server.h"
#include "scripted_server.h"
#include "protocol/x3dh.h"

namespace zivra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::RawServer;
using testing::RecordedRequest;
using testing::ScriptedReply;
using testing::ScriptedServer;

// The prefix every transport-level failure carries: no connection, a refused certificate, a
// cancelled request, a forbidden scheme, a token that cannot go into a header. Server answers with
// a status never carry it, which is how the tests tell the two apart with starts_with.
constexpr std::string_view kNoConnection = "нет связи с сервером: ";

// Gives the error of a result that is expected to fail. It never throws: on a value it records a
// test failure and returns a default Error, so the caller's own comparisons fail too instead of
// aborting the test.
template <class T>
Error errorOf(const std::expected<T, Error>& r) {
  EXPECT_FALSE(r.has_value()) << "expected an error";
  return r.has_value() ? Error{} : r.error();
}

// json::parse throws on text that is not JSON, so this is only used on requests that sent a JSON
// body. Comparing parsed trees makes the order of members irrelevant.
json bodyOf(const RecordedRequest& r) { return json::parse(r.body); }

// Each row is checked twice: humanError alone must give the text, and the Error built by apiError
// must carry that same text, the unchanged status and the kind.
TEST(HumanError, RowsInOrder) {
  using K = ErrorKind;
  struct Case {
    int status;
    std::string message;
    std::string want;
    ErrorKind kind;
  };
  // A known message wins over the status (500 with "too many" is Limited); known messages match
  // only exactly. An unknown non-empty message is passed on as is with kind Foreign. An empty
  // message falls back to the status: 401 reads as an expired session, 413 as a too-large file,
  // any 5xx as a server error, and anything else as the bare code, which keeps kinds by status
  // (404 NotFound, 409 Conflict, 0 Invalid).
  const std::vector<Case> cases = {
      {403, "invite code required", "для регистрации нужен код приглашения", K::Invalid},
      {400, "invalid or already used invite code", "код приглашения неверный или уже использован", K::Invalid},
      {409, "login already taken", "этот логин уже занят", K::Conflict},
      {400, "login must be 3-32 chars", "логин: 3–32 символа, латиница в нижнем регистре, цифры и _", K::Invalid},
      {400, "password must be at least 10 characters", "пароль аккаунта — минимум 10 символов", K::Invalid},
      {401, "invalid login or password", "неверный логин или пароль", K::Auth},
      {429, "too many requests", "слишком много попыток, попробуйте позже", K::Limited},
      {500, "too many", "слишком много попыток, попробуйте позже", K::Limited},  // message before status
      {401, "", "сессия истекла — войдите заново", K::Auth},
      {401, "token expired", "сессия истекла — войдите заново", K::Auth},
      {413, "", "файл слишком большой для сервера", K::Invalid},
      {500, "boom", "ошибка на сервере, попробуйте ещё раз", K::Server},
      {503, "", "ошибка на сервере, попробуйте ещё раз", K::Server},
      {404, "no such thing", "no such thing", K::Foreign},
      {404, "", "сервер ответил кодом 404", K::NotFound},
      {409, "", "сервер ответил кодом 409", K::Conflict},
      {0, "", "сервер ответил кодом 0", K::Invalid},
      {400, "Invalid Login Or Password", "Invalid Login Or Password", K::Foreign},  // case matters
  };
  // Status and message go into the failure text so a broken row can be found in the table.
  for (const Case& c : cases) {
    EXPECT_EQ(humanError(c.status, c.message), c.want) << c.status << " " << c.message;
    const Error e = apiError{c.status, c.message}.error();
    EXPECT_EQ(e.text, c.want);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.kind, c.kind) << c.status << " " << c.message;
  }
}

// queryEscape is form encoding: space becomes "+", every reserved character including "+" is
// percent-encoded, unreserved ones stay, and a multibyte character is escaped byte by byte ("я" is
// the two bytes D1 8F). pathEscape writes space as %20, escapes "/", "?", "#", ";", "," and "%",
// but keeps "$&+:=@"; ".." comes out unchanged.
TEST(APIEscaping, QueryAndPath) {
  EXPECT_EQ(queryEscape("ann lee"), "ann+lee");
  EXPECT_EQ(queryEscape("a+b&c=d/e?f#g"), "a%2Bb%26c%3Dd%2Fe%3Ff%23g");
  EXPECT_EQ(queryEscape("Az09-_.~"), "Az09-_.~");
  EXPECT_EQ(queryEscape("я"), "%D1%8F");
  EXPECT_EQ(pathEscape("u/1"), "u%2F1");
  EXPECT_EQ(pathEscape("a b?c#d;e,f%"), "a%20b%3Fc%23d%3Be%2Cf%25");
  EXPECT_EQ(pathEscape("Az09-_.~$&+:=@"), "Az09-_.~$&+:=@");
  EXPECT_EQ(pathEscape(".."), "..");
}

// The dev server writes the answers and the client reads them through the
// same member lists: whatever one side writes, the other reads back whole.
template <class T>
std::string reread(const T& record) {
  // Write, read back, write again: comparing the second text with a single write shows any member
  // that one side drops or changes. A read failure yields a marked string that can never equal
  // JSON.
  auto read = readBody<T>(bytesOf(writeBody(record)));
  return read ? writeBody(*read) : "unreadable: " + read.error().text;
}

TEST(Wire, AnswersReadBackAsWritten) {
  // One envelope used twice in SyncResponse and once in MessageList, so list order and repeated
  // elements are exercised too.
  const EnvelopeDTO e{7, "c-1", 3, "u1", 2, "msg", "{\"v\":1}", 1700000000000, 0};
  const BundleKeys keys{9, "ik", "sk", "spk", 4, "sig"};
  const auto cases = {
      std::pair{writeBody(AuthResult{"u1", "ann", "tok", 2, true}), reread(AuthResult{"u1", "ann", "tok", 2, true})},
      std::pair{writeBody(UserRecord{"u1", "ann"}), reread(UserRecord{"u1", "ann"})},
      std::pair{writeBody(SyncResponse{{e, e}, 7}), reread(SyncResponse{{e, e}, 7})},
      std::pair{writeBody(MessageList{{e}}), reread(MessageList{{e}})},
      std::pair{writeBody(ConversationList{{{"c-1", "direct", 3, {{"u2", "bob", "Bob"}}}}}),
                reread(ConversationList{{{"c-1", "direct", 3, {{"u2", "bob", "Bob"}}}}})},
      // A device whose one-time keys are used up is written with a null one.
      std::pair{writeBody(DeviceList{{{"u2", 1, keys, OneTimeKey{5, "otk"}}, {"u2", 2, keys, std::nullopt}}}),
                reread(DeviceList{{{"u2", 1, keys, OneTimeKey{5, "otk"}}, {"u2", 2, keys, std::nullopt}}})},
      std::pair{writeBody(UploadTicket{"a-1", "up"}), reread(UploadTicket{"a-1", "up"})},
      std::pair{writeBody(MessageSeq{12}), reread(MessageSeq{12})},
  };
  // written and readBack are both texts from writeBody, so the comparison is byte for byte.
  for (const auto& [written, readBack] : cases) EXPECT_EQ(readBack, written);
  // Round-trip equality alone would pass even if both sides dropped the member, so the null is
  // looked for literally in the text.
  EXPECT_NE(writeBody(DeviceList{{{"u2", 2, keys, std::nullopt}}}).find(R"("one_time_key":null)"), std::string::npos);
}

// Long strings give way to the mark wherever the chunks of the answer
// happen to break (inside an escape, right at a quote), and nothing else
// moves: the filtered text reads as the original would, long texts aside.
TEST(Wire, LongTextsAreCutOutWhereverTheChunksBreak) {
  // Forty characters against the limit of 32 given to the filter below, so this text is cut and
  // the short escaped one is not.
  const std::string longText(40, 'x');
  const std::string escaped = R"(a\"b\\)";  // ends in an escaped backslash, not an escaped quote
  // The "conv" value starts with an escaped quote followed by "}", so a filter that took that
  // quote as the end of the string would cut in the wrong place; the whole value, 43 characters,
  // is over the limit and must become the mark.
  const std::string body = R"({"messages":[{"id":1,"content":")" + longText + R"("},{"id":2,"content":")" + escaped +
                           R"(","conv":"\"})" + longText + R"("}],"next_cursor":2})";
  const std::string want = R"({"messages":[{"id":1,"content":"\u0001oversize"},{"id":2,"content":")" + escaped +
                           R"(","conv":"\u0001oversize"}],"next_cursor":2})";
  // One byte per feed splits every escape and every quote from what precedes it; two and seven
  // break elsewhere; the whole body in one feed is the plain case. Each pass uses a fresh filter,
  // since a filter carries state between feeds.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}, body.size()}) {
    SCOPED_TRACE(chunk);
    LongTextFilter filter(32);
    Bytes out;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      // Clamps the last piece: with chunk 7 the final feed gets whatever remains of the body.
      const std::size_t n = std::min(chunk, body.size() - at);
      filter.feed(body.data() + at, n, out);
    }
    // The same output for every chunking: the filter's decisions never depend on where a feed
    // ends.
    EXPECT_EQ(textOf(out), want);
  }
  // The filtered text must still parse: the mark is written as a JSON escape, and kept strings
  // come back decoded (the second content is the six characters a, quote, b and one backslash).
  auto read = readBody<SyncResponse>(bytesOf(want));
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->messages.size(), 2u);
  EXPECT_EQ(read->messages[0].content, kOversizeMark);
  EXPECT_EQ(read->messages[1].content, "a\"b\\");
  EXPECT_EQ(read->messages[1].conv, kOversizeMark);
}

// Envelope lists keep only envelopes, and a bounded number of them; what an
// element holds beyond an envelope's members is passed over.
TEST(Wire, EnvelopeListsKeepEnvelopesOnly) {
  // The "extra" member holds nested arrays and objects that must be skipped whole. In "messages",
  // the empty object, the null and the envelope with id 0 are not kept, and the one with id 3
  // keeps its known members while "junk" is skipped.
  std::string body = R"({"extra":[{"a":[1,{}]}],"messages":[{},null,{"id":0},{"id":3,"junk":{"deep":[1,2]},"kind":"msg"})";
  // Adds kMostEnvelopes + 10 envelopes with ids from 4 upward, so with id 3 there are
  // kMostEnvelopes + 11 candidates and only the first kMostEnvelopes survive.
  for (std::size_t id = 4; id < 4 + kMostEnvelopes + 10; ++id) body += R"(,{"id":)" + std::to_string(id) + "}";
  body += R"(],"next_cursor":7})";
  auto read = readBody<SyncResponse>(bytesOf(body));
  ASSERT_TRUE(read) << read.error().text;
  ASSERT_EQ(read->messages.size(), kMostEnvelopes);
  EXPECT_EQ(read->messages.front().id, 3);
  EXPECT_EQ(read->messages.front().kind, "msg");
  // With N as kMostEnvelopes, the kept ids run from 3 to N + 2, which is exactly N envelopes; the
  // rest of the list is dropped.
  EXPECT_EQ(read->messages.back().id, static_cast<std::int64_t>(kMostEnvelopes) + 2);
  EXPECT_EQ(read->next_cursor, 7);  // as the server said; the engine decides what it is worth

  // Cut at the answer limit: the whole envelopes before the cut still count.
  auto cut = readBody<SyncResponse>(bytesOf(R"({"messages":[{"id":1},{"id":2},{"id":3,"con)"));
  // readBody itself accepts a list that breaks off inside an element and keeps the whole ones
  // before it; through api->sync a broken-off body is an error (see the list table further down).
  ASSERT_TRUE(cut) << cut.error().text;
  ASSERT_EQ(cut->messages.size(), 2u);
  EXPECT_EQ(cut->messages.back().id, 2);
}

// Any number of trailing slashes goes, both in the constructor and in setBase. A fresh API has no
// token and device 0.
TEST(API, BaseLosesTrailingSlashes) {
  EXPECT_EQ(std::make_shared<API>("https://chat.example///")->base(), "https://chat.example");
  auto api = std::make_shared<API>("x");
  api->setBase("http://h:1/");
  EXPECT_EQ(api->base(), "http://h:1");
  EXPECT_EQ(api->token(), "");
  EXPECT_EQ(api->device(), 0);
}

// The same scripted server answers each row in turn, so one API and its connection serve the whole
// table.
TEST(API, ErrorStatusesMapToTexts) {
  struct Case {
    int status;
    std::string body;
    std::string contentType;
    std::string want;
  };
  // A plain-text body is trimmed of surrounding whitespace and used as the message; an HTML body
  // on 502 still reads as a server error; a JSON body whose "error" is empty or not a string is
  // taken whole as the message, with the usual mapping after that.
  const std::vector<Case> cases = {
      {401, R"({"error":"invalid login or password"})", "application/json", "неверный логин или пароль"},
      {401, "", "text/plain", "сессия истекла — войдите заново"},
      {404, "", "text/plain", "сервер ответил кодом 404"},
      {404, "  page not found \n", "text/plain", "page not found"},
      {502, "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html",
       "ошибка на сервере, попробуйте ещё раз"},
      {400, "\tbad request body\r\n", "text/plain", "bad request body"},
      {400, R"({"error":""})", "application/json", R"({"error":""})"},  // empty member: the body
      {409, R"({"error":42})", "application/json", R"({"error":42})"},
  };
  ScriptedServer server;
  auto api = std::make_shared<API>(server.url());
  for (const Case& c : cases) {
    server.setDefault({c.status, c.body, c.contentType});
    // doRequest is the raw request with a method string; the typed helpers below go through it.
    const Error e = errorOf(api->doRequest("GET", "/v1/anything"));
    EXPECT_EQ(e.text, c.want) << c.status << " " << c.body;
    EXPECT_EQ(e.status, c.status);
  }
}

TEST(API, SuccessfulBodiesAndDecoding) {
  ScriptedServer server;
  auto api = std::make_shared<API>(server.url());

  server.setDefault({200, ""});
  // An empty 200 is fine where nothing is read (get and post without a type) but not where a
  // record is expected.
  EXPECT_TRUE(api->get("/v1/x").has_value());
  EXPECT_TRUE(api->post("/v1/x", std::nullopt).has_value());
  const Error empty = errorOf(api->get<AuthResult>("/v1/x"));
  EXPECT_FALSE(empty.text.empty());
  // The failure lies in reading, not in HTTP, so it carries status 0 and the Network kind.
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.kind, ErrorKind::Network);
  EXPECT_FALSE(api->post<AuthResult>("/v1/x", std::nullopt).has_value());

  // A 3xx is not followed, and not taken for a success either.
  server.setDefault({304, ""});
  // The text of an unfollowed 3xx includes the reason phrase, not only the code.
  EXPECT_EQ(errorOf(api->get("/v1/x")).text, "сервер ответил кодом 304 Not Modified");

  // Unknown members are ignored and missing ones keep their defaults, as the next lines check.
  server.setDefault({200, R"({"uid":"u1","token":"t","extra":[1,2]})"});
  auto lenient = api->get<AuthResult>("/v1/x");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().text;
  EXPECT_EQ(lenient->uid, "u1");
  EXPECT_EQ(lenient->token, "t");
  EXPECT_EQ(lenient->login, "");
  EXPECT_EQ(lenient->device_id, 0);

  // Wrong types (string for a number, number for a string, number for a bool, a fraction for an
  // integer), a top-level array and a cut body all fail as Network.
  for (const char* wrong : {R"({"uid":5})", R"({"device_id":"2"})", R"({"is_admin":1})", "[1]",
                            R"({"device_id":1.5})", "{\"uid\":"}) {
    server.setDefault({200, wrong});
    EXPECT_EQ(errorOf(api->get<AuthResult>("/v1/x")).kind, ErrorKind::Network) << wrong;
  }
  // The user reads Russian, never the decoder's words: a body that breaks
  // off says so, any other fault says the answer did not read.
  const struct {
    const char* body;
    const char* want;
  } worded[] = {
      {R"({"uid":5})", "ответ сервера не читается"},
      {R"({"device_id":18446744073709551615})", "ответ сервера не читается"},
      {"not json", "ответ сервера не читается"},
      {R"({"uid":"u1"} trailing)", "ответ сервера не читается"},
      {R"({"uid":"u1")", "ответ сервера оборван"},
      {"", "ответ сервера оборван"},
  };
  for (const auto& w : worded) {
    server.setDefault({200, w.body});
    EXPECT_EQ(errorOf(api->get<AuthResult>("/v1/x")).text, w.want) << w.body;
  }
  // Envelope lists are read by a reader of their own, to the same words.
  const struct {
    const char* body;
    const char* want;
  } lists[] = {
      {R"({"messages":[{"id":1}],"next_cursor":"9"})", "ответ сервера не читается"},
      {R"({"messages":[{"id":"1"}]})", "ответ сервера не читается"},
      {R"({"messages":{}})", "ответ сервера не читается"},
      {R"([{},{}])", "ответ сервера не читается"},
      {"not json", "ответ сервера не читается"},
      {R"({"messages":[{"id":1,"content":"ab)", "ответ сервера оборван"},
      {"", "ответ сервера оборван"},
  };
  for (const auto& w : lists) {
    server.setDefault({200, w.body});
    const Error e = errorOf(api->sync(0));
    EXPECT_EQ(e.text, w.want) << w.body;
    EXPECT_EQ(e.kind, ErrorKind::Network) << w.body;
  }
}

// With no token there is no Authorization header, and with no body (nullopt) no Content-Type and
// an empty body.
TEST(API, HeadersFollowTokenAndBody) {
  ScriptedServer server;
  server.setDefault({200, "{}"});
  auto api = std::make_shared<API>(server.url());

  ASSERT_TRUE(api->post("/v1/auth/logout", std::nullopt).has_value());
  RecordedRequest bare = server.last();
  EXPECT_EQ(bare.method, "POST");
  EXPECT_FALSE(bare.hasHeader("Authorization"));
  EXPECT_FALSE(bare.hasHeader("Content-Type"));
  EXPECT_EQ(bare.body, "");

  api->setToken("tok-1");
  ASSERT_TRUE(api->post("/v1/x", std::string(R"({"a":1})")).has_value());
  RecordedRequest full = server.last();
  EXPECT_EQ(full.header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(full.header("Content-Type"), "application/json");
  EXPECT_EQ(bodyOf(full), json({{"a", 1}}));

  // A GET carries the token but never a Content-Type, since it has no body.
  ASSERT_TRUE(api->get("/v1/x").has_value());
  EXPECT_EQ(server.last().method, "GET");
  EXPECT_EQ(server.last().header("Authorization"), "Bearer tok-1");
  EXPECT_FALSE(server.last().hasHeader("Content-Type"));

  // A token is not allowed to smuggle extra header lines.
  api->setToken("t\r\nX-Evil: 1");
  // The request count before the call shows that the refused token kept the request from reaching
  // the server at all.
  const std::size_t before = server.requests().size();
  EXPECT_TRUE(errorOf(api->get("/v1/x")).text.starts_with(kNoConnection));
  EXPECT_EQ(server.requests().size(), before);
}

// The test relies on the scoped server being gone at its closing brace, so its URL then points at
// nothing listening.
TEST(API, UnreachableServer) {
  std::string url;
  {
    ScriptedServer gone;
    url = gone.url();
  }
  auto api = std::make_shared<API>(url);
  const Error e = errorOf(api->get("/v1/x"));
  EXPECT_EQ(e.text, std::string(kNoConnection) + "сервер не отвечает");
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.kind, ErrorKind::Network);

  // A name nobody can resolve (the .invalid domain is reserved for that).
  const Error unnamed = errorOf(std::make_shared<API>("http://zivra-test.invalid")->get("/v1/x"));
  EXPECT_EQ(unnamed.text, std::string(kNoConnection) + "адрес сервера не найден");
  EXPECT_EQ(unnamed.kind, ErrorKind::Network);

  // A base that is no address at all fails before anything is sent.
  auto bad = std::make_shared<API>("not an address");
  // A malformed base is a build failure, not a transport one: no connection prefix, and kind
  // Foreign rather than Network.
  const Error built = errorOf(bad->get("/v1/x"));
  EXPECT_FALSE(built.text.empty());
  EXPECT_FALSE(built.text.starts_with(kNoConnection)) << built.text;
  EXPECT_EQ(built.kind, ErrorKind::Foreign);  // curl's words, for the sign-in form to map

  // Only HTTP and HTTPS are spoken, whatever the base says.
  auto file = std::make_shared<API>("file:///etc");
  // The file scheme is refused the same way as an unreachable server, with the connection prefix.
  EXPECT_TRUE(errorOf(file->get("/passwd")).text.starts_with(kNoConnection));
}

// The answer is 4096 bytes over kBodyLimit; doRequest returns a success holding exactly the first
// kBodyLimit bytes rather than failing.
TEST(API, BodyIsCutAtLimit) {
  ScriptedServer server;
  server.setDefault({200, std::string(API::kBodyLimit + 4096, 'x'), "text/plain"});
  auto api = std::make_shared<API>(server.url());
  auto body = api->doRequest("GET", "/big");
  ASSERT_TRUE(body.has_value()) << body.error().text;
  EXPECT_EQ(body->size(), API::kBodyLimit);
}

// A redirect is an error in its own right: neither the password of a sign-in
// nor the keys reach the target, and nothing reads as done.
TEST(API, RedirectsAreNeverFollowed) {
  // target only counts requests; redirector points its Location header at the sign-in path on
  // target. The token is set so that a followed redirect would have carried it along.
  ScriptedServer target;
  ScriptedServer redirector;
  auto api = std::make_shared<API>(redirector.url());
  api->setToken("bearer-1");
  const struct {
    int status;
    const char* line;
  } cases[] = {{301, "301 Moved Permanently"}, {302, "302 Found"},          {303, "303 See Other"},
               {307, "307 Temporary Redirect"}, {308, "308 Permanent Redirect"}};
  // Each redirect code is tried on three calls with different error shapes: sign-in gives the code
  // with its reason phrase and kind Network, putKeys just fails, and the download adds its own
  // prefix.
  for (const auto& c : cases) {
    redirector.setDefault({c.status, "", "text/plain", {{"Location", target.url() + "/v1/auth/login"}}});
    const Error signIn = errorOf(api->login("ann", "correct horse battery"));
    EXPECT_EQ(signIn.text, std::string("сервер ответил кодом ") + c.line);
    EXPECT_EQ(signIn.status, c.status);
    EXPECT_EQ(signIn.kind, ErrorKind::Network);
    EXPECT_FALSE(api->putKeys(DeviceKeys{}, {}).has_value()) << c.status;
    EXPECT_EQ(errorOf(api->downloadAttachment("a")).text, std::string("файл недоступен: ") + c.line);
  }
  // Checked after all five codes: no call of any kind reached the target.
  EXPECT_TRUE(target.requests().empty());
}

// A success whose body broke off is no success; an error status stays that
// error even when its body broke off.
TEST(API, AnswerCutShortAfterItsHeader) {
  // The header promises 100 bytes and five arrive before the connection ends: a 200 whose body is
  // short is a transport failure with the broken-off text.
  RawServer okCut("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a\":");
  const Error e = errorOf(std::make_shared<API>(okCut.url())->get("/v1/keys"));
  EXPECT_TRUE(e.text.starts_with(kNoConnection)) << e.text;
  EXPECT_EQ(e.text, std::string(kNoConnection) + "ответ сервера оборван");
  EXPECT_EQ(e.kind, ErrorKind::Network);

  // A short body on 500 still maps by its status to the server error text.
  RawServer errorCut("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\noops");
  EXPECT_EQ(errorOf(std::make_shared<API>(errorCut.url())->get("/v1/keys")).text, "ошибка на сервере, попробуйте ещё раз");
}

// A complete 200 with a two-byte body, the smallest answer the typed calls accept.
constexpr std::string_view kEmptyAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";

// A poll every two seconds must not cost a connection (over HTTPS, a
// handshake) each time: the client keeps its connection between requests.
TEST(API, RequestsShareOneConnection) {
  // Serve answers every request on the same connection, so the count shows whether the client
  // reconnected.
  RawServer server(std::string(kEmptyAnswer), RawServer::After::Serve);
  auto api = std::make_shared<API>(server.url());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(api->get("/v1/keys").has_value()) << i;
  EXPECT_EQ(server.connections(), 1);
}

// A kept connection the server has closed costs a fresh connection, never a
// failed request: whether the close was there to see before sending (Close)
// or came only once the request had gone out on it (DropNext).
TEST(API, AConnectionTheServerClosedGivesWayToAFreshOne) {
  // Close and DropNext are two ways for a kept connection to die between requests; each API gets
  // three requests against a fresh server.
  for (const auto after : {RawServer::After::Close, RawServer::After::DropNext}) {
    RawServer server(std::string(kEmptyAnswer), after);
    auto api = std::make_shared<API>(server.url());
    for (int i = 0; i < 3; ++i) {
      const Status s = api->get("/v1/keys");
      EXPECT_TRUE(s.has_value()) << static_cast<int>(after) << " #" << i << ": " << (s ? std::string() : s.error().text);
    }
    // Three connections for three requests: every request after the first had to reconnect, and
    // none of them failed.
    EXPECT_EQ(server.connections(), 3) << static_cast<int>(after);
  }
}

TEST(API, DownloadIsBoundedAsItStreams) {
  ScriptedServer server;
  // A download of exactly kAttachmentLimit bytes is still accepted whole.
  server.setDefault({200, std::string(API::kAttachmentLimit, 'x'), "application/octet-stream"});
  auto largest = std::make_shared<API>(server.url())->downloadAttachment("a");
  ASSERT_TRUE(largest.has_value()) << largest.error().text;
  EXPECT_EQ(largest->size(), API::kAttachmentLimit);

  // Announces twice the bound, sends a little more than it, then stalls: only
  // a client that counts as it reads comes back before the 600-s time-out.
  const std::size_t announced = 2 * API::kAttachmentLimit;
  // Hold keeps the connection open without sending more, so a client waiting for the announced
  // length would sit until its time-out.
  RawServer flood("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(announced) + "\r\n\r\n" +
                      std::string(API::kAttachmentLimit + 4096, 'x'),
                  RawServer::After::Hold);
  const Error e = errorOf(std::make_shared<API>(flood.url())->downloadAttachment("a"));
  // The limit is checked on the bytes received, not on Content-Length, and the error comes back
  // before the stall matters.
  EXPECT_EQ(e.text, "файл недоступен: больше 40 МБ");
}

// A stalled server must not hold a caller for the 45-s time-out once the
// request is cancelled; "done" here means well inside it.
template <class F>
auto within(std::chrono::seconds limit, F call) {
  // Runs the call on its own thread and waits at most limit. If it is not ready the failure is
  // recorded, but get() still blocks until the call returns.
  auto f = std::async(std::launch::async, std::move(call));
  EXPECT_EQ(f.wait_for(limit), std::future_status::ready) << "the request was not aborted";
  return f.get();
}

TEST(API, CancelAbortsRequestsInFlightAndRefusesLaterOnes) {
  // Hold with an empty reply accepts the connection and never answers.
  RawServer silent("", RawServer::After::Hold);
  auto api = std::make_shared<API>(silent.url());
  auto pending = std::async(std::launch::async, [&] { return api->get("/v1/sync"); });
  while (silent.connections() == 0) std::this_thread::sleep_for(10ms);
  api->cancel();
  const Status aborted = within(10s, [&] { return pending.get(); });
  EXPECT_EQ(errorOf(aborted).text, std::string(kNoConnection) + std::string(API::kCancelledText));
  EXPECT_EQ(errorOf(aborted).kind, ErrorKind::Network);

  // Refused before anything is sent, transfers included.
  EXPECT_EQ(errorOf(api->get("/v1/sync")).text, std::string(kNoConnection) + std::string(API::kCancelledText));
  EXPECT_EQ(errorOf(api->downloadAttachment("a")).text, API::kCancelledText);
  EXPECT_EQ(silent.connections(), 1);
  EXPECT_TRUE(api->cancelled());
}

// A stop token ends only the sync it was given: the API is not marked cancelled, and after setBase
// to a live server the next request succeeds.
TEST(API, AStopTokenAbortsOnlyItsOwnRequest) {
  RawServer silent("", RawServer::After::Hold);
  ScriptedServer live;
  auto api = std::make_shared<API>(silent.url());
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] { return api->sync(0, stop.get_token()); });
  while (silent.connections() == 0) std::this_thread::sleep_for(10ms);
  stop.request_stop();
  const auto aborted = within(10s, [&] { return pending.get(); });
  EXPECT_EQ(errorOf(aborted).text, std::string(kNoConnection) + std::string(API::kCancelledText));

  EXPECT_FALSE(api->cancelled());
  api->setBase(live.url());
  EXPECT_TRUE(api->get("/v1/ok").has_value());
}

TEST(APIEndpoints, SignInBodies) {
  ScriptedServer server;
  // One reply serves both sign-in calls, so only the request bodies differ.
  server.setDefault({200, R"({"uid":"u1","login":"ann","token":"tk","device_id":2,"is_admin":false})"});
  auto api = std::make_shared<API>(server.url());
  api->setDevice(2);

  auto reg = api->registerAccount("ann", "password123", "");
  ASSERT_TRUE(reg.has_value()) << reg.error().text;
  EXPECT_EQ(reg->token, "tk");
  EXPECT_EQ(reg->device_id, 2);
  EXPECT_EQ(server.last().target, "/v1/auth/register");
  // Registration sends the device from setDevice and the invite code even when empty; login sends
  // no invite code at all.
  EXPECT_EQ(bodyOf(server.last()),
            json({{"login", "ann"}, {"password", "password123"}, {"device_id", 2}, {"invite_code", ""}}));

  auto in = api->login("ann", "password123");
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->uid, "u1");
  EXPECT_EQ(server.last().target, "/v1/auth/login");
  EXPECT_EQ(bodyOf(server.last()), json({{"login", "ann"}, {"password", "password123"}, {"device_id", 2}}));

  server.setDefault({401, R"({"error":"invalid login or password"})"});
  EXPECT_EQ(errorOf(api->login("ann", "wrong")).text, "неверный логин или пароль");
}

// lookup puts the login in the query, form-escaped; a 404 is a success with an empty uid (no such
// user), while a 500 stays an error.
TEST(APIEndpoints, Lookup) {
  ScriptedServer server;
  auto api = std::make_shared<API>(server.url());

  server.setDefault({200, R"({"uid":"u-7"})"});
  EXPECT_EQ(api->lookup("ann lee").value(), "u-7");
  EXPECT_EQ(server.last().target, "/v1/lookup?login=ann+lee");

  server.setDefault({404, R"({"error":"not found"})"});
  auto missing = api->lookup("nobody");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, "");

  server.setDefault({500, ""});
  EXPECT_EQ(errorOf(api->lookup("ann")).text, "ошибка на сервере, попробуйте ещё раз");
}

TEST(APIEndpoints, FetchBundles) {
  ScriptedServer server;
  // Three devices: a full bundle with a null one-time key, an empty bundle with a key, and no
  // bundle with an undecodable key.
  server.setDefault({200, R"({"devices":[
    {"uid":"u/1","device_id":2,"bundle":{"registration_id":77,"identity_key":"AQIDBA==",
     "signing_key":"-_8","signed_pre_key":"AQIDBA","signed_pre_key_id":9,"spk_signature":"!!"},
     "one_time_key":null},
    {"uid":"u/1","device_id":3,"bundle":{},"one_time_key":{"id":5,"pub":"BQY"}},
    {"uid":"u/1","device_id":4,"one_time_key":{"id":7,"pub":"%%"}}]})"});
  auto api = std::make_shared<API>(server.url());
  auto bundles = api->fetchBundles("u/1");
  ASSERT_TRUE(bundles.has_value()) << bundles.error().text;
  // The uid is path-escaped, so its slash cannot add a path segment.
  EXPECT_EQ(server.last().target, "/v1/keys/u%2F1");
  ASSERT_EQ(bundles->size(), 3u);

  const PreKeyBundle& a = (*bundles)[0];
  EXPECT_EQ(a.UID, "u/1");
  EXPECT_EQ(a.DeviceID, 2);
  EXPECT_EQ(a.Registration, 77);
  EXPECT_EQ(a.IdentityKey, (Bytes{1, 2, 3, 4}));  // standard alphabet with "=" accepted
  // Both base64 alphabets are accepted, padded or not: "-_8" gives FB FF and "AQIDBA" without
  // padding gives 1, 2, 3, 4.
  EXPECT_EQ(a.SigningKey, (Bytes{0xfb, 0xff}));
  EXPECT_EQ(a.SignedPreKey, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(a.SignedPreKeyID, 9);
  EXPECT_TRUE(a.SignedPreKeySig.empty());  // undecodable text becomes an empty key
  EXPECT_EQ(a.OneTimeKeyID, 0);
  EXPECT_FALSE(a.OneTimeKey.has_value());

  EXPECT_EQ((*bundles)[1].OneTimeKeyID, 5);
  EXPECT_EQ((*bundles)[1].OneTimeKey, (Bytes{5, 6}));
  // A device without a bundle is still returned; its key "%%" does not decode, so it has no
  // one-time key.
  EXPECT_FALSE((*bundles)[2].OneTimeKey.has_value());

  server.setDefault({200, R"({"devices":[]})"});
  EXPECT_TRUE(api->fetchBundles("u").value().empty());
}

TEST(APIEndpoints, PutKeys) {
  ScriptedServer server;
  server.setDefault({200, ""});  // not read as JSON
  auto api = std::make_shared<API>(server.url());
  api->setDevice(2);
  DeviceKeys keys;
  keys.IdentityPub = Bytes(32, 1);
  keys.SigningPub = Bytes(32, 2);
  keys.SignedPreKeyPub = Bytes(32, 3);
  keys.SignedPreKeySig = Bytes(64, 4);
  // 4000000000 is above the signed 32-bit range, so the body shows whether the registration id is
  // written without narrowing.
  keys.RegistrationID = 4000000000;
  keys.SignedPreKeyID = 12;

  ASSERT_TRUE(api->putKeys(keys, {}).has_value());
  const RecordedRequest bare = server.last();
  EXPECT_EQ(bare.method, "PUT");
  EXPECT_EQ(bare.target, "/v1/keys");
  EXPECT_EQ(bare.header("Content-Type"), "application/json");
  // The body carries the device from setDevice, the fixed device name "windows" and each public
  // key in standard base64; with no one-time keys there is no "one_time_keys" member.
  EXPECT_EQ(bodyOf(bare), json({{"device_id", 2},
                                {"device_name", "windows"},
                                {"registration_id", 4000000000},
                                {"identity_key", toB64(keys.IdentityPub)},
                                {"signing_key", toB64(keys.SigningPub)},
                                {"signed_pre_key", toB64(keys.SignedPreKeyPub)},
                                {"signed_pre_key_id", 12},
                                {"spk_signature", toB64(keys.SignedPreKeySig)}}));

  const Bytes p1 = genPrivate(), p2 = genPrivate();
  // One-time keys go in as id and private key; the body publishes the public key under "ec:" plus
  // the id, here up to the largest 32-bit unsigned id.
  ASSERT_TRUE(api->putKeys(keys, {{3, p1}, {4294967295, p2}}).has_value());
  EXPECT_EQ(bodyOf(server.last())["one_time_keys"],
            json({{"ec:3", toB64(publicFromPrivate(p1))}, {"ec:4294967295", toB64(publicFromPrivate(p2))}}));

  server.setDefault({400, "bad keys"});
  // A plain-text error body passes through as the message.
  EXPECT_EQ(errorOf(api->putKeys(keys, {})).text, "bad keys");
}

TEST(APIEndpoints, Conversations) {
  ScriptedServer server;
  auto api = std::make_shared<API>(server.url());

  server.setDefault({200, R"({"id":"c-1"})"});
  // The peer goes into the JSON body, so it is not escaped.
  EXPECT_EQ(api->openDirect("u 2").value(), "c-1");
  EXPECT_EQ(server.last().target, "/v1/conversations");
  EXPECT_EQ(bodyOf(server.last()), json({{"peer", "u 2"}}));

  // The second conversation has only an id: missing members, peers included, read as empty.
  server.setDefault({200, R"({"conversations":[{"id":"c-1","kind":"direct","last_seq":4,
    "peers":[{"uid":"u1","login":"ann","display_name":"Ann"},{"uid":"u2","login":"bob"}]},{"id":"c-2"}]})"});
  auto list = api->conversations();
  ASSERT_TRUE(list.has_value()) << list.error().text;
  EXPECT_EQ(server.last().method, "GET");
  EXPECT_EQ(server.last().target, "/v1/conversations");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].last_seq, 4);
  ASSERT_EQ((*list)[0].peers.size(), 2u);
  EXPECT_EQ((*list)[0].peers[1].login, "bob");
  EXPECT_TRUE((*list)[1].peers.empty());
}

TEST(APIEndpoints, MessagesQuery) {
  ScriptedServer server;
  server.setDefault({200, R"({"messages":[{"id":10,"conv":"c/1","seq":3,"sender":"u2","sender_device":2,
    "kind":"msg","content":"{}","created_at":1700000000000,"expires_at":0}]})"});
  auto api = std::make_shared<API>(server.url());

  auto list = api->messages("c/1", 0, 100);
  ASSERT_TRUE(list.has_value()) << list.error().text;
  // The conversation id is path-escaped, and before is left out when it is 0.
  EXPECT_EQ(server.last().target, "/v1/conversations/c%2F1/messages?limit=100");
  ASSERT_EQ(list->size(), 1u);
  const EnvelopeDTO& m = (*list)[0];
  EXPECT_EQ(m.id, 10);
  EXPECT_EQ(m.conv, "c/1");
  EXPECT_EQ(m.seq, 3);
  EXPECT_EQ(m.sender_device, 2);
  EXPECT_EQ(m.created_at, 1700000000000);

  ASSERT_TRUE(api->messages("c", 42, 100).has_value());
  // limit comes first, then before; a negative before is left out as well.
  EXPECT_EQ(server.last().target, "/v1/conversations/c/messages?limit=100&before=42");
  ASSERT_TRUE(api->messages("c", -1, 5).has_value());
  EXPECT_EQ(server.last().target, "/v1/conversations/c/messages?limit=5");
}

TEST(APIEndpoints, SendBodies) {
  ScriptedServer server;
  server.setDefault({200, R"({"seq":17})"});
  auto api = std::make_shared<API>(server.url());
  const std::map<std::string, std::string> payload = {{"u2/2", R"({"v":1})"}, {"u2/3", "e3"}};

  // ttl 0 leaves "ttl_sec" out of the body entirely, as the whole-body comparison shows; the
  // answer's seq is returned.
  auto seq = api->send("c 1", "msg", payload, 0);
  ASSERT_TRUE(seq.has_value()) << seq.error().text;
  EXPECT_EQ(*seq, 17);
  EXPECT_EQ(server.last().target, "/v1/conversations/c%201/messages");
  EXPECT_EQ(bodyOf(server.last()), json({{"kind", "msg"}, {"payload", {{"u2/2", R"({"v":1})"}, {"u2/3", "e3"}}}}));

  // A negative ttl is passed through unchanged; the client does not check it.
  ASSERT_TRUE(api->send("c", "msg", payload, -5).has_value());
  EXPECT_EQ(bodyOf(server.last())["ttl_sec"], -5);
}

TEST(APIEndpoints, SyncMeAndLogout) {
  ScriptedServer server;
  auto api = std::make_shared<API>(server.url());

  server.setDefault({200, R"({"messages":[{"id":5,"kind":"clear"}],"next_cursor":9})"});
  auto sync = api->sync(4);
  ASSERT_TRUE(sync.has_value()) << sync.error().text;
  EXPECT_EQ(server.last().target, "/v1/sync?after_id=4");
  EXPECT_EQ(sync->next_cursor, 9);
  ASSERT_EQ(sync->messages.size(), 1u);
  EXPECT_EQ(sync->messages[0].kind, "clear");

  server.setDefault({200, R"({"login":"bob"})"});
  // loginOf puts the uid in the query: the slash becomes %2F and the space "+".
  EXPECT_EQ(api->loginOf("u/2 x").value(), "bob");
  EXPECT_EQ(server.last().target, "/v1/me?uid=u%2F2+x");

  server.setDefault({500, "down"});
  // logout returns nothing, so a server error is swallowed; the request still goes out.
  api->logout();  // nothing to report, even on failure
  EXPECT_EQ(server.last().method, "POST");
  EXPECT_EQ(server.last().target, "/v1/auth/logout");
}

TEST(APIEndpoints, UploadAttachment) {
  ScriptedServer server;
  // Replies keyed by method and path: the creating POST answers with an id holding a slash and an
  // upload token.
  server.setReply("POST", "/v1/attachments", {200, R"({"id":"a/1","upload_token":"up-9"})"});
  server.setReply("PUT", "/v1/attachments/a/1", {201, "ignored"});
  auto api = std::make_shared<API>(server.url());
  api->setToken("bearer-1");
  const Bytes data = {0, 1, 2, 0xff, 0};

  auto id = api->uploadAttachment("c-1", data);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  EXPECT_EQ(*id, "a/1");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The first request only announces the upload: conversation, size in bytes (5 here) and the
  // encrypted flag, with the account's token.
  EXPECT_EQ(bodyOf(requests[0]), json({{"conv_id", "c-1"}, {"size", 5}, {"encrypted", true}}));
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer bearer-1");
  const RecordedRequest& put = requests[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v1/attachments/a%2F1");
  EXPECT_EQ(put.header("X-Upload-Token"), "up-9");
  EXPECT_EQ(put.header("Content-Type"), "application/octet-stream");
  // The PUT authenticates by the upload token alone; the raw bytes, zeros and 0xFF included, go as
  // the body.
  EXPECT_FALSE(put.hasHeader("Authorization"));
  EXPECT_EQ(put.body, textOf(data));

  server.setReply("PUT", "/v1/attachments/a/1", {413, "too big"});
  // A failing PUT is reported with its status line under the upload prefix, not through the
  // humanError table.
  EXPECT_EQ(errorOf(api->uploadAttachment("c-1", data)).text, "загрузка не удалась: 413 Payload Too Large");

  server.setReply("POST", "/v1/attachments", {413, ""});
  // A 413 on the creating POST goes through humanError instead, giving the too-large text.
  EXPECT_EQ(errorOf(api->uploadAttachment("c-1", data)).text, "файл слишком большой для сервера");
}

TEST(APIEndpoints, DownloadAttachment) {
  ScriptedServer server;
  // Built with an explicit length so the leading zero byte stays in the string.
  const std::string blob("\0\x01zz\xff", 5);
  server.setReply("GET", "/v1/attachments/a/1", {200, blob, "application/octet-stream"});
  auto api = std::make_shared<API>(server.url());
  api->setToken("bearer-1");

  auto data = api->downloadAttachment("a/1");
  ASSERT_TRUE(data.has_value()) << data.error().text;
  EXPECT_EQ(textOf(*data), blob);
  EXPECT_EQ(server.last().target, "/v1/attachments/a%2F1");
  EXPECT_EQ(server.last().header("Authorization"), "Bearer bearer-1");

  server.setDefault({404, R"({"error":"gone"})"});
  // The download error shows the status line; the body's "error" member is not used.
  EXPECT_EQ(errorOf(api->downloadAttachment("zz")).text, "файл недоступен: 404 Not Found");
}

// The page's calls and the sync engine share one API while a sign-in swaps
// the token: every request must carry one whole token, never a torn one.
TEST(API, ConcurrentRequestsWhileTokenChanges) {
  ScriptedServer server;
  // One reply for every request, so any failure can only come from the client side.
  server.setDefault({200, R"({"messages":[],"next_cursor":1})"});
  auto api = std::make_shared<API>(server.url());
  api->setToken("token-a");

  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 15; ++i) {
        if (!api->sync(i).has_value()) ++failures;
      }
    });
  }
  // Runs until all callers are done, changing the token, the device and the base (with a trailing
  // slash that setBase strips) as fast as it can.
  std::thread signIn([&] {
    for (int i = 0; !stop; ++i) {
      api->setToken(i % 2 ? "token-a" : "token-b");
      api->setDevice(i);
      api->setBase(server.url() + "/");
      std::this_thread::yield();
    }
  });
  for (auto& t : callers) t.join();
  stop = true;
  signIn.join();

  EXPECT_EQ(failures, 0);
  const auto requests = server.requests();
  // Six callers times fifteen syncs: every call reached the server exactly once.
  EXPECT_EQ(requests.size(), 90u);
  for (const RecordedRequest& r : requests) {
    const std::string auth = r.header("Authorization");
    EXPECT_TRUE(auth == "Bearer token-a" || auth == "Bearer token-b") << auth;
  }
}

// ---------------------------------------------------------------- against the dev server

// A cheap password hash keeps sign-ups fast under the sanitizers.
std::vector<std::string> devServerArgs() { return {"--pbkdf2-iterations", "1000"}; }

// Thirteen characters, above the ten-character minimum the server checks below.
constexpr std::string_view kPassword = "correct horse";

// A fresh account on the server, with the API signed in as device 2.
std::shared_ptr<API> signUp(const DevServerProcess& server, const std::string& login, AuthResult* out = nullptr) {
  auto api = std::make_shared<API>(server.url() + "/");
  api->setDevice(2);
  auto auth = api->registerAccount(login, kPassword, "");
  EXPECT_TRUE(auth.has_value()) << login << ": " << (auth ? "" : auth.error().text);
  if (!auth) return api;
  EXPECT_EQ(auth->login, login);
  EXPECT_FALSE(auth->uid.empty());
  api->setToken(auth->token);
  if (out) *out = *auth;
  return api;
}

TEST(APIDevServer, AccountsAndLookup) {
  DevServerProcess server(devServerArgs());
  AuthResult ann, bob;
  auto annAPI = signUp(server, "ann", &ann);
  auto bobAPI = signUp(server, "bob_2", &bob);
  EXPECT_NE(ann.uid, bob.uid);
  EXPECT_EQ(ann.device_id, 2);

  auto fresh = std::make_shared<API>(server.url());
  // Each refusal maps to its own text: a taken login, a login with capitals and "!", a short
  // password, a wrong password.
  EXPECT_EQ(errorOf(fresh->registerAccount("ann", kPassword, "")).text, "этот логин уже занят");
  EXPECT_EQ(errorOf(fresh->registerAccount("Ann!", kPassword, "")).text,
            "логин: 3–32 символа, латиница в нижнем регистре, цифры и _");
  EXPECT_EQ(errorOf(fresh->registerAccount("carol", "short", "")).text, "пароль аккаунта — минимум 10 символов");
  EXPECT_EQ(errorOf(fresh->login("ann", "wrong password")).text, "неверный логин или пароль");
  // Without a token even a lookup is refused, and the 401 reaches the caller as its status.
  const Error anonymous = errorOf(fresh->lookup("bob_2"));
  EXPECT_EQ(anonymous.text, "сессия истекла — войдите заново");
  EXPECT_EQ(anonymous.status, 401);

  auto again = fresh->login("ann", kPassword);
  ASSERT_TRUE(again.has_value()) << again.error().text;
  EXPECT_EQ(again->uid, ann.uid);
  // A second sign-in gives the same uid but a new token.
  EXPECT_NE(again->token, ann.token);

  EXPECT_EQ(annAPI->lookup("bob_2").value(), bob.uid);
  EXPECT_EQ(annAPI->lookup("nobody").value(), "");
  // A login with a space is escaped into a valid query and simply finds no one.
  EXPECT_EQ(annAPI->lookup("no body").value(), "");
  EXPECT_EQ(annAPI->loginOf(bob.uid).value(), "bob_2");

  bobAPI->logout();
  // Logging out ends only bob's token; ann's stays valid.
  EXPECT_EQ(errorOf(bobAPI->lookup("ann")).status, 401);
  EXPECT_TRUE(annAPI->lookup("ann").has_value());
}

TEST(APIDevServer, KeysConversationsAndMessages) {
  DevServerProcess server(devServerArgs());
  AuthResult ann, bob;
  auto annAPI = signUp(server, "ann", &ann);
  auto bobAPI = signUp(server, "bob", &bob);

  const DeviceKeys keys = generateDeviceKeys(123456, 7);
  const std::map<std::int64_t, Bytes> otks = {{3, genPrivate()}, {5, genPrivate()}};
  ASSERT_TRUE(bobAPI->putKeys(keys, otks).has_value());
  ASSERT_TRUE(annAPI->putKeys(generateDeviceKeys(1, 1), {}).has_value());

  // Each one-time key is handed out once, then bundles come without one.
  std::set<std::int64_t> handedOut;
  // Three fetches against two uploaded one-time keys: the first two each get one of them, and the
  // set below shows they differ; the third gets none.
  for (int i = 0; i < 3; ++i) {
    auto bundles = annAPI->fetchBundles(bob.uid);
    ASSERT_TRUE(bundles.has_value()) << bundles.error().text;
    ASSERT_EQ(bundles->size(), 1u);
    const PreKeyBundle& b = bundles->front();
    EXPECT_EQ(b.UID, bob.uid);
    EXPECT_EQ(b.DeviceID, 2);
    EXPECT_EQ(b.Registration, 123456);
    EXPECT_EQ(b.IdentityKey, keys.IdentityPub);
    EXPECT_EQ(b.SigningKey, keys.SigningPub);
    EXPECT_EQ(b.SignedPreKey, keys.SignedPreKeyPub);
    EXPECT_EQ(b.SignedPreKeyID, 7);
    EXPECT_EQ(b.SignedPreKeySig, keys.SignedPreKeySig);
    if (i < 2) {
      ASSERT_TRUE(otks.contains(b.OneTimeKeyID)) << b.OneTimeKeyID;
      EXPECT_EQ(b.OneTimeKey, publicFromPrivate(otks.at(b.OneTimeKeyID)));
      handedOut.insert(b.OneTimeKeyID);
    } else {
      EXPECT_EQ(b.OneTimeKeyID, 0);
      EXPECT_FALSE(b.OneTimeKey.has_value());
    }
  }
  EXPECT_EQ(handedOut.size(), 2u);

  auto conv = annAPI->openDirect(bob.uid);
  ASSERT_TRUE(conv.has_value()) << conv.error().text;
  const std::string bobDevice = bob.uid + "/2";
  auto first = annAPI->send(*conv, "msg", {{bobDevice, "envelope-1"}}, 0);
  // ttl 0 takes the server's default lifetime; 60 sets one. Sequence numbers grow in sending
  // order.
  auto second = annAPI->send(*conv, "msg", {{bobDevice, "envelope-2"}}, 60);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_LT(*first, *second);

  auto history = bobAPI->messages(*conv, 0, 100);
  ASSERT_TRUE(history.has_value()) << history.error().text;
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0].content, "envelope-1");
  EXPECT_EQ((*history)[0].sender, ann.uid);
  EXPECT_EQ((*history)[0].sender_device, 2);
  EXPECT_EQ((*history)[0].conv, *conv);
  EXPECT_EQ((*history)[0].expires_at > 0, true);  // no ttl: the server's default lifetime
  EXPECT_GT((*history)[1].expires_at, (*history)[1].created_at);
  // before is the second message's seq, so only the first one is older.
  auto older = bobAPI->messages(*conv, *second, 100);
  ASSERT_TRUE(older.has_value()) << older.error().text;
  ASSERT_EQ(older->size(), 1u);
  EXPECT_EQ(older->front().seq, *first);

  auto sync = bobAPI->sync(0);
  ASSERT_TRUE(sync.has_value()) << sync.error().text;
  ASSERT_EQ(sync->messages.size(), 2u);
  EXPECT_EQ(sync->messages[1].content, "envelope-2");
  // The cursor is the id of the last envelope handed out, so syncing from it again yields nothing.
  EXPECT_EQ(sync->next_cursor, sync->messages[1].id);
  auto idle = bobAPI->sync(sync->next_cursor);
  ASSERT_TRUE(idle.has_value());
  EXPECT_TRUE(idle->messages.empty());
  EXPECT_EQ(bobAPI->loginOf(ann.uid).value(), "ann");

  auto list = bobAPI->conversations();
  ASSERT_TRUE(list.has_value()) << list.error().text;
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->front().id, *conv);
  bool sawAnn = false;
  for (const ConvPeer& p : list->front().peers) sawAnn |= p.uid == ann.uid && p.login == "ann";
  EXPECT_TRUE(sawAnn);
}

TEST(APIDevServer, Attachments) {
  DevServerProcess server(devServerArgs());
  AuthResult bob;
  auto annAPI = signUp(server, "ann");
  auto bobAPI = signUp(server, "bob", &bob);
  auto conv = annAPI->openDirect(bob.uid);
  ASSERT_TRUE(conv.has_value()) << conv.error().text;

  Bytes sealed = random(300000);
  // Forces at least one zero byte into the blob, so the upload and download must carry binary data
  // whole.
  sealed[0] = 0;
  auto id = annAPI->uploadAttachment(*conv, sealed);
  ASSERT_TRUE(id.has_value()) << id.error().text;
  auto back = bobAPI->downloadAttachment(*id);
  ASSERT_TRUE(back.has_value()) << back.error().text;
  EXPECT_EQ(*back, sealed);

  EXPECT_EQ(errorOf(bobAPI->downloadAttachment("no-such-id")).text, "файл недоступен: 404 Not Found");
  // The server's own message for an unknown conversation passes through untranslated.
  EXPECT_EQ(errorOf(annAPI->uploadAttachment("no-such-conv", sealed)).text, "conversation not found");
}

// A server whose certificate nobody vouches for is no server at all.
TEST(APIDevServer, SelfSignedHTTPSIsRefused) {
  // A directory per process, so parallel runs do not share files.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("zivra-api-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" + cert +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);

  {
    // The inner scope stops the server before its files are removed.
    DevServerProcess server({"--tls-cert", cert, "--tls-key", key, "--pbkdf2-iterations", "1000"});
    ASSERT_TRUE(server.url().starts_with("https://")) << server.url();

    // The server does answer HTTPS to a client that skips verification...
    httplib::SSLClient probe("127.0.0.1", server.port());
    probe.enable_server_certificate_verification(false);
    auto health = probe.Get("/v1/health");
    ASSERT_TRUE(health) << "dev server not serving HTTPS";
    EXPECT_EQ(health->status, 200);

    // ...and the client refuses it.
    auto api = std::make_shared<API>(server.url());
    const Error e = errorOf(api->registerAccount("ann", kPassword, ""));
    // The client verifies certificates, and a failed check is a connection-level error with its
    // own text.
    EXPECT_EQ(e.text, std::string(kNoConnection) + "сертификат сервера не прошёл проверку");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zivra
