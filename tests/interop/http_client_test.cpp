// The web client against a real HTTP(S) server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "interop/support/http_peer.h"
#include "ptlib/httpclient.h"
#include "support/scoped_env.h"
#include "support/trace_capture.h"

namespace {

using namespace std::chrono_literals;
using interop::HttpPeer;
using interop::HttpReply;
using interop::RefusingPort;
using talvox::test::ScopedEnv;

class HttpClientTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(peer.Start(error)) << error;
  }
  HttpPeer peer;
};

TEST_F(HttpClientTest, GetSendsTheProductAndTheQueryAndReturnsTheBody) {
  peer.Route("/page", HttpReply().Body(std::string("line 1\r\nline 2\0end", 18)));
  PHTTPClient client("Corrib");
  PString text;
  ASSERT_TRUE(client.GetTextDocument(PURL(peer.Url("/page?a=1&b=x%20y")), text));
  EXPECT_EQ(text.str(), std::string("line 1\r\nline 2\0end", 18));
  EXPECT_EQ(client.GetLastError(), "");

  ASSERT_EQ(peer.Requests().size(), 1u);
  const interop::HttpRequest request = peer.Requests()[0];
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.path, "/page");
  EXPECT_EQ(request.query, "a=1&b=x%20y");
  EXPECT_EQ(request.Header("User-Agent"), "Corrib");
  EXPECT_FALSE(request.HasHeader("Accept-Encoding"));  // no compressed answers asked for
}

TEST_F(HttpClientTest, GetWithHeadersReturnsAnyStatusWithItsBody) {
  peer.Route("/gone", HttpReply().Status(410).Body("gone for good"));
  PHTTPClient client("Corrib");
  PStringToString headers;
  headers.SetAt("X-Account", "1001");
  int status = 0;
  PString body;
  ASSERT_TRUE(client.GetDocument(PURL(peer.Url("/gone")), headers, status, body));
  EXPECT_EQ(status, 410);
  EXPECT_EQ(body, "gone for good");
  EXPECT_EQ(peer.Requests().at(0).Header("X-Account"), "1001");

  // GetTextDocument takes only a 2xx answer, and keeps nothing of another.
  PString text = "stale";
  EXPECT_FALSE(client.GetTextDocument(PURL(peer.Url("/gone")), text));
  EXPECT_EQ(text, "");
  EXPECT_EQ(client.GetLastError(), "answered 410");
}

TEST_F(HttpClientTest, RequestsThatFailLeaveNothing) {
  peer.Route("/missing", HttpReply().Status(404).Body("no"));
  peer.Route("/error", HttpReply().Status(500).Body("boom"));
  peer.Route("/reset", HttpReply().Body("partial").Reset());
  peer.Route("/hung", HttpReply().Body("late").Delay(30));
  peer.Route("/drip", HttpReply().Body(std::string(200, 'd')).Drip(0.05));
  peer.Route("/loop", HttpReply().Redirect(302, "/loop"));
  peer.Route("/big", HttpReply().Size(2 * 1024 * 1024));
  peer.Route("/big-unannounced", HttpReply().Size(2 * 1024 * 1024).NoLength());
  peer.Route("/to-ftp", HttpReply().Redirect(302, "ftp://127.0.0.1/file"));
  peer.Route("/to-file", HttpReply().Redirect(301, "file:///etc/passwd"));
  const unsigned refusing = RefusingPort();
  ASSERT_NE(refusing, 0u);

  struct Case {
    const char* name;
    std::string url;
    const char* error;  // a part of GetLastError
  };
  const Case cases[] = {
      {"404", peer.Url("/missing"), "answered 404"},
      {"500", peer.Url("/error"), "answered 500"},
      {"refused port", "http://127.0.0.1:" + std::to_string(refusing) + "/", "connect"},
      {"reset mid-body", peer.Url("/reset"), "reset"},
      {"hung server", peer.Url("/hung"), "timed out"},
      {"dripping server", peer.Url("/drip"), "timed out"},
      {"redirect loop", peer.Url("/loop"), "more than 5 redirects"},
      {"body over the cap", peer.Url("/big"), "body longer than"},
      {"unannounced body over the cap", peer.Url("/big-unannounced"), "body longer than"},
      {"redirect to ftp", peer.Url("/to-ftp"), "redirect to something other"},
      {"redirect to a file", peer.Url("/to-file"), "redirect to something other"},
      {"not a web URL", "file:///etc/passwd", "not an http or https URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PHTTPClient client("Corrib");
    client.SetRequestTimeout(PTimeInterval(1500));
    PString text = "stale";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.GetTextDocument(PURL(c.url), text));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(text, "");
    EXPECT_NE(client.GetLastError(), "");
    EXPECT_NE(client.GetLastError().Find(c.error), P_MAX_INDEX) << client.GetLastError();
  }
  // The loop was followed five times after the first request, then given up.
  size_t loops = 0;
  for (const auto& r : peer.Requests())
    loops += r.path == "/loop";
  EXPECT_EQ(loops, 6u);
}

TEST_F(HttpClientTest, BodiesUpToTheCapArriveWhole) {
  peer.Route("/exact", HttpReply().Size(1024 * 1024));
  peer.Route("/exact-unannounced", HttpReply().Size(1024 * 1024).NoLength());
  PHTTPClient client;
  for (const char* path : {"/exact", "/exact-unannounced"}) {
    SCOPED_TRACE(path);
    PString text;
    ASSERT_TRUE(client.GetTextDocument(PURL(peer.Url(path)), text));
    EXPECT_EQ(text.GetLength(), 1024 * 1024);
  }
  client.SetMaxBodySize(100);
  PString text;
  EXPECT_FALSE(client.GetTextDocument(PURL(peer.Url("/exact")), text));
}

TEST_F(HttpClientTest, RedirectsAreFollowedAndAuthorizationStaysWithItsOrigin) {
  HttpPeer other;
  std::string error;
  ASSERT_TRUE(other.Start(error)) << error;
  peer.Route("/start", HttpReply().Redirect(302, "/next"));
  peer.Route("/next", HttpReply().Redirect(307, other.Url("/land?x=1")));
  other.Route("/land", HttpReply().Redirect(303, peer.Url("/home")));
  peer.Route("/home", HttpReply().Body("arrived"));

  PHTTPClient client("Corrib");
  PStringToString headers;
  headers.SetAt("Authorization", "Basic YWxpY2U6c2VjcmV0");
  headers.SetAt("X-Other", "kept");
  int status = 0;
  PString body;
  ASSERT_TRUE(client.GetDocument(PURL(peer.Url("/start")), headers, status, body));
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "arrived");

  const auto mine = peer.Requests();
  ASSERT_EQ(mine.size(), 3u);
  for (const auto& r : mine) {
    SCOPED_TRACE(r.target);
    EXPECT_EQ(r.Header("Authorization"), "Basic YWxpY2U6c2VjcmV0");
    EXPECT_EQ(r.Header("X-Other"), "kept");
  }
  const auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(theirs[0].target, "/land?x=1");
  EXPECT_FALSE(theirs[0].HasHeader("Authorization"));  // another port is another origin
  EXPECT_EQ(theirs[0].Header("X-Other"), "kept");
}

TEST_F(HttpClientTest, AbortCheckEndsAHungRequestWithinAboutASecond) {
  peer.Route("/hung", HttpReply().Body("late").Delay(30));
  std::atomic<bool> abort{false};
  PHTTPClient client;
  client.SetAbortCheck([&] { return abort.load(); });
  std::thread stopper([&] {
    ASSERT_TRUE(peer.WaitForRequests(1));
    abort = true;
  });
  const auto start = std::chrono::steady_clock::now();
  PString text;
  EXPECT_FALSE(client.GetTextDocument(PURL(peer.Url("/hung")), text));
  stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(client.GetLastError(), "aborted");
}

TEST_F(HttpClientTest, TracesNameOnlySchemeHostAndPort) {
  peer.Route("/u/alice/balance", HttpReply().Body("12.50"));
  const unsigned refusing = RefusingPort();
  talvox::test::TraceCapture trace(6);
  PHTTPClient client("Corrib");
  PString text;
  ASSERT_TRUE(
      client.GetTextDocument(PURL("http://alice:hunter2@127.0.0.1:" + std::to_string(peer.Port()) +
                                  "/u/alice/balance?pin=8642&md5=0cc175b9c0f1b6a8"),
                             text));
  EXPECT_FALSE(client.GetTextDocument(
      PURL("http://alice:hunter2@127.0.0.1:" + std::to_string(refusing) + "/x?pin=8642"), text));
  trace.Stop();
  const std::string lines = trace.Text();
  EXPECT_NE(lines.find("HTTP\tGET http://127.0.0.1:" + std::to_string(peer.Port())),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("answered 200"), std::string::npos) << lines;
  EXPECT_NE(lines.find("failed"), std::string::npos) << lines;
  for (const char* secret : {"hunter2", "8642", "0cc175b9", "alice", "balance"})
    EXPECT_EQ(lines.find(secret), std::string::npos) << secret << " in " << lines;
  // The user part still reached the server, as Basic authorisation.
  EXPECT_EQ(peer.Requests().at(0).Header("Authorization"), "Basic YWxpY2U6aHVudGVyMg==");
}

class HttpsClientTest : public ::testing::Test {};

TEST_F(HttpsClientTest, CertificatesAreCheckedAgainstTheTrustedCAAndTheHostName) {
  HttpPeer good, wrongHost;
  std::string error;
  ASSERT_TRUE(good.StartTls(error)) << error;
  ASSERT_TRUE(wrongHost.StartTls(error, "DNS:somewhere-else.example")) << error;
  good.Route("/v", HttpReply().Body("secure"));
  wrongHost.Route("/v", HttpReply().Body("secure"));

  {
    ScopedEnv trust("SSL_CERT_FILE", good.CaFile().c_str());
    PHTTPClient client("Corrib");
    PString text;
    ASSERT_TRUE(client.GetTextDocument(PURL(good.Url("/v")), text)) << client.GetLastError();
    EXPECT_EQ(text, "secure");
  }
  {
    ScopedEnv trust("SSL_CERT_FILE", wrongHost.CaFile().c_str());
    PHTTPClient client("Corrib");
    PString text;
    EXPECT_FALSE(client.GetTextDocument(PURL(wrongHost.Url("/v")), text));
    EXPECT_EQ(text, "");
    EXPECT_TRUE(wrongHost.Requests().empty());
  }
  {
    ScopedEnv systemBundle("SSL_CERT_FILE", nullptr);  // our CA is in no system bundle
    PHTTPClient client("Corrib");
    PString text;
    EXPECT_FALSE(client.GetTextDocument(PURL(good.Url("/v")), text));
    EXPECT_EQ(text, "");
  }
  {
    ScopedEnv otherCa("SSL_CERT_FILE", wrongHost.CaFile().c_str());
    PHTTPClient client("Corrib");
    PString text;
    EXPECT_FALSE(client.GetTextDocument(PURL(good.Url("/v")), text));
  }
  EXPECT_EQ(good.Requests().size(), 1u);
}

TEST_F(HttpsClientTest, NoRedirectFromHttpsToHttp) {
  HttpPeer secure, plain;
  std::string error;
  ASSERT_TRUE(secure.StartTls(error)) << error;
  ASSERT_TRUE(plain.Start(error)) << error;
  secure.Route("/down", HttpReply().Redirect(302, plain.Url("/page")));
  plain.Route("/page", HttpReply().Body("in the clear"));
  plain.Route("/up", HttpReply().Redirect(302, secure.Url("/page")));
  secure.Route("/page", HttpReply().Body("secure"));

  ScopedEnv trust("SSL_CERT_FILE", secure.CaFile().c_str());
  PHTTPClient client("Corrib");
  PString text;
  EXPECT_FALSE(client.GetTextDocument(PURL(secure.Url("/down")), text));
  EXPECT_EQ(client.GetLastError(), "redirect from https to http");
  EXPECT_TRUE(plain.Requests().empty());

  ASSERT_TRUE(client.GetTextDocument(PURL(plain.Url("/up")), text)) << client.GetLastError();
  EXPECT_EQ(text, "secure");
}

}  // namespace
