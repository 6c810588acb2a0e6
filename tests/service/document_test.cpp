// Tests of document names, the checks of an edited document and the "#" lines of the buffer.
#include "service/document.h"

#include <gtest/gtest.h>

namespace kedo::service {
namespace {

TEST(DocumentRefTest, Table) {
  struct Case {
    const char* service;
    const char* name;
    bool ok;
    DocumentKind kind;
    const char* upstream;
  } cases[] = {
      {"tesk", "limits", true, DocumentKind::Limits, ""},
      {"orvane", "clusters", true, DocumentKind::Blocks, ""},
      {"tesk", "clusters", false, DocumentKind::Limits, ""},  // only orvane has blocks
      {"tesk", "upstreams/web", true, DocumentKind::Upstream, "web"},
      {"tesk", "upstreams/api/v2", true, DocumentKind::Upstream, "api/v2"},
      {"tesk", "upstreams", false, DocumentKind::Limits, ""},
      {"tesk", "upstreams/", false, DocumentKind::Limits, ""},
      {"tesk", "upstreams/../limits", false, DocumentKind::Limits, ""},
      {"tesk", "upstreams/./web", false, DocumentKind::Limits, ""},
      {"tesk", "../orvane/limits", false, DocumentKind::Limits, ""},
      {"tesk", "", false, DocumentKind::Limits, ""},
      {"tesk", "limit", false, DocumentKind::Limits, ""},
      {"tesk", "Limits", false, DocumentKind::Limits, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.service) + " " + c.name);
    Result<DocumentRef> ref = ParseDocumentName(c.service, c.name);
    ASSERT_EQ(ref.ok(), c.ok);
    if (!c.ok)
      continue;
    EXPECT_EQ(ref.value().Kind, c.kind);
    EXPECT_EQ(ref.value().Name, c.name);
    EXPECT_EQ(ref.value().Upstream, c.upstream);
  }
  EXPECT_EQ(ParseDocumentName("tesk", "upstreams/../limits").error().message(),
            "Invalid document name \"upstreams/../limits\": it has a \"..\" segment");
  EXPECT_EQ(ParseDocumentName("tesk", "clusters").error().message(),
            "Unknown document \"clusters\" of tesk: the documents are limits, "
            "upstreams/<upstream>");
  EXPECT_EQ(ParseDocumentName("orvane", "x").error().message(),
            "Unknown document \"x\" of orvane: the documents are limits, clusters, "
            "upstreams/<upstream>");
}

TEST(DocumentRefTest, NamesFromConsulKeys) {
  std::vector<std::string> keys = {"limits",         "clusters",  "upstreams/web", "upstreams/",
                                   "upstreams/a/..", "other/doc", "upstreams/a/b"};
  EXPECT_EQ(DocumentNames("orvane", keys),
            (std::vector<std::string>{"limits", "clusters", "upstreams/web", "upstreams/a/b"}));
  EXPECT_EQ(DocumentNames("tesk", keys),
            (std::vector<std::string>{"limits", "upstreams/web", "upstreams/a/b"}));
}

// A folder of documents keeps each in a file named after it; reading the folder back gives the
// same names, and a file outside the layout is named in the refusal.
TEST(DocumentFileTest, NamesAndFilesBothWays) {
  struct Case {
    const char* service;
    const char* name;
    const char* file;
  } cases[] = {
      {"tesk", "limits", "limits.json"},
      {"orvane", "clusters", "clusters.json"},
      {"tesk", "upstreams/web", "upstreams/web.json"},
      {"tesk", "upstreams/api/v2", "upstreams/api/v2.json"},
      {"tesk", "upstreams/a.json", "upstreams/a.json.json"},
      {"tesk", "upstreams/.hidden", "upstreams/.hidden.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DocumentFile(c.name), c.file);
    Result<DocumentRef> back = DocumentOfFile(c.service, c.file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back.value().Name, c.name);
  }
  struct Bad {
    const char* service;
    const char* file;
    const char* err;
  } bad[] = {
      {"tesk", "limits", "keeps no document: its name does not end in .json"},
      {"tesk", ".json", "keeps no document: its name does not end in .json"},
      {"tesk", "clusters.json",
       "keeps no document: Unknown document \"clusters\" of tesk: the documents "
       "are limits, upstreams/<upstream>"},
      {"tesk", "upstreams/.json",
       "keeps no document: Invalid document name \"upstreams/\": it has an "
       "empty segment"},
      {"tesk", "notes.json",
       "keeps no document: Unknown document \"notes\" of tesk: the documents are "
       "limits, upstreams/<upstream>"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.file);
    Result<DocumentRef> ref = DocumentOfFile(b.service, b.file);
    ASSERT_FALSE(ref.ok());
    EXPECT_EQ(ref.error().message(), b.err);
  }
}

TEST(DocumentFileTest, NamesThatCannotBeFiles) {
  struct Case {
    std::string name;
    const char* err;  // "" when it can be a file
  } cases[] = {
      {"upstreams/web", ""},
      {"upstreams/", "it has an empty segment"},
      {"upstreams//web", "it has an empty segment"},
      {"upstreams/../../etc/x", "it has a \"..\" segment"},
      {"upstreams/./web", "it has a \".\" segment"},
      {"", "the name is empty"},
      {std::string("upstreams/a\0b", 13), "it has a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckFileName(c.name).message(), c.err);
  }
}

TEST(CheckDocumentTest, Table) {
  const std::string server =
      R"({"fail_timeout": 30, "host": "192.0.2.1", "max_fails": 6, "port": 80, "weight": 1})";
  struct Case {
    const char* what;
    DocumentKind kind;
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"valid upstream",
       DocumentKind::Upstream,
       R"({"try": 3, "extra": {"kept": true}, "servers": [)" + server + "]}",
       {}},
      {"empty object", DocumentKind::Upstream, "{}", {}},
      {"not JSON", DocumentKind::Upstream, R"({"servers": [})", {"not JSON: "}},
      {"empty text", DocumentKind::Limits, "", {"not JSON: unexpected end of JSON input"}},
      {"array root", DocumentKind::Limits, "[]", {"the document must be a JSON object, not array"}},
      {"null root", DocumentKind::Blocks, "null", {"the document must be a JSON object, not null"}},
      {"port as text",
       DocumentKind::Upstream,
       R"({"servers": [{"host": "h", "port": "80", "weight": 1}]})",
       {"wrong shape: "}},
      {"bad server settings",
       DocumentKind::Upstream,
       R"({"servers": [{"fail_timeout": 30, "host": "", "max_fails": 6, "port": 70000,
           "weight": 51}]})",
       {"servers 0 (\"\" port 70000): the host is empty",
        "servers 0 (\"\" port 70000): port 70000 out of range 1-65535",
        "servers 0 (\"\" port 70000): Invalid weight 51. The weight must be from 1 to 50."}},
      {"max fails and fail timeout",
       DocumentKind::Upstream,
       R"({"servers": [{"fail_timeout": 601, "host": "h", "max_fails": 6, "port": 1, "weight": 1},
                      {"fail_timeout": 1, "host": "h", "max_fails": 0, "port": 2, "weight": 1}]})",
       {"servers 0 (\"h\" port 1): Invalid fail-timeout 601. The fail-timeout must be from 1 to "
        "600 seconds.",
        "servers 1 (\"h\" port 2): Invalid max-fails 0. The max-fails must be from 1 to 50."}},
      {"address twice",
       DocumentKind::Upstream,
       R"({"servers": [)" + server + "," + server + "]}",
       {"servers 1 (\"192.0.2.1\" port 80): the address is listed twice"}},
      {"negative timeout",
       DocumentKind::Upstream,
       R"({"timeout": -1, "try": 2})",
       {"timeout -1 is negative"}},
      {"valid limits",
       DocumentKind::Limits,
       R"({"bucket_limit": {"limits": {"GET": {"capacity": 100, "interval": 1000,
           "limits": {"pix": {"capacity": 5, "interval": 10, "quantum": 2}}}}}})",
       {}},
      {"negative limit values",
       DocumentKind::Limits,
       R"({"uri_limit": {"limits": {"PUT": {"capacity": -5, "interval": 10,
           "limits": {"pix": {"quantum": -2}}}}}})",
       {"uri_limit.limits.PUT: capacity -5 is negative",
        "uri_limit.limits.PUT.limits.pix: quantum -2 is negative"}},
      {"limit of wrong type",
       DocumentKind::Limits,
       R"({"bucket_limit": {"capacity": "x"}})",
       {"wrong shape: "}},
      {"valid blocks",
       DocumentKind::Blocks,
       R"({"single": {"a": [1, 60], "b": [61, 100], "c": [1, 0]},
           "buckets": {"pix": {"a": [1, 100]}}})",
       {}},
      {"gap in shares",
       DocumentKind::Blocks,
       R"({"single": {"a": [1, 60], "b": [62, 100]}})",
       {"single: the shares must cover 1 to 100 without gap or overlap"}},
      {"share short of 100",
       DocumentKind::Blocks,
       R"({"buckets": {"pix": {"a": [1, 99]}}})",
       {"buckets.pix: the shares must cover 1 to 100 without gap or overlap"}},
      {"three numbers",
       DocumentKind::Blocks,
       R"({"triple": {"a": [1, 2, 3]}})",
       {"triple.a: a share is two numbers [first, last], not 3"}},
      {"outside 1 to 100",
       DocumentKind::Blocks,
       R"({"freq": {"a": [0, 100]}})",
       {"freq.a: [0, 100] is outside 1 to 100"}},
      {"share of wrong type",
       DocumentKind::Blocks,
       R"({"single": {"a": "1-100"}})",
       {"wrong shape: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> got = CheckDocument(c.kind, c.text, "{}");
    ASSERT_EQ(got.size(), c.problems.size()) << ::testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) {
      // Decoder and parser wording is theirs: only its start is fixed here.
      EXPECT_EQ(got[i].rfind(c.problems[i], 0), 0u) << got[i];
      EXPECT_EQ(got[i].find('\n'), std::string::npos);
    }
  }
}

// An edit may not take the last server of an upstream, as `pick` may not; one stored without
// servers can be edited with or without adding some.
TEST(CheckDocumentTest, TheLastServerStays) {
  const std::string server =
      R"({"fail_timeout": 30, "host": "192.0.2.1", "max_fails": 6, "port": 80, "weight": 1})";
  const std::string withServer = R"({"try": 3, "servers": [)" + server + "]}";
  const std::string refused = "servers: Need at least 1 server";
  struct Case {
    const char* what;
    std::string stored;
    std::string text;
    std::vector<std::string> problems;
  } cases[] = {
      {"emptied", withServer, R"({"try": 3, "servers": []})", {refused}},
      {"servers null", withServer, R"({"try": 3, "servers": null})", {refused}},
      {"servers left out", withServer, R"({"try": 3})", {refused}},
      {"empty object", withServer, "{}", {refused}},
      {"replaced", withServer, R"({"servers": [)" + server + "]}", {}},
      // Other problems are named as well.
      {"emptied, negative try",
       withServer,
       R"({"try": -1, "servers": []})",
       {refused, "try -1 is negative"}},
      {"stored empty, servers added", R"({"servers": []})", withServer, {}},
      {"stored empty, kept empty",
       R"({"servers": [], "try": 1})",
       R"({"servers": [], "try": 3})",
       {}},
      {"stored without servers, kept so", R"({"try": 1})", "{}", {}},
      {"stored null, kept empty", "null", "{}", {}},
      // A stored text that is no upstream shows no empty server list.
      {"stored broken, emptied", R"({"servers": 7})", R"({"servers": []})", {refused}},
      {"stored not JSON, emptied", "{", R"({"servers": []})", {refused}},
      {"stored broken, repaired", R"({"servers": 7})", withServer, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(CheckDocument(DocumentKind::Upstream, c.text, c.stored), c.problems);
  }
  // Only upstreams have servers.
  EXPECT_EQ(CheckDocument(DocumentKind::Limits, "{}", "{\"servers\": [1]}"),
            std::vector<std::string>{});
}

TEST(EditBufferTest, CommentLines) {
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {"", ""},
      {"{}\n", "{}\n"},
      {"# note\n{}\n", "{}\n"},
      {"#\n#a\n{\n# inside\n}\n#last", "{\n}\n"},
      {"  # indented is text\n", "  # indented is text\n"},
      {"{\"a\": \"#x\"}\n", "{\"a\": \"#x\"}\n"},
      {"{}", "{}"},
      {"# only notes\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DropCommentLines(c.text), c.kept);
  }
}

TEST(EditBufferTest, ProblemLinesAreDroppedAgain) {
  const std::string text = "{\n  \"a\": 1\n}\n";
  std::string buffer = WithProblemLines({"first", "second\nline"}, text);
  EXPECT_NE(buffer.find("\n# first\n# second line\n"), std::string::npos) << buffer;
  EXPECT_EQ(buffer.substr(buffer.size() - text.size()), text);
  EXPECT_EQ(DropCommentLines(buffer), text);
}

}  // namespace
}  // namespace kedo::service
