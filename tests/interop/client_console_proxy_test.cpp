// The console and kbzEchoClient with proxies from the environment (as curl reads them) and
// credentials in the URL: sessions through tinyproxy and microsocks to python websockets,
// proxies that refuse, answer 201, say nothing or answer garbage (an error line each, and the
// console goes on), and no line that ever shows a password.
#include "tests/client/kbzClientPeer.h"
#include "tests/interop/client_peers.h"
#include "tests/interop/proxy_peers.h"
#include "tests/support/kbzTestCerts.h"

#include <gtest/gtest.h>

using namespace kbz;
using namespace kbz::test;
using namespace kbz::test::client;
using namespace kbz::test::proxy;

namespace
{

TestProcess::Options WithEnv(std::map<std::string, std::string> env)
{
    TestProcess::Options o;
    o.env = std::move(env);
    return o;
}

std::string Proxy(const std::string& scheme, int port, const std::string& credentials = {})
{
    return scheme + "://" + (credentials.empty() ? "" : credentials + "@") +
           "127.0.0.1:" + std::to_string(port);
}

// Opens url, expects the connected line, echoes one text and closes.
void EchoSession(Console& console, const std::string& url, const std::string& text)
{
    console.Open(url);
    ASSERT_TRUE(console.Await(ConnectedLine)) << console.Dump();
    console.Send(R"({"message":"write","params":{"text":")" + text + "\"}}");
    EXPECT_TRUE(console.Await(R"({"event": "message", "text": ")" + text + "\"}"))
        << console.Dump();
    console.Send(R"({"message":"close"})");
    EXPECT_TRUE(console.Await(R"({"event": "disconnected")")) << console.Dump();
}

TEST(ConsoleProxy, SessionsThroughProxiesFromTheEnvironment)
{
    if (!HavePythonWebSockets())
    {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    KBZ_REQUIRE_PROXY(Kind::Tinyproxy);
    KBZ_REQUIRE_PROXY(Kind::Microsocks);
    Peer plain;
    ASSERT_TRUE(plain.Start(Peer::PythonWS, {}));
    Peer secure;
    ASSERT_TRUE(secure.Start(Peer::PythonWS, {"--tls", Certs().ServerCert, Certs().ServerKey}));
    ProxyPeer tiny;
    ASSERT_TRUE(tiny.Start(Kind::Tinyproxy, "al", "pw"));
    ProxyPeer socks;
    ASSERT_TRUE(socks.Start(Kind::Microsocks, "al", "p@ss"));

    // ws:// through the HTTP proxy (407, then Basic on a new connection), wss:// through
    // SOCKS 5 with the credentials percent-encoded in the variable.
    Console console;
    ASSERT_TRUE(
        console.Start(WithEnv({{"HTTP_PROXY", Proxy("http", tiny.Port(), "al:pw")},
                               {"https_proxy", Proxy("socks5h", socks.Port(), "al:p%40ss")}})));
    EchoSession(console, plain.Url("ws"), "via tinyproxy");
    EXPECT_NE(tiny.Log().find("CONNECT 127.0.0.1:" + std::to_string(plain.Port())),
              std::string::npos)
        << tiny.Log();
    EchoSession(console, "wss://localhost:" + std::to_string(secure.Port()) + "/",
                "via microsocks");
    EXPECT_EQ(console.Exit(), 0);

    // all_proxy serves both; no_proxy sends a host past it.
    Console second;
    ASSERT_TRUE(second.Start(WithEnv(
        {{"ALL_PROXY", Proxy("socks5", socks.Port(), "al:p%40ss")}, {"NO_PROXY", "localhost"}})));
    EchoSession(second, plain.Url("ws"), "via all_proxy");
    EchoSession(second, "ws://localhost:" + std::to_string(plain.Port()) + "/", "direct");
    EXPECT_EQ(second.Exit(), 0);
}

TEST(ConsoleProxy, URLCredentialsAreSentAsBasicAuthentication)
{
    if (!HavePythonWebSockets())
    {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    Peer server;
    ASSERT_TRUE(server.Start(Peer::PythonWS, {"--mode", "request", "--basic-auth", "al ice:p:w"}));
    Console console;
    ASSERT_TRUE(console.Start());
    console.Open("ws://al%20ice:p%3Aw@127.0.0.1:" + std::to_string(server.Port()) + "/room");
    ASSERT_TRUE(console.Await(ConnectedLine)) << console.Dump();
    EXPECT_TRUE(console.Await(R"("text": "/room|Basic )")) << console.Dump();
    console.Send(R"({"message":"close"})");
    ASSERT_TRUE(console.Await(R"({"event": "disconnected")")) << console.Dump();
    // A wrong password is refused by the server; the line does not show the password.
    console.Open("ws://al%20ice:s3cretpw@127.0.0.1:" + std::to_string(server.Port()) + "/room");
    EXPECT_TRUE(console.Await("401 Unauthorized")) << console.Dump();
    EXPECT_EQ(console.Exit(), 0);
    for (const auto& line : console.Lines())
    {
        EXPECT_EQ(line.find("s3cretpw"), std::string::npos) << line;
    }
}

TEST(ConsoleProxy, ProxiesThatFailGiveAnErrorLineAndTheConsoleGoesOn)
{
    if (!HavePythonWebSockets())
    {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    Peer server;
    ASSERT_TRUE(server.Start(Peer::PythonWS, {}));
    struct Case
    {
        const char* name;
        std::string answer; // the proxy's answer to CONNECT; "-" refuses TCP; "" says nothing
        std::string error;  // what the error line shows
    };
    const Case cases[] = {
        {"refused", "-", "refused"},
        {"201", "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "201 Created"},
        {"garbage", "SSH-2.0-OpenSSH_9.2\r\n", "Invalid answer from the HTTP proxy"},
        {"silent", "", "The HTTP proxy did not answer in time."},
    };
    const std::string event = R"({"event": "error", "description": ")";
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedPeer proxy([&](PeerConnection& conn, const std::string&) {
            if (c.answer.empty())
            {
                conn.WaitClosed(20000);
                return;
            }
            conn.Send(c.answer);
        });
        const int port = c.answer == "-" ? FreePort() : proxy.Port();
        Console console;
        ASSERT_TRUE(console.Start(WithEnv(
            {{"http_proxy", Proxy("http", port, "al:s3cretpw")}, {"no_proxy", "localhost"}})));
        console.Open(server.Url("ws"));
        const auto at = console.Await(event, 30s);
        ASSERT_TRUE(at) << console.Dump();
        EXPECT_NE(console.Line(*at).find(c.error), std::string::npos) << console.Line(*at);
        EXPECT_TRUE(StrictJsonString(console.Line(*at), "description"));
        // The console goes on: the next open (past the proxy) works.
        EchoSession(console, "ws://localhost:" + std::to_string(server.Port()) + "/", "after");
        EXPECT_EQ(console.Exit(), 0);
        for (const auto& line : console.Lines())
        {
            EXPECT_EQ(line.find("s3cretpw"), std::string::npos) << line;
        }
    }
}

TEST(ConsoleProxy, BadValuesAreClearErrorsWithoutThePassword)
{
    Console console;
    ASSERT_TRUE(console.Start(WithEnv({{"HTTPS_PROXY", "ftp://al:s3cretpw@127.0.0.1:21"},
                                       {"HTTP_PROXY", "http://al:s3cretpw@127.0.0.1:99999"}})));
    console.Open("wss://127.0.0.1:1/");
    EXPECT_TRUE(console.Await("EArgumentException: Invalid proxy in HTTPS_PROXY: the scheme 'ftp' "
                              "is not supported"))
        << console.Dump();
    console.Open("ws://127.0.0.1:1/");
    EXPECT_TRUE(console.Await("EArgumentException: Invalid proxy in HTTP_PROXY: the port '99999'"))
        << console.Dump();
    console.Open("ws://al:s3cretpw@127.0.0.1:1/a b");
    EXPECT_TRUE(console.Await("EArgumentException: Invalid URL: ws://al:***@127.0.0.1:1/a b"))
        << console.Dump();
    EXPECT_EQ(console.Exit(), 0);
    for (const auto& line : console.Lines())
    {
        EXPECT_EQ(line.find("s3cretpw"), std::string::npos) << line;
    }
}

TEST(ConsoleProxy, EchoClientThroughProxiesFromTheEnvironment)
{
    if (!HavePythonWebSockets())
    {
        GTEST_SKIP() << "python3-websockets is not installed";
    }
    KBZ_REQUIRE_PROXY(Kind::Tinyproxy);
    KBZ_REQUIRE_PROXY(Kind::Microsocks);
    Peer plain;
    ASSERT_TRUE(plain.Start(Peer::PythonWS, {"--mode", "driver"}));
    Peer secure;
    ASSERT_TRUE(secure.Start(Peer::PythonWS,
                             {"--mode", "driver", "--tls", Certs().ServerCert, Certs().ServerKey}));
    ProxyPeer tiny;
    ASSERT_TRUE(tiny.Start(Kind::Tinyproxy, "al", "pw"));
    ProxyPeer socks;
    ASSERT_TRUE(socks.Start(Kind::Microsocks));
    struct Case
    {
        const char* name;
        std::map<std::string, std::string> env;
        std::string url;
        Peer* server;
    };
    const Case cases[] = {
        {"http_proxy_with_basic",
         {{"http_proxy", Proxy("http", tiny.Port(), "al:pw")}},
         plain.Url("ws", 0, "/driver"),
         &plain},
        {"all_proxy_socks5_wss",
         {{"ALL_PROXY", Proxy("socks5h", socks.Port())}},
         "wss://localhost:" + std::to_string(secure.Port()) + "/driver",
         &secure},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        const std::size_t before = c.server->Process().Lines().size();
        TestProcess echo;
        ASSERT_TRUE(echo.Start({BinaryPath("kbzEchoClient"), c.url}, WithEnv(c.env)));
        EXPECT_EQ(echo.WaitForExit(60s), 0);
        EXPECT_TRUE(c.server->Process().WaitForLineContaining("driver ok", 20s, before));
    }
    EXPECT_NE(tiny.Log().find("CONNECT 127.0.0.1:"), std::string::npos) << tiny.Log();
}

} // namespace
