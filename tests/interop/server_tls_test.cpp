// TLS on the server side against clients we did not write: `openssl s_client`,
// python3-websockets over wss:// and curl over https://, talking to the echo
// server example, to our server with its TLS handler hooks, and to the
// console's relay with credentials.
#include "client/kbzWebSocket_Client.h"
#include "kbzWebSocket.h"
#include "tests/support/kbzTestCerts.h"
#include "tests/support/kbzTestProcess.h"

#include <algorithm>
#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kbz
{
namespace
{

using namespace std::chrono_literals;
using test::TestProcess;

const std::string kPython = "/usr/bin/python3";

bool HavePython()
{
    static const bool have = [] {
        TestProcess probe;
        return probe.Start({kPython, "-c", "import websockets"}) && probe.WaitForExit(30s) == 0;
    }();
    return have;
}

#define KBZ_NEED(program)                                                                          \
    if (!test::HaveProgram(program))                                                               \
    {                                                                                              \
        GTEST_SKIP() << program " is not installed";                                               \
    }

// `openssl s_client` against 127.0.0.1:port, checking the certificate against
// our test CA, with extra arguments; stderr goes to the same line list.
class SClient
{
public:
    bool Start(int port, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> argv = {"openssl",
                                         "s_client",
                                         "-connect",
                                         "127.0.0.1:" + std::to_string(port),
                                         "-servername",
                                         "localhost",
                                         "-CAfile",
                                         test::Certs().CACert,
                                         "-verify_return_error"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        TestProcess::Options options;
        options.mergeStderr = true;
        return FProcess.Start(argv, options);
    }
    // Waits until the handshake is over one way or the other; true when it succeeded.
    bool HandshakeDone()
    {
        const auto at = FProcess.WaitForLine(
            [](const std::string& l) {
                return l.find("Verify return code:") != std::string::npos ||
                       l.find("handshake failure") != std::string::npos ||
                       l.find(":error:") != std::string::npos;
            },
            15s);
        if (!at || FProcess.Lines()[*at].find("Verify return code: 0 (ok)") == std::string::npos)
        {
            return false;
        }
        // A refused handshake can also end in "Verify return code: 0 (ok)" when the
        // error line comes later: no cipher was agreed then.
        for (std::size_t i = 0; i <= *at; ++i)
        {
            if (FProcess.Lines()[i].find("Cipher is (NONE)") != std::string::npos)
            {
                return false;
            }
        }
        return true;
    }
    bool Saw(const std::string& text)
    {
        return FProcess.WaitForLineContaining(text, 10s).has_value();
    }
    std::string Output() const
    {
        std::string all;
        for (const std::string& l : FProcess.Lines())
        {
            all += l + "\n";
        }
        return all;
    }
    TestProcess& Process() { return FProcess; }

private:
    TestProcess FProcess;
};

// ws_peer.py (tests/interop/server_peers) over wss:// with our test CA.
class PythonPeer
{
public:
    // The first line: "open ..." or "error <class> [<status>]".
    std::string Start(const std::string& url)
    {
        TestProcess::Options options;
        options.env = {{"KBZ_TEST_CA", test::Certs().CACert}};
        options.mergeStderr = true;
        if (!FProcess.Start(
                {kPython, test::SourcePath("tests/interop/server_peers/ws_peer.py"), url, "plain"},
                options))
        {
            return "<not started>";
        }
        return Next();
    }
    void Send(const std::string& line) { FProcess.WriteLine(line); }
    std::string Next()
    {
        const auto at = FProcess.WaitForLine(
            [](const std::string& l) {
                return l.rfind("open", 0) == 0 || l.rfind("error", 0) == 0 ||
                       l.rfind("text", 0) == 0 || l.rfind("closed", 0) == 0;
            },
            20s, FNext);
        if (!at)
        {
            return "<nothing>";
        }
        FNext = *at + 1;
        return FProcess.Lines()[*at];
    }

private:
    TestProcess FProcess;
    std::size_t FNext = 0;
};

// The port of a "... listening on 127.0.0.1:PORT" line.
int ListeningPort(TestProcess& server, const std::string& marker)
{
    const auto at = server.WaitForLineContaining(marker, 10s);
    if (!at)
    {
        return 0;
    }
    const std::string line = server.Lines()[*at];
    return std::stoi(line.substr(line.rfind(':') + 1));
}

// curl's HTTP status for a GET over https:// with our CA (0 when it failed).
int CurlStatus(int port, const std::vector<std::string>& extra)
{
    std::vector<std::string> argv = {
        "curl",         "-s",         "-o", "/dev/null", "-w",
        "%{http_code}", "--max-time", "10", "--cacert",  test::Certs().CACert};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("https://localhost:" + std::to_string(port) + "/kbz/test");
    TestProcess curl;
    if (!curl.Start(argv) || !curl.WaitForExit(20s))
    {
        return 0;
    }
    const auto lines = curl.Lines();
    return lines.empty() ? 0 : std::atoi(lines.back().c_str());
}

// Our server with TLS on 127.0.0.1, port chosen by the system.
struct TLSServer
{
    TkbzWebSocketHTTPServer Server;
    TLSServer()
    {
        Server.SetPort(0);
        Server.Bindings().push_back({"127.0.0.1", 0, TwsIPVersion::ipV4});
        Server.SSL = true;
        Server.SSLOptions().CertFile = test::Certs().ServerCert;
        Server.SSLOptions().KeyFile = test::Certs().ServerKey;
        Server.OnMessage = [](const TkbzWSConnectionPtr& c, const std::string& text) {
            c->WriteData(text);
        };
    }
    int Port() const { return Server.GetBoundPort(); }
};

} // namespace

TEST(ServerTLS, EchoServerAnswersOpenSSLAndPythonOverTLS)
{
    KBZ_NEED("openssl");
    TestProcess server;
    ASSERT_TRUE(server.Start({test::BinaryPath("kbzEchoServer"), "-cert", test::Certs().ServerCert,
                              "-key", test::Certs().ServerKey, "0"}));
    const int port = ListeningPort(server, "listening on 127.0.0.1:");
    ASSERT_NE(port, 0);

    SClient openssl;
    ASSERT_TRUE(openssl.Start(port));
    ASSERT_TRUE(openssl.HandshakeDone()) << openssl.Output();
    openssl.Process().Write("GET /nothing HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_TRUE(openssl.Saw("HTTP/1.1 200")) << openssl.Output();

    if (HavePython())
    {
        PythonPeer peer;
        ASSERT_EQ(peer.Start("wss://localhost:" + std::to_string(port) + "/").rfind("open", 0), 0u);
        peer.Send("text over TLS");
        EXPECT_EQ(peer.Next(), "text over TLS");
        peer.Send("close");
        EXPECT_EQ(peer.Next(), "closed 1000");
    }
    server.Stop();
}

TEST(ServerTLS, HandlerHooksAndTheApplicationProtocol)
{
    KBZ_NEED("openssl");
    // A handler of the application's own that counts the connections it accepts.
    struct CountingHandler : TkbzSSLHandlerOpenSSL
    {
        using TkbzSSLHandlerOpenSSL::TkbzSSLHandlerOpenSSL;
        std::unique_ptr<TkbzIOHandler> Accept(std::unique_ptr<TkbzSocketIOHandler> plain,
                                              int timeoutMs) override
        {
            ++Accepted;
            return TkbzSSLHandlerOpenSSL::Accept(std::move(plain), timeoutMs);
        }
        std::atomic<int> Accepted{0};
    };
    TLSServer tls;
    std::shared_ptr<CountingHandler> counting;
    std::vector<TwsSSLHandlerType> afterCreate;
    std::mutex offersLock;
    std::vector<std::vector<std::string>> offers;
    tls.Server.OnSSLGetHandler = [&](TkbzWSHTTPServer&, TwsSSLHandlerType type,
                                     TkbzSSLHandlerPtr& handler) {
        counting = std::make_shared<CountingHandler>(type);
        counting->ServerConfig = TkbzTLSServerConfig::FromOptions(tls.Server.SSLOptions());
        counting->ServerConfig.OnALPNSelect = [&](const std::vector<std::string>& offered) {
            return tls.Server.DoALPNSelect(offered);
        };
        handler = counting;
    };
    tls.Server.OnSSLAfterCreateHandler = [&](TkbzWSHTTPServer&, TwsSSLHandlerType type,
                                             TkbzSSLHandler& handler) {
        afterCreate.push_back(type);
        EXPECT_EQ(&handler, counting.get());
    };
    tls.Server.OnSSLALPNSelect = [&](TkbzWSHTTPServer&, const std::vector<std::string>& offered,
                                     std::string& chosen) {
        std::lock_guard guard(offersLock);
        offers.push_back(offered);
        if (std::find(offered.begin(), offered.end(), "kbz-b") != offered.end())
        {
            chosen = "kbz-b";
        }
    };
    // HTTP/2 is stored but never active: "h2" alone is not chosen.
    tls.Server.HTTP2Options().SetEnabled(true);
    EXPECT_FALSE(tls.Server.HTTP2Options().GetEnabled());
    tls.Server.SetActive(true);
    ASSERT_EQ(afterCreate, std::vector<TwsSSLHandlerType>{TwsSSLHandlerType::sslServer});

    struct Case
    {
        std::string Offer;
        std::string Expected;
    };
    const Case cases[] = {{"kbz-a,kbz-b", "ALPN protocol: kbz-b"},
                          {"kbz-a", "No ALPN negotiated"},
                          {"h2", "No ALPN negotiated"}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.Offer);
        SClient client;
        ASSERT_TRUE(client.Start(tls.Port(), {"-alpn", c.Offer}));
        ASSERT_TRUE(client.HandshakeDone()) << client.Output();
        EXPECT_TRUE(client.Saw(c.Expected)) << client.Output();
    }
    EXPECT_EQ(counting->Accepted.load(), 3);
    std::lock_guard guard(offersLock);
    ASSERT_EQ(offers.size(), 3u);
    EXPECT_EQ(offers[0], (std::vector<std::string>{"kbz-a", "kbz-b"}));
}

TEST(ServerTLS, ECDHEChoosesItsCipherListUnlessOneIsGiven)
{
    KBZ_NEED("openssl");
    // A TLS 1.2 client that offers one suite only, outside the ECDHE list (which
    // wants AES).
    const std::vector<std::string> chachaOnly = {"-tls1_2", "-cipher",
                                                 "ECDHE-ECDSA-CHACHA20-POLY1305"};
    struct Case
    {
        bool ECDHE;
        std::string CipherList;
        bool Accepted;
    };
    const Case cases[] = {
        {false, "", true},
        {true, "", false},
        {true, "ECDHE-ECDSA-CHACHA20-POLY1305", true}, // a list of its own wins
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.ECDHE) + " " + c.CipherList);
        TLSServer tls;
        tls.Server.SSLOptions().OpenSSL_Options.ECDHE = c.ECDHE;
        tls.Server.SSLOptions().OpenSSL_Options.CipherList = c.CipherList;
        tls.Server.SetActive(true);
        SClient chacha;
        ASSERT_TRUE(chacha.Start(tls.Port(), chachaOnly));
        EXPECT_EQ(chacha.HandshakeDone(), c.Accepted) << chacha.Output();
        if (c.ECDHE && c.CipherList.empty())
        {
            // An ordinary client gets in, with an ECDHE suite of the list.
            SClient modern;
            ASSERT_TRUE(modern.Start(tls.Port(), {"-tls1_2"}));
            EXPECT_TRUE(modern.HandshakeDone()) << modern.Output();
            EXPECT_TRUE(modern.Saw("ECDHE-ECDSA-AES256-GCM-SHA384")) << modern.Output();
        }
    }
}

TEST(ClientTLS, HandlerHooksSeeAndSupplyTheHandler)
{
    TLSServer tls;
    std::mutex lock;
    std::vector<std::vector<std::string>> offers;
    tls.Server.OnSSLALPNSelect = [&](TkbzWSHTTPServer&, const std::vector<std::string>& offered,
                                     std::string&) {
        std::lock_guard guard(lock);
        offers.push_back(offered);
    };
    tls.Server.SetActive(true);

    // The handler the client creates, changed by OnSSLAfterCreateHandler; then one
    // that OnSSLGetHandler supplies.
    for (const bool supply : {false, true})
    {
        SCOPED_TRACE(supply ? "supplied" : "created");
        TkbzWebSocketClient client;
        client.SetURL("wss://localhost:" + std::to_string(tls.Port()) + "/");
        client.TLSOptions.VerifyCertificate = true;
        client.TLSOptions.RootCertFile = test::Certs().CACert;
        TkbzSSLHandlerPtr supplied;
        if (supply)
        {
            client.OnSSLGetHandler = [&](TkbzWSClient&, TwsSSLHandlerType type,
                                         TkbzSSLHandlerPtr& handler) {
                EXPECT_EQ(type, TwsSSLHandlerType::sslClient);
                auto own = std::make_shared<TkbzSSLHandlerOpenSSL>(type);
                own->ClientOptions.Assign(client.TLSOptions);
                own->ClientOptions.ALPNProtocols = {"kbz-own"};
                supplied = own;
                handler = own;
            };
        }
        client.OnSSLAfterCreateHandler = [&](TkbzWSClient&, TwsSSLHandlerType,
                                             TkbzSSLHandler& handler) {
            if (!supply)
            {
                dynamic_cast<TkbzSSLHandlerOpenSSL&>(handler).ClientOptions.ALPNProtocols = {
                    "kbz-after"};
            }
            else
            {
                EXPECT_EQ(&handler, supplied.get());
            }
        };
        ASSERT_TRUE(client.Connect(10000));
        EXPECT_EQ(client.WriteAndWaitData("round trip", 10000), "round trip");
        client.Disconnect(10000);
    }
    std::lock_guard guard(lock);
    EXPECT_EQ(offers, (std::vector<std::vector<std::string>>{{"kbz-after"}, {"kbz-own"}}));
}

TEST(RelayTLS, CredentialsOfWebSocketHTTPAndRawTCPClients)
{
    KBZ_NEED("openssl");
    const std::string port = std::to_string(test::FreePort());
    TestProcess console;
    ASSERT_TRUE(console.Start({test::BinaryPath("kbzWebSocketClient"), "-server", "-server.port",
                               port, "-server.cert", test::Certs().ServerCert, "-server.key",
                               test::Certs().ServerKey, "-server.auth", "operator:s3cret:x"}));
    ASSERT_TRUE(console.WaitForLineContaining("Server Listening on *:" + port, 10s));
    const int p = std::stoi(port);
    const std::string command =
        R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true,"interval":7}}})";
    const std::string answer =
        R"({"event": "options", "params":{"heartbeat": {"enabled": true, "interval": 7}}})";

    if (HavePython())
    {
        // The password is everything after the first colon.
        PythonPeer right;
        ASSERT_EQ(right.Start("wss://operator:s3cret:x@localhost:" + port + "/").rfind("open", 0),
                  0u);
        right.Send("text " + command);
        EXPECT_EQ(right.Next(), "text " + answer);
        for (const std::string& url :
             {"wss://operator:wrong@localhost:" + port + "/",
              "wss://operator:s3cret@localhost:" + port + "/", "wss://localhost:" + port + "/"})
        {
            SCOPED_TRACE(url);
            PythonPeer refused;
            EXPECT_EQ(refused.Start(url), "error InvalidStatusCode 401");
        }
        right.Send("close");
        EXPECT_EQ(right.Next(), "closed 1000");
    }
    if (test::HaveProgram("curl"))
    {
        EXPECT_NE(CurlStatus(p, {"-u", "operator:s3cret:x"}), 401);
        EXPECT_NE(CurlStatus(p, {"-u", "operator:s3cret:x"}), 0);
        EXPECT_EQ(CurlStatus(p, {"-u", "operator:wrong"}), 401);
        EXPECT_EQ(CurlStatus(p, {}), 401);
    }
    // A raw TCP client (over TLS) is refused: its command never runs.
    SClient raw;
    ASSERT_TRUE(raw.Start(p, {"-quiet"}));
    raw.Process().WriteLine(R"({"message":"heartbeat","params":{"heartbeat":{"enabled":true,)"
                            R"("interval":9}}})");
    EXPECT_TRUE(raw.Process().WaitForExit(10s).has_value()) << raw.Output();
    for (const std::string& line : console.Lines())
    {
        EXPECT_EQ(line.find("\"interval\": 9"), std::string::npos) << line;
    }
    console.WriteLine("EXIT");
    EXPECT_TRUE(console.WaitForExit(10s).has_value());
}

} // namespace kbz
