// The fake Consul server against what a real agent answers on the wire.
#include "devserver/consul_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "devserver/connections.h"
#include "raw_http.h"

namespace kedo::testsupport {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Fixture for the tests below. GoogleTest builds a new fixture object per test, so each starts
// with an empty store at index 1 and nothing leaks from one test to the next. The literal indexes
// in the expectations rest on this: the first write of a test gets index 2, the second 3, and so
// on. An extra write added early in a test shifts the numbers after it.
class ConsulServerTest : public testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running, so a server that could not bind
  // is reported once with its error instead of as a row of failed requests.
  void SetUp() override { ASSERT_TRUE(server_.ok()) << server_.error(); }

  // Sends one request and returns its answer. RawExchange is given the port and no connection, so
  // tests about keep-alive, closing or limits open a RawConnection themselves.
  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    // The target goes out as written: percent escapes and odd paths must already be in the form
    // the test wants on the wire.
    return RawExchange(server_.port(), MakeRequest(method, target, body, headers));
  }

  ConsulServer server_;
};

// Checks the three headers a KV or catalogue read carries, on 404 answers too. The index is
// compared as text, and an absent header fails because an empty optional equals no string.
void expectReadHeaders(const RawResponse& r, const std::string& index) {
  EXPECT_EQ(r.Header("X-Consul-Index"), index);
  EXPECT_EQ(r.Header("X-Consul-Knownleader"), "true");
  EXPECT_EQ(r.Header("X-Consul-Lastcontact"), "0");
}

TEST_F(ConsulServerTest, ReadsOneEntryWithBase64ValueAndIndexes) {
  // The value is 15 bytes, a multiple of three, so its base64 form is 20 characters without
  // padding. As the first write of the store it sets both CreateIndex and ModifyIndex to 2.
  server_.Put("config/kedo", "{\"enable\":true}");
  RawResponse r = Send("GET", "/v1/kv/config/kedo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "[{\"LockIndex\":0,\"Key\":\"config/kedo\",\"Flags\":0,\"Value\":"
            "\"eyJlbmFibGUiOnRydWV9\",\"CreateIndex\":2,\"ModifyIndex\":2}]");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_FALSE(r.Header("Content-Encoding").has_value());
  expectReadHeaders(r, "2");
}

TEST_F(ConsulServerTest, ReadCases) {
  // The order of these writes fixes the indexes in the expected bodies: "empty" gets 2, "a" gets 3
  // and "pad" gets 4.
  server_.Put("empty", "");
  server_.Put("a", "1");
  server_.Put("pad", "ab");  // base64 with one '=' of padding
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    // Left empty where the type is not checked, as for the 404 answers without a body.
    std::string contentType;
  };
  const Case cases[] = {
      {"missing key", "/v1/kv/nope", 404, "", ""},
      {"other case is another key", "/v1/kv/A", 404, "", ""},
      {"trailing slash is another key", "/v1/kv/a/", 404, "", ""},
      {"empty key", "/v1/kv/", 400, "Missing key name", "text/plain; charset=utf-8"},
      {"empty value reads as null", "/v1/kv/empty", 200,
       "[{\"LockIndex\":0,\"Key\":\"empty\",\"Flags\":0,\"Value\":null,\"CreateIndex\":2,"
       "\"ModifyIndex\":2}]",
       "application/json"},
      {"padding", "/v1/kv/pad", 200,
       "[{\"LockIndex\":0,\"Key\":\"pad\",\"Flags\":0,\"Value\":\"YWI=\",\"CreateIndex\":4,"
       "\"ModifyIndex\":4}]",
       "application/json"},
      {"raw value", "/v1/kv/a?raw", 200, "1", "text/plain; charset=utf-8"},
      {"unknown endpoint", "/v1/agent/self", 404, "404 page not found\n",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // An answer without a body must still announce its length, here as "0"; a keep-alive client
    // could not tell otherwise where the answer ends.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(c.body.size()));
    if (!c.contentType.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), c.contentType);
    }
  }
}

// Before any write the store already stands at index 1, and a read that finds nothing reports that
// index, so a client has a value to start a blocking query from.
TEST_F(ConsulServerTest, MissingKeyStillCarriesIndexHeaders) {
  EXPECT_EQ(server_.Index(), 1u);
  RawResponse r = Send("GET", "/v1/kv/nope");
  EXPECT_EQ(r.status, 404);
  expectReadHeaders(r, "1");
}

TEST_F(ConsulServerTest, IndexCountsWritesAndKeyKeepsItsModifyIndex) {
  EXPECT_EQ(Send("PUT", "/v1/kv/x", "1").body, "true");  // index 2
  EXPECT_EQ(Send("PUT", "/v1/kv/y", "1").body, "true");  // index 3
  EXPECT_EQ(Send("PUT", "/v1/kv/x", "2").body, "true");  // index 4, CreateIndex stays 2
  EXPECT_EQ(Send("PUT", "/v1/kv/z", "1").body, "true");  // index 5

  RawResponse x = Send("GET", "/v1/kv/x");
  // The key reports its own ModifyIndex, 4, although the write of "z" has already moved the store
  // to 5.
  expectReadHeaders(x, "4");
  EXPECT_NE(x.body.find("\"CreateIndex\":2,\"ModifyIndex\":4"), std::string::npos) << x.body;
  // "y" was written once, at 3, and the later writes of other keys leave its index alone.
  expectReadHeaders(Send("GET", "/v1/kv/y"), "3");
  expectReadHeaders(Send("GET", "/v1/kv/?keys"), "5");
  EXPECT_EQ(Send("DELETE", "/v1/kv/z").body, "true");
  // The deletion uses up an index of its own, 6, and the read of the key that is now gone reports
  // it with the 404.
  expectReadHeaders(Send("GET", "/v1/kv/z"), "6");
  EXPECT_EQ(server_.Index(), 6u);
}

// Six writes take the store from index 1 to 7, and each listing is expected to report 7, even that
// of "a/b", whose newest key was written at 4. This differs from a ?recurse read, which reports
// the highest index under its prefix.
TEST_F(ConsulServerTest, KeyListing) {
  for (const char* k : {"a/b", "a/bc", "a/b/c/d", "a/B", "b", "a"})
    server_.Put(k, "v");
  struct Case {
    const char* name;
    // Appended to "/v1/kv/", so it holds the prefix as well as the parameters.
    std::string query;
    int status;
    std::string body;
  };
  // The prefix is compared byte by byte and need not end at a slash, so "a/b" also finds "a/bc".
  // Sorting is by byte: "B" (0x42) comes before "b" (0x62), and "/" (0x2F) puts "a/b/c/d" before
  // "a/bc". With separator "/" and prefix "a/", "a/b/c/d" is cut after the first slash past the
  // prefix and listed as "a/b/", while "a/b" has no such slash and stays whole.
  const Case cases[] = {
      {"byte prefix, any depth, sorted", "a/b?keys", 200, "[\"a/b\",\"a/b/c/d\",\"a/bc\"]"},
      {"flag value ignored", "a/b?keys=True", 200, "[\"a/b\",\"a/b/c/d\",\"a/bc\"]"},
      {"empty flag value", "a/b?keys=", 200, "[\"a/b\",\"a/b/c/d\",\"a/bc\"]"},
      {"upper case sorts first", "a/?keys", 200, "[\"a/B\",\"a/b\",\"a/b/c/d\",\"a/bc\"]"},
      {"no match", "c?keys", 404, ""},
      {"separator cuts after the prefix", "a/?keys&separator=/", 200,
       "[\"a/B\",\"a/b\",\"a/b/\",\"a/bc\"]"},
      {"empty prefix lists all", "?keys", 200,
       "[\"a\",\"a/B\",\"a/b\",\"a/b/c/d\",\"a/bc\",\"b\"]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send("GET", "/v1/kv/" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    expectReadHeaders(r, "7");
  }
}

// The empty prefix is the exception to the rule that a listing without a match is a 404: on an
// empty store it answers 200 with an empty array, while "config/" on the same store gets the 404.
TEST_F(ConsulServerTest, EmptyStoreListsEmptyPrefixAsEmptyArray) {
  RawResponse r = Send("GET", "/v1/kv/?keys=");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "[]");
  EXPECT_EQ(Send("GET", "/v1/kv/config/?keys=").status, 404);
}

TEST_F(ConsulServerTest, WriteStoresBodyVerbatim) {
  // The explicit length is needed because the value holds a NUL byte: built from the pointer
  // alone, the string would end after "bin". The 0xff byte and the CR LF would show any text
  // conversion on the way.
  const std::string value("bin\0ary\xff\r\n{ \"a\" : 1 }\n", 21);
  RawResponse r =
      Send("PUT", "/v1/kv/config/doc", value, {{"Content-Type", "application/octet-stream"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "true");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(server_.Get("config/doc"), value);

  EXPECT_EQ(Send("PUT", "/v1/kv/config/doc", "").body, "true");
  // Writing an empty body keeps the key with an empty value. Get returns an empty string here,
  // where a missing key gives nullopt.
  EXPECT_EQ(server_.Get("config/doc"), "");

  RawResponse empty = Send("PUT", "/v1/kv/", "x");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, "Missing key name");
}

// cas=<index> writes only at the key's ModifyIndex, cas=0 only a new key; a refusal is 200
// "false" with nothing written. Bad values and combined flags fail as the agent fails them.
TEST_F(ConsulServerTest, CheckAndSetWrites) {
  server_.Put("doc", "v1");
  // "doc" was the last key written, so the index of the store is also the key's ModifyIndex, here
  // 2.
  const std::string at = std::to_string(server_.Index());
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    // Compared after each row, so a refused write that stored something anyway is caught in the
    // row that did it.
    std::optional<std::string> doc;  // "doc" afterwards
  };
  // The rows share one store and their order matters. "doc" stays at index 2 through the refusals,
  // so cas=1 and cas=0 both miss. The row with the current index then writes "new" and moves the
  // key to 3, which is why the same cas=2 is refused in the last row. 18446744073709551616 is 2 to
  // the 64th, one more than an unsigned 64-bit number holds, so it is out of range instead of bad
  // syntax.
  const Case cases[] = {
      {"stale index", "/v1/kv/doc?cas=1", 200, "false", "v1"},
      {"zero on an existing key", "/v1/kv/doc?cas=0", 200, "false", "v1"},
      {"not a number", "/v1/kv/doc?cas=x", 500, "strconv.ParseUint: parsing \"x\": invalid syntax",
       "v1"},
      {"empty", "/v1/kv/doc?cas=", 500, "strconv.ParseUint: parsing \"\": invalid syntax", "v1"},
      {"negative", "/v1/kv/doc?cas=-1", 500, "strconv.ParseUint: parsing \"-1\": invalid syntax",
       "v1"},
      {"too large", "/v1/kv/doc?cas=18446744073709551616", 500,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range", "v1"},
      {"with acquire", "/v1/kv/doc?cas=" + at + "&acquire=s", 400,
       "Conflicting flags: acquire=s&cas=" + at, "v1"},
      {"current index", "/v1/kv/doc?cas=" + at, 200, "true", "new"},
      {"the same index again", "/v1/kv/doc?cas=" + at, 200, "false", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send("PUT", c.target, "new");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(server_.Get("doc"), c.doc);
  }

  // The first write finds no key and creates it; the second finds the key just made, so the same
  // cas=0 is refused and "f1" stays.
  EXPECT_EQ(Send("PUT", "/v1/kv/fresh?cas=0", "f1").body, "true");
  EXPECT_EQ(Send("PUT", "/v1/kv/fresh?cas=0", "f2").body, "false");
  EXPECT_EQ(server_.Get("fresh"), "f1");
  // A missing key never matches a non-zero index.
  EXPECT_EQ(Send("PUT", "/v1/kv/absent?cas=" + at, "a").body, "false");
  // The refusal must not leave an empty key behind.
  EXPECT_FALSE(server_.Get("absent").has_value());
}

// The second-writer hook changes the key once, just before the next write of it is served.
TEST_F(ConsulServerTest, WriteBeforeNextPutActsOnceBetweenReadAndWrite) {
  server_.Put("doc", "v1");
  // Plays the client that read the key before someone else changed it: it holds index 2 and will
  // write with cas=2.
  const std::string read = std::to_string(server_.Index());
  server_.WriteBeforeNextPut("doc", "other");
  EXPECT_EQ(server_.Get("doc"), "v1");  // nothing happens before the write arrives
  // The hook stores "other" at index 3 when this request arrives, so cas=2 no longer matches and
  // the write is refused, as after a lost race.
  EXPECT_EQ(Send("PUT", "/v1/kv/doc?cas=" + read, "mine").body, "false");
  EXPECT_EQ(server_.Get("doc"), "other");
  // A plain write goes through and its value stays, which shows that the hook was used up by the
  // request before, even though that one was refused.
  EXPECT_EQ(Send("PUT", "/v1/kv/doc", "mine").body, "true");
  EXPECT_EQ(server_.Get("doc"), "mine");

  server_.WriteBeforeNextPut("new", "other");
  // The hook also works on a key that does not exist yet: it creates "new" first, so the
  // create-only write with cas=0 finds a key and fails.
  EXPECT_EQ(Send("PUT", "/v1/kv/new?cas=0", "mine").body, "false");
  EXPECT_EQ(server_.Get("new"), "other");

  // With nullopt the hook removes the key instead of writing it. "doc" still holds "mine" here,
  // and the cas=0 write below can succeed because the key is gone by the time it is handled.
  server_.WriteBeforeNextPut("doc", std::nullopt);
  EXPECT_EQ(Send("PUT", "/v1/kv/doc?cas=0", "again").body, "true");
  EXPECT_EQ(server_.Get("doc"), "again");
}

TEST_F(ConsulServerTest, ValueSizeLimitBoundary) {
  struct Case {
    const char* name;
    // Zero stands for the default limit and is replaced before it reaches the server; it is not a
    // limit of zero bytes.
    size_t limit;
    size_t size;
    int status;
  };
  const Case cases[] = {
      {"default limit exactly", 0, 524288, 200},
      {"default limit plus one", 0, 524289, 413},
      {"set limit exactly", 10, 10, 200},
      {"set limit plus one", 10, 11, 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set for each row, since the limit stays on the server from one row to the next.
    server_.SetMaxValueSize(c.limit ? c.limit : ConsulServer::kDefaultMaxValueSize);
    // Removes what the row before stored. Without it the check that a refused value was not stored
    // would find the older one.
    server_.Delete("big");
    RawResponse r = Send("PUT", "/v1/kv/big", std::string(c.size, 'x'));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(server_.Get("big")->size(), c.size);
    } else {
      // Written as a number and not as the constant, so that a change of kDefaultMaxValueSize
      // fails here. The limit itself is still accepted: 524288 bytes pass and 524289 are refused.
      size_t limit = c.limit ? c.limit : 524288;
      EXPECT_EQ(r.body, "Request body(" + std::to_string(c.size) +
                            " bytes) too large, max size: " + std::to_string(limit) +
                            " bytes. See https://developer.hashicorp.com/docs/agent/config/"
                            "config-files#kv_max_value_size.");
      EXPECT_FALSE(server_.Get("big").has_value());
    }
  }
}

TEST_F(ConsulServerTest, PathIsPercentDecodedExactlyOnce) {
  struct Case {
    const char* name;
    std::string path;
    std::string key;
  };
  // The key is decoded as a path, not as a form, so "+" is not a space. "a%2541" must give "a%41":
  // "%25" turns into "%" and the "41" after it is left alone, where a second pass would make it
  // "aA". An escaped slash is a slash of the key like any other.
  const Case cases[] = {
      {"escaped space, question mark, percent", "a%20b%3Fc%25", "a b?c%"},
      {"plus stays plus", "a+b", "a+b"},
      {"escaped plus", "a%2Bb%40c%2C%3D", "a+b@c,="},
      {"double escape decoded once", "a%2541", "a%41"},
      {"lower-case hex", "%c3%a9t%C3%A9", "\xc3\xa9t\xc3\xa9"},
      {"escaped slash", "up%2Fname", "up/name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves exactly the PUT and the GET of this row in the record, so that entry 0 is the PUT.
    server_.ClearRequests();
    EXPECT_EQ(Send("PUT", "/v1/kv/" + c.path, "v").body, "true");
    // The stored keys are looked at directly. A PUT and a GET that decoded the path wrongly in the
    // same way would still agree with each other.
    auto snap = server_.Snapshot();
    EXPECT_EQ(snap.count(c.key), 1u) << "stored keys: " << snap.size();
    RawResponse r = Send("GET", "/v1/kv/" + c.path);
    EXPECT_EQ(r.status, 200);
    ASSERT_EQ(server_.Requests().size(), 2u);
    EXPECT_EQ(server_.Requests()[0].path, "/v1/kv/" + c.path);  // recorded raw
    server_.Delete(c.key);
  }
  // "zz" is not a pair of hexadecimal digits, so the path cannot be decoded and the request is
  // refused instead of being read as the literal text.
  RawResponse bad = Send("GET", "/v1/kv/a%zz");
  EXPECT_EQ(bad.status, 400);
}

TEST_F(ConsulServerTest, UncleanPathRedirectsToCleanedPath) {
  // The double slash becomes one and the "." segment is dropped, while the query is carried over
  // unchanged into Location. The key "/config/./x" is therefore not looked up.
  RawResponse r = Send("GET", "/v1/kv//config/./x?keys=");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.Header("Location"), "/v1/kv/config/x?keys=");
}

TEST_F(ConsulServerTest, WrongMethodGets405WithAllow) {
  struct Case {
    std::string method, target, allow;
  };
  // Allow names the methods of the endpoint that was hit: the key-value path takes three, the
  // catalogue reads take GET and registering takes PUT.
  const Case cases[] = {
      {"POST", "/v1/kv/x", "GET,PUT,DELETE"},
      {"PUT", "/v1/catalog/services", "GET"},
      {"DELETE", "/v1/catalog/service/web", "GET"},
      {"GET", "/v1/catalog/register", "PUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawResponse r = Send(c.method, c.target);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.body, "method " + c.method + " not allowed");
  }
}

// A request without Content-Length (as curl sends a bare PATCH or PUT) has no body; it used to
// wait for the connection to close and get 400 instead of the agent's 405.
TEST_F(ConsulServerTest, WrongMethodWithoutContentLengthGets405) {
  struct Case {
    std::string method, target, allow;
  };
  const Case cases[] = {
      {"PATCH", "/v1/kv/x", "GET,PUT,DELETE"},
      {"PUT", "/v1/catalog/services", "GET"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    RawConnection conn("127.0.0.1", server_.port());
    ASSERT_TRUE(conn.connected());
    // Written out by hand so that the request surely has neither a Content-Length nor a body.
    ASSERT_TRUE(conn.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    const auto start = steady_clock::now();
    // The read may take up to 5 s but the check below grants 1 s. An answer that comes only after
    // the server has waited for a body thus fails on its time, with its content still there to
    // compare.
    RawResponse r = conn.Read(5000);
    EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.Header("Allow"), c.allow);
    EXPECT_EQ(r.body, "method " + c.method + " not allowed");
  }
}

// The agent ignores the Content-Type of a write: a form-encoded body is a value like any other,
// up to the value size limit.
TEST_F(ConsulServerTest, WriteIgnoresTheContentType) {
  const std::string form = "application/x-www-form-urlencoded";
  for (const std::string& type : {form, std::string("multipart/form-data; boundary=x")}) {
    SCOPED_TRACE(type);
    // As long as the default limit allows, so the body must arrive whole under both types and no
    // smaller limit for form data may apply.
    const std::string value(ConsulServer::kDefaultMaxValueSize, 'v');
    RawResponse r = Send("PUT", "/v1/kv/form", value, {{"Content-Type", type}});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "true");
    EXPECT_EQ(server_.Get("form"), value);
    EXPECT_EQ(server_.Requests().back().Header("Content-Type"), type);
  }
  RawResponse over = Send("PUT", "/v1/kv/form", std::string(524289, 'v'), {{"Content-Type", form}});
  EXPECT_EQ(over.status, 413);
  // A search from the end that may only match at position 0 is a test for a prefix; the rest of
  // the message is checked with the size limit above.
  EXPECT_EQ(over.body.rfind("Request body(524289 bytes) too large, max size: 524288 bytes.", 0),
            0u);
}

TEST_F(ConsulServerTest, KeysWithControlCharactersAreRefused) {
  // The escapes decode to 0x01, DEL (0x7F), a newline and a tab, at the start, the middle or the
  // end of the key. Reads are refused like writes, with 400 and not the 404 of a missing key.
  for (const std::string key : {"a%01b", "a%7F", "%0Anew-line", "tab%09"}) {
    SCOPED_TRACE(key);
    RawResponse put = Send("PUT", "/v1/kv/" + key, "v");
    EXPECT_EQ(put.status, 400);
    EXPECT_EQ(Send("GET", "/v1/kv/" + key).status, 400);
  }
  EXPECT_TRUE(server_.Snapshot().empty());
}

TEST_F(ConsulServerTest, EnterpriseParametersAreRejected) {
  RawResponse ns = Send("GET", "/v1/kv/x?ns=team");
  EXPECT_EQ(ns.status, 400);
  EXPECT_EQ(ns.body,
            "Invalid query parameter: \"ns\" - Namespaces are a Consul Enterprise feature");
  // Naming the partition "default" does not help: the parameter is refused for having a value,
  // whichever it is.
  EXPECT_EQ(Send("GET", "/v1/kv/x?partition=default").status, 400);
  EXPECT_EQ(Send("GET", "/v1/kv/x?ns=").status, 404);  // empty means not set
}

// The agent serves its own datacenter; a request for any other one is answered 500 before the
// path, the method or the token is looked at, and nothing is done.
TEST_F(ConsulServerTest, OnlyItsOwnDatacenterIsServed) {
  server_.Put("config/kedo", "{}");
  server_.RegisterService({"n1", "10.0.0.1", "web", "", "", 80, {}});
  for (const char* target : {"/v1/kv/config/kedo?dc=dc1", "/v1/kv/config/kedo?dc=",
                             "/v1/kv/config/?keys=&dc=dc1", "/v1/catalog/services?dc=dc1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(Send("GET", target).status, 200);
  }
  EXPECT_NE(Send("GET", "/v1/catalog/service/web?dc=dc1").body.find("\"Datacenter\":\"dc1\""),
            std::string::npos);
  // None of the requests below carries this token. Getting 500 and not 403 for them is what shows
  // that the datacenter is checked before the token.
  server_.SetToken("s3cret");
  // The rows vary what could be looked at first: a write, an endpoint other than KV and catalogue,
  // and a method the path does not take. "DC1" is refused too, so the name is compared with its
  // case.
  for (const auto& [method, target] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/kv/config/kedo?dc=dc2"},
                                                        {"PUT", "/v1/kv/config/new?dc=DC1"},
                                                        {"GET", "/v1/catalog/services?dc=dc2"},
                                                        {"GET", "/v1/catalog/service/web?dc=x"},
                                                        {"PUT", "/v1/txn?dc=dc2"},
                                                        {"POST", "/v1/kv/config/kedo?dc=dc2"}}) {
    SCOPED_TRACE(method + " " + target);
    RawResponse r = Send(method, target, method == "PUT" ? "1" : "");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "No path to datacenter");
  }
  // Get asks the server object directly and needs no token, so the check works while the token is
  // set.
  EXPECT_FALSE(server_.Get("config/new").has_value());
  server_.SetToken("");

  // A test may name the datacenter otherwise.
  server_.SetDatacenter("eu-west");
  // Once renamed, the server treats its former name like that of any other datacenter.
  EXPECT_EQ(Send("GET", "/v1/kv/config/kedo?dc=dc1").status, 500);
  EXPECT_EQ(Send("GET", "/v1/kv/config/kedo?dc=eu-west").status, 200);
  EXPECT_NE(Send("GET", "/v1/catalog/service/web").body.find("\"Datacenter\":\"eu-west\""),
            std::string::npos);

  // The parameter is kept with each request.
  std::vector<RecordedRequest> reqs = server_.Requests();
  // Calling front or back on an empty vector is undefined, so the test has to stop here if nothing
  // was recorded.
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.front().QueryValue("dc"), "dc1");
  // The last request had no dc parameter. That reads as nullopt, which is not the same as a
  // parameter with an empty value.
  EXPECT_EQ(reqs.back().QueryValue("dc"), std::nullopt);
}

TEST_F(ConsulServerTest, NeverCompressesEvenWhenAsked) {
  // A long run of one letter shrinks well, so a server that compressed at all would have reason to
  // do it here.
  server_.Put("doc", std::string(4096, 'a'));
  RawResponse r = Send("GET", "/v1/kv/doc", "", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.Header("Content-Encoding").has_value());
  // The body must start as plain JSON; this catches a compressed body sent without its
  // Content-Encoding header. The compared text is 14 characters long.
  EXPECT_EQ(r.body.compare(0, 14, "[{\"LockIndex\":"), 0);
  EXPECT_EQ(server_.Requests().back().Header("accept-encoding"), "gzip, br");
}

TEST_F(ConsulServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  RawConnection c("127.0.0.1", server_.port());
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send("PUT /v1/kv/k HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nv1"));
  EXPECT_EQ(c.Read().body, "true");
  ASSERT_TRUE(c.Send("GET /v1/kv/k?raw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "v1");
  // HTTP/1.1 keeps a connection open unless told otherwise, so no close may follow the second
  // answer. The third request asks for the close and still gets its full answer first.
  EXPECT_FALSE(c.ClosedByPeer(100));
  ASSERT_TRUE(c.Send("GET /v1/kv/k?raw HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "v1");
  EXPECT_TRUE(c.ClosedByPeer());
}

// The agent sets no idle time-out: a kept connection stays open however long it is quiet, and
// the server's stop still ends it at once.
TEST(ConsulServerConnectionTest, IdleConnectionStaysOpenAndStopEndsIt) {
  // Held by pointer so that the test can destroy the server while the client connection is still
  // open.
  auto server = std::make_unique<ConsulServer>();
  ASSERT_TRUE(server->ok()) << server->error();
  server->Put("k", "v");
  RawConnection c("127.0.0.1", server->port());
  ASSERT_TRUE(c.Send("GET /v1/kv/k?raw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "v");
  EXPECT_FALSE(c.ClosedByPeer(2500));
  ASSERT_TRUE(c.Send("GET /v1/kv/k?raw HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "v");
  // One accepted connection for two answers proves that the second request used the connection
  // that had been idle.
  EXPECT_EQ(server->AcceptedConnections(), 1u);

  auto start = steady_clock::now();
  // Destroying the server has to end the idle connection itself; waiting for the client to hang up
  // would block here, because the client never does.
  server.reset();
  EXPECT_LT(steady_clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(c.ClosedByPeer(100));
}

TEST_F(ConsulServerTest, TooLargeWriteClosesItsConnection) {
  server_.SetMaxValueSize(4);
  RawConnection c("127.0.0.1", server_.port());
  // The body is one byte over the limit of 4. The refusal also ends the connection, so a client
  // must open a new one for its next request.
  ASSERT_TRUE(c.Send("PUT /v1/kv/k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"));
  RawResponse r = c.Read();
  EXPECT_EQ(r.status, 413);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.ClosedByPeer());
  EXPECT_FALSE(server_.Get("k").has_value());
}

// Above the per-client limit a connection gets the canned 429 before any request is read.
TEST_F(ConsulServerTest, ConnectionsAboveThePerClientLimitGetTheCanned429) {
  server_.LimitConnectionsPerClient(1);
  // Held by pointer so that it can be closed halfway through the test to give its place back.
  auto held = std::make_unique<RawConnection>("127.0.0.1", server_.port());
  ASSERT_TRUE(held->Send("GET /v1/kv/k HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reading the answer makes sure the server has accepted and counted this connection before the
  // next one arrives; otherwise either of the two could be the one refused.
  EXPECT_EQ(held->Read().status, 404);

  RawConnection refused("127.0.0.1", server_.port());
  ASSERT_TRUE(refused.Send("GET /v1/kv/k HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawResponse r = refused.Read();
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, Connections::kTooManyConnectionsBody);
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(refused.ClosedByPeer());
  EXPECT_EQ(server_.RefusedConnections(), 1u);
  EXPECT_EQ(server_.Requests().size(), 1u);  // the refused request was never read

  held.reset();
  // The server notices the closed connection a little later than the client closes it. The loop
  // gives it up to 200 times 10 ms, 2 s in all; without the wait the next request could still be
  // over the limit and get 429.
  for (int i = 0; i < 200 && server_.OpenConnections() > 0; ++i)
    std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(Send("GET", "/v1/kv/k").status, 404);
  EXPECT_EQ(server_.RefusedConnections(), 1u);
}

TEST_F(ConsulServerTest, RateLimitAnswers429FromTheHandler) {
  server_.Put("k", "v");
  // The next two requests are answered 429 with "3" as their Retry-After, and the third is served
  // again.
  server_.LimitRate(2, "3");
  for (int i = 0; i < 2; ++i) {
    RawResponse r = Send("GET", "/v1/kv/k?raw");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, "rate limit exceeded, try again later");
    EXPECT_EQ(r.Header("Retry-After"), "3");
  }
  EXPECT_EQ(Send("GET", "/v1/kv/k?raw").body, "v");
  // These refusals come after the request was read, so the two refused requests are recorded with
  // the served one. A connection over the limit leaves no record.
  EXPECT_EQ(server_.Requests().size(), 3u);
  // Without a second argument the 429 carries no Retry-After header. The refused PUT must not
  // change the key, which still reads "v" below.
  server_.LimitRate(1);
  RawResponse bare = Send("PUT", "/v1/kv/k", "w");
  EXPECT_EQ(bare.status, 429);
  EXPECT_FALSE(bare.Header("Retry-After").has_value());
  EXPECT_EQ(server_.Get("k"), "v");
}

// What a token may not read is left out of listings and catalogue reads, which say so.
TEST_F(ConsulServerTest, HiddenEntriesAreLeftOutAndMarked) {
  for (const char* k : {"p/open", "p/secret/a", "p/secret/b"})
    server_.Put(k, "v");
  server_.RegisterService({"node-a", "10.0.0.1", "web", "", "", 1, {}});
  server_.RegisterService({"hidden-node", "10.0.0.2", "web", "", "", 1, {}});
  server_.RegisterService({"node-a", "10.0.0.1", "secret-svc", "", "", 1, {}});
  const char* kFiltered = "X-Consul-Results-Filtered-By-Acls";
  // Nothing is hidden yet, so the header must be missing; it marks an answer that lost entries and
  // is not part of each listing.
  EXPECT_FALSE(Send("GET", "/v1/kv/p/?keys").Header(kFiltered).has_value());
  // The three prefixes act on different names: this one on keys, "hidden-" on a node and "secret-"
  // on a service.
  server_.HideFromToken("p/secret");
  server_.HideFromToken("hidden-");
  server_.HideFromToken("secret-");
  // The mark appears when something was left out of this very answer. The prefix "p/o" touches no
  // hidden key and is not marked, while "p/secret/" loses both its keys and becomes a marked 404.
  // Reading one hidden key is refused outright with 403 and carries no mark.
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
    bool filtered;
  } cases[] = {
      {"listing", "/v1/kv/p/?keys", 200, "[\"p/open\"]", true},
      {"listing left empty", "/v1/kv/p/secret/?keys", 404, "", true},
      {"listing with nothing hidden", "/v1/kv/p/o?keys", 200, "[\"p/open\"]", false},
      {"read of a hidden key", "/v1/kv/p/secret/a", 403, "Permission denied", false},
      {"services", "/v1/catalog/services", 200, "{\"web\":[]}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // Compares in both directions: the header must be "true" where entries were dropped and absent
    // where none were.
    EXPECT_EQ(r.Header(kFiltered), c.filtered ? std::optional<std::string>("true") : std::nullopt);
  }
  // "web" runs on a visible and on a hidden node, so the service stays in the answer and loses one
  // of its two entries.
  RawResponse web = Send("GET", "/v1/catalog/service/web");
  EXPECT_EQ(web.Header(kFiltered), "true");
  EXPECT_NE(web.body.find("\"node-a\""), std::string::npos);
  EXPECT_EQ(web.body.find("hidden-node"), std::string::npos);
}

TEST_F(ConsulServerTest, ExpectContinueGetsInterimAnswer) {
  RawConnection c("127.0.0.1", server_.port());
  ASSERT_TRUE(
      c.Send("PUT /v1/kv/k HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
             "Expect: 100-continue\r\nConnection: close\r\n\r\n"));
  // The body has not been sent yet. The server must answer from the headers alone, or both sides
  // would wait for each other.
  EXPECT_EQ(c.Read().status, 100);
  ASSERT_TRUE(c.Send("hello"));
  // The final answer is a second response on the same connection, after the interim 100.
  RawResponse r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(server_.Get("k"), "hello");
}

TEST_F(ConsulServerTest, DeleteRemovesOneKeyOrAPrefix) {
  for (const char* k : {"p/a", "p/b", "pq"})
    server_.Put(k, "v");
  EXPECT_EQ(Send("DELETE", "/v1/kv/p/a").body, "true");
  EXPECT_EQ(server_.Snapshot().size(), 2u);
  // The prefix is plain text and no directory: "p" matches "p/b" and also "pq", so nothing is
  // left. Deleting "p/" would have kept "pq".
  EXPECT_EQ(Send("DELETE", "/v1/kv/p?recurse").body, "true");
  EXPECT_TRUE(server_.Snapshot().empty());
}

// Adds a catalogue to the empty server. The four registrations take the indexes 2 to 5, and the
// service without instances takes none, so reads report 5.
class CatalogueTest : public ConsulServerTest {
 protected:
  void SetUp() override {
    // The override replaces the base SetUp, so it is called by hand; without it nobody would check
    // that the server is listening.
    ConsulServerTest::SetUp();
    // The empty fourth field leaves out the service ID, and the service name is used in its place.
    // This node is registered before "node-a", so an answer in order of registration would differ
    // from the sorted one expected below.
    server_.RegisterService({"node-b", "10.0.0.2", "orvane", "", "", 1994, {"v2", "edge"}});
    server_.RegisterService(
        {"node-a", "10.0.0.1", "orvane", "orvane-1", "192.0.2.7", 1994, {"v1"}});
    server_.RegisterService({"node-a", "10.0.0.1", "orvane", "orvane-2", "", 1995, {"v1"}});
    server_.RegisterService({"node-c", "10.0.0.3", "Tesk", "", "", 1992, {}});
    server_.AddEmptyService("orvane-internal");
  }
};

TEST_F(CatalogueTest, ServicesMapsNamesToTagUnionInByteOrder) {
  RawResponse r = Send("GET", "/v1/catalog/services");
  EXPECT_EQ(r.status, 200);
  // Names are sorted by byte, so "Tesk" (T is 0x54) precedes "orvane" (o is 0x6F). The tags are
  // merged over the three instances: "v1" occurs twice and is listed once, and the result is
  // sorted. A service without tags or instances gets an empty array, not null.
  EXPECT_EQ(r.body, "{\"Tesk\":[],\"orvane\":[\"edge\",\"v1\",\"v2\"],\"orvane-internal\":[]}");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  expectReadHeaders(r, "5");
}

TEST_F(CatalogueTest, ServiceEntriesCarryNodeAddressAndEveryField) {
  RawResponse r = Send("GET", "/v1/catalog/service/orvane");
  ASSERT_EQ(r.status, 200);
  // The newest "orvane" instance was registered at 4, yet 5 is reported: the index belongs to the
  // catalogue as a whole and not to the service asked for.
  expectReadHeaders(r, "5");
  // Ordered by node, then service ID; two instances on node-a share its Address.
  size_t a1 = r.body.find("\"ServiceID\":\"orvane-1\"");
  size_t a2 = r.body.find("\"ServiceID\":\"orvane-2\"");
  // The closing quote keeps this from matching "orvane-1" or "orvane-2".
  size_t b = r.body.find("\"ServiceID\":\"orvane\"");
  // A failed search gives npos, the largest size_t, which could satisfy the order checks below by
  // accident. Hence the fatal checks first.
  ASSERT_NE(a1, std::string::npos);
  ASSERT_NE(a2, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a1, a2);
  EXPECT_LT(a2, b);
  // Each search starts where the last field was found, so the fields must appear in this order. A
  // field that is not found leaves the position alone, and one gap does not make the fields after
  // it fail as well.
  size_t at = 0;
  for (const char* field : {"{\"ID\":\"",
                            ",\"Node\":\"node-a\"",
                            ",\"Address\":\"10.0.0.1\"",
                            ",\"Datacenter\":",
                            ",\"TaggedAddresses\":{",
                            ",\"NodeMeta\":{",
                            ",\"ServiceKind\":\"\"",
                            ",\"ServiceID\":\"orvane-1\"",
                            ",\"ServiceName\":\"orvane\"",
                            ",\"ServiceTags\":[\"v1\"]",
                            ",\"ServiceAddress\":\"192.0.2.7\"",
                            ",\"ServiceTaggedAddresses\":{",
                            ",\"ServiceWeights\":{\"Passing\":1,\"Warning\":1}",
                            ",\"ServiceMeta\":{}",
                            ",\"ServicePort\":1994",
                            ",\"ServiceEnableTagOverride\":false",
                            ",\"ServiceProxy\":{",
                            ",\"ServiceConnect\":{}",
                            ",\"CreateIndex\":3",
                            ",\"ModifyIndex\":3}"}) {
    size_t found = r.body.find(field, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << field;
    if (found != std::string::npos)
      at = found;
  }
  // A cheap check that the nested objects are closed. It works because no name, tag or address in
  // this test contains a brace.
  EXPECT_EQ(
      std::count(r.body.begin(), r.body.end(), '{') - std::count(r.body.begin(), r.body.end(), '}'),
      0);
  // An instance registered without an address of its own reports an empty ServiceAddress; the
  // node's address is not filled in there, and the client has to fall back to Address itself.
  EXPECT_NE(r.body.find("\"ServiceID\":\"orvane-2\",\"ServiceName\":\"orvane\",\"ServiceTags\":"
                        "[\"v1\"],\"ServiceAddress\":\"\""),
            std::string::npos);
}

TEST_F(CatalogueTest, ServiceEdgeCases) {
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;
  };
  // A service nobody registered cannot be told from one without instances: both are 200 with an
  // empty array and not a 404. An empty name is the one case that is refused.
  const Case cases[] = {
      {"unknown service", "/v1/catalog/service/nope", 200, "[]"},
      {"service without instances", "/v1/catalog/service/orvane-internal", 200, "[]"},
      {"names are case-sensitive", "/v1/catalog/service/tesk", 200, "[]"},
      {"empty name", "/v1/catalog/service/", 400, "Missing service name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
}

TEST_F(ConsulServerTest, RegisterMatchesMemberNamesIgnoringCase) {
  // The member names are in lower or upper case on purpose and must still be recognised. The
  // service has no ID, so its name "web" becomes the ServiceID, which the second registration then
  // names outright.
  RawResponse r = Send("PUT", "/v1/catalog/register",
                       "{\"node\":\"n1\",\"ADDRESS\":\"10.1.1.1\",\"service\":{\"service\":\"web\","
                       "\"tags\":[\"t\"],\"port\":80,\"address\":\"192.0.2.1\"}}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "true");
  RawResponse list = Send("GET", "/v1/catalog/service/web");
  EXPECT_NE(list.body.find("\"Node\":\"n1\",\"Address\":\"10.1.1.1\""), std::string::npos);
  EXPECT_NE(list.body.find("\"ServiceID\":\"web\",\"ServiceName\":\"web\",\"ServiceTags\":[\"t\"],"
                           "\"ServiceAddress\":\"192.0.2.1\""),
            std::string::npos)
      << list.body;
  EXPECT_NE(list.body.find("\"ServicePort\":80"), std::string::npos);
  // The same node and ID again replaces the instance instead of adding one.
  EXPECT_EQ(Send("PUT", "/v1/catalog/register",
                 "{\"Node\":\"n1\",\"Address\":\"10.1.1.1\",\"Service\":{\"ID\":\"web\","
                 "\"Service\":\"web\",\"Port\":81}}")
                .body,
            "true");
  list = Send("GET", "/v1/catalog/service/web");
  // Port 80 must be gone and not merely joined by 81: an instance is identified by its node and
  // service ID, and the new data takes the place of the old.
  EXPECT_EQ(list.body.find("\"ServicePort\":80"), std::string::npos);
  EXPECT_NE(list.body.find("\"ServicePort\":81"), std::string::npos);
  EXPECT_EQ(Send("PUT", "/v1/catalog/register", "{not json").status, 400);

  EXPECT_EQ(Send("PUT", "/v1/catalog/deregister", "{\"Node\":\"n1\",\"ServiceID\":\"web\"}").body,
            "true");
  EXPECT_EQ(Send("GET", "/v1/catalog/service/web").body, "[]");
}

// Adds a key, a service and then a token. The token concerns HTTP requests; Get on the server
// object goes on working without one.
class AclTest : public ConsulServerTest {
 protected:
  void SetUp() override {
    ConsulServerTest::SetUp();
    server_.Put("config/kedo", "{}");
    server_.RegisterService({"n", "10.0.0.1", "orvane", "", "", 1994, {}});
    server_.SetToken("s3cret");
  }
};

TEST_F(AclTest, TokenSourcesAndRefusals) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    int status;
    std::string body;  // checked as a prefix
  };
  // Three outcomes are told apart. A token the server does not know is refused with "ACL not
  // found", on listings too. Without a token, reading or writing a single key is "Permission
  // denied", even if the key does not exist, while listings and catalogue reads succeed as if
  // nothing were there. Basic authentication counts as no token, not as an unknown one, and the
  // query parameter is taken before the header.
  const Case cases[] = {
      {"header token reads",
       "GET",
       "/v1/kv/config/kedo?raw",
       {{"X-Consul-Token", "s3cret"}},
       200,
       "{}"},
      {"query token reads", "GET", "/v1/kv/config/kedo?raw&token=s3cret", {}, 200, "{}"},
      {"bearer token reads",
       "GET",
       "/v1/kv/config/kedo?raw",
       {{"Authorization", "Bearer s3cret"}},
       200,
       "{}"},
      {"query token wins over header",
       "GET",
       "/v1/kv/config/kedo?token=bad",
       {{"X-Consul-Token", "s3cret"}},
       403,
       "ACL not found"},
      {"unknown header token",
       "GET",
       "/v1/kv/config/kedo",
       {{"X-Consul-Token", "bad"}},
       403,
       "ACL not found"},
      {"unknown token on catalogue",
       "GET",
       "/v1/catalog/services",
       {{"X-Consul-Token", "bad"}},
       403,
       "ACL not found"},
      {"anonymous read refused", "GET", "/v1/kv/config/kedo", {}, 403, "Permission denied"},
      {"anonymous read of a missing key refused",
       "GET",
       "/v1/kv/nope",
       {},
       403,
       "Permission denied"},
      {"anonymous write refused", "PUT", "/v1/kv/config/kedo", {}, 403, "Permission denied"},
      {"anonymous listing filtered to nothing", "GET", "/v1/kv/config/?keys", {}, 404, ""},
      {"anonymous services filtered", "GET", "/v1/catalog/services", {}, 200, "{}"},
      {"anonymous service entries filtered", "GET", "/v1/catalog/service/orvane", {}, 200, "[]"},
      {"token sees the listing",
       "GET",
       "/v1/kv/config/?keys",
       {{"X-Consul-Token", "s3cret"}},
       200,
       "[\"config/kedo\"]"},
      {"basic auth is no token",
       "GET",
       "/v1/kv/config/kedo",
       {{"Authorization", "Basic dTpw"}},
       403,
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send(c.method, c.target, c.method == "PUT" ? "x" : "", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.compare(0, c.body.size(), c.body), 0) << r.body;
    // A comparison over zero characters matches any body, so a row that expects an empty body
    // needs this check of its own.
    if (c.body.empty()) {
      EXPECT_EQ(r.body, "");
    }
  }
  // The refused anonymous PUT sent "x"; the old value shows that it was stopped before the store.
  EXPECT_EQ(server_.Get("config/kedo"), "{}");
  RawResponse filtered = Send("GET", "/v1/catalog/services");
  EXPECT_EQ(filtered.Header("X-Consul-Results-Filtered-By-Acls"), "true");
  server_.SetToken("");
  EXPECT_EQ(Send("GET", "/v1/kv/config/kedo?raw", "", {{"X-Consul-Token", "anything"}}).body, "{}");
}

TEST_F(ConsulServerTest, FailPathForcesStatusAndBodyOnMatchingPaths) {
  server_.Put("config/orvane/limits", "{}");
  // The path is a prefix, so this fault covers the keys below it. It also covers the longer path
  // of the next line, where the more specific 503 has to win, whatever the order of the two calls
  // would suggest.
  server_.FailPath("/v1/kv/config/orvane", 500, "rpc error: leader lost");
  server_.FailPath("/v1/kv/config/orvane/upstreams", 503, "busy");
  RawResponse r = Send("GET", "/v1/kv/config/orvane/limits");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "rpc error: leader lost");
  EXPECT_EQ(Send("GET", "/v1/kv/config/orvane/upstreams/?keys").status, 503);  // longest prefix
  EXPECT_EQ(Send("GET", "/v1/kv/config/tesk?raw").status, 404);
  // The fault comes before the handler does its work: the PUT gets 500 and the stored value stays
  // as it was.
  EXPECT_EQ(Send("PUT", "/v1/kv/config/orvane/limits", "new").status, 500);
  EXPECT_EQ(server_.Get("config/orvane/limits"), "{}");
  server_.ClearFaults();
  EXPECT_EQ(Send("GET", "/v1/kv/config/orvane/limits?raw").body, "{}");
}

TEST(ConsulServerHangTest, HangDelaysOnlyMatchingRequestsAndStopsPromptly) {
  auto server = std::make_unique<ConsulServer>();
  ASSERT_TRUE(server->ok());
  server->Put("fast", "1");
  server->HangPath("/v1/kv/slow", milliseconds(30000));
  // Copied out so that the thread below does not touch the server object, which this test destroys
  // while that thread is still waiting.
  int port = server->port();
  std::thread hung([port] {
    RawResponse r = RawExchange(port, MakeRequest("GET", "/v1/kv/slow"));
    EXPECT_NE(r.status, 200);  // cut short by the shutdown, never a normal answer
  });
  // The request is recorded before its hang is over, so a record means that it has arrived and is
  // being held. The checks below are worth something only from then on.
  while (server->Requests().empty())
    std::this_thread::sleep_for(milliseconds(5));

  auto start = steady_clock::now();
  // Answered while the other request still hangs, so a hang must not block the handling of other
  // connections.
  EXPECT_EQ(RawExchange(port, MakeRequest("GET", "/v1/kv/fast?raw")).body, "1");
  EXPECT_LT(steady_clock::now() - start, milliseconds(2000));

  // A short hang answers normally once it has passed.
  server->HangPath("/v1/kv/fast", milliseconds(200));
  start = steady_clock::now();
  EXPECT_EQ(RawExchange(port, MakeRequest("GET", "/v1/kv/fast?raw")).body, "1");
  EXPECT_GE(steady_clock::now() - start, milliseconds(200));

  // An idle keep-alive connection must not hold up the stop either.
  RawConnection idle("127.0.0.1", port);
  ASSERT_TRUE(idle.Send("GET /v1/kv/nope HTTP/1.1\r\nHost: x\r\n\r\n"));
  // The answer is read to its end so that the connection is truly idle, with no request in
  // progress, when the server stops.
  EXPECT_EQ(idle.Read().status, 404);

  start = steady_clock::now();
  // The stop has to cut short a hang with most of its 30 s left and close the idle connection,
  // both within the 3 s checked below.
  server.reset();
  EXPECT_LT(steady_clock::now() - start, milliseconds(3000));
  // The thread can end only because the stop released its request. It must be joined, since
  // destroying a running std::thread ends the program.
  hung.join();
}

TEST_F(ConsulServerTest, RecordsRawRequests) {
  // The answer is not looked at: an empty cas is refused with 500, and the request has to be
  // recorded all the same.
  Send("PUT", "/v1/kv/a%20b?flags=0&cas=", "body", {{"X-Consul-Token", "t"}});
  Send("GET", "/v1/kv/p/?keys=");
  std::vector<RecordedRequest> reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  // Path and query are kept apart, without the "?", and neither is decoded.
  EXPECT_EQ(reqs[0].path, "/v1/kv/a%20b");
  EXPECT_EQ(reqs[0].query, "flags=0&cas=");
  EXPECT_EQ(reqs[0].body, "body");
  // Header names are found whatever their case, as HTTP requires; the length is that of the four
  // bytes "body".
  EXPECT_EQ(reqs[0].Header("x-consul-token"), "t");
  EXPECT_EQ(reqs[0].Header("CONTENT-LENGTH"), "4");
  // The record holds headers the client sent, and no variables added on the server's side.
  EXPECT_FALSE(reqs[0].HasHeader("REMOTE_ADDR"));
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].query, "keys=");
  EXPECT_FALSE(reqs[1].HasHeader("Content-Type"));
  // Query parameters by name, decoded; a flag without "=" has the empty value.
  EXPECT_EQ(reqs[0].QueryValue("flags"), "0");
  // Empty but present. A parameter that was not sent gives nullopt, as "dc" does below, and
  // callers can tell the two apart.
  EXPECT_EQ(reqs[0].QueryValue("cas"), "");
  EXPECT_EQ(reqs[1].QueryValue("keys"), "");
  EXPECT_EQ(reqs[1].QueryValue("dc"), std::nullopt);
  // Query values are decoded as a form: "%2B" gives a plus and "+" gives a space, so the value
  // reads "a+b c". In the path of a key, "+" stays a plus.
  Send("GET", "/v1/kv/a?ns=a%2Bb+c&recurse");
  EXPECT_EQ(server_.Requests().back().QueryValue("ns"), "a+b c");
  EXPECT_EQ(server_.Requests().back().QueryValue("recurse"), "");
  server_.ClearRequests();
  EXPECT_TRUE(server_.Requests().empty());
}

TEST(ConsulServerPortTest, UnusedPortRefusesConnectionsAndBusyPortFailsToBind) {
  int port = UnusedPort();
  ASSERT_GT(port, 0);
  RawConnection c("127.0.0.1", port);
  // The port is reserved but nobody listens on it, so a connection is refused at once. This gives
  // tests an address that is reliably down.
  EXPECT_FALSE(c.connected());
  // Nothing else takes it while this process runs.
  ConsulServer taker("127.0.0.1", port);
  // Binding fails as well, so no server can take the port by chance and begin to answer on it.
  EXPECT_FALSE(taker.ok());
  // A second call must hand out another port, because the first is still held.
  EXPECT_NE(UnusedPort(), port);

  ConsulServer first;
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.address(), "127.0.0.1:" + std::to_string(first.port()));
  // Asks for the very port the first server listens on. The constructor does not throw: the
  // failure shows in ok() and error(), which callers have to check before they use the server.
  ConsulServer second("127.0.0.1", first.port());
  EXPECT_FALSE(second.ok());
  EXPECT_FALSE(second.error().empty());
}

}  // namespace
}  // namespace kedo::testsupport
