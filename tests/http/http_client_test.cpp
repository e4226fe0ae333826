// THttpCli against real servers on loopback: nginx (ranges, keep-alive,
// redirects, Basic auth), Python's http.server (HTTP/1.0, close-delimited
// bodies), tinyproxy (proxy, proxy auth, tunnel), and a scripted server for
// replies real servers do not give on purpose.
#include "http/HttpProt.hpp"
#include "http_peers.hpp"
#include "platform/EventLoop.hpp"
#include "platform/Sockets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if __has_include("socks_peers.hpp")
#include "socks_peers.hpp"
#define HAVE_SOCKS_PEERS 1
#endif

using namespace http;
using testsupport::kHttpAuthPass;
using testsupport::kHttpAuthUser;

namespace {

std::unique_ptr<testsupport::NginxPeer> g_nginx;
std::unique_ptr<testsupport::PyHttpPeer> g_py;
std::unique_ptr<testsupport::ScriptedHttpPeer> g_script;
std::unique_ptr<testsupport::TinyproxyPeer> g_proxy;
std::unique_ptr<testsupport::TinyproxyPeer> g_authProxy;

std::string Pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

class HttpEnv : public ::testing::Environment {
public:
    void SetUp() override
    {
        g_nginx = std::make_unique<testsupport::NginxPeer>();
        ASSERT_TRUE(g_nginx->Start()) << g_nginx->Log();
        testsupport::WriteFile(g_nginx->Root() / "files" / "small.txt", "small file\n");
        testsupport::WriteFile(g_nginx->Root() / "data.bin", Pattern(200000));
        testsupport::WriteFile(g_nginx->Root() / "empty.txt", "");
        testsupport::WriteFile(g_nginx->Root() / "secret" / "file.txt", "secret contents\n");
        g_py = std::make_unique<testsupport::PyHttpPeer>();
        ASSERT_TRUE(g_py->Start());
        testsupport::WriteFile(g_py->Root() / "page.html", "<p>py</p>");
        g_script = std::make_unique<testsupport::ScriptedHttpPeer>();
        ASSERT_TRUE(g_script->Start());
        g_proxy = std::make_unique<testsupport::TinyproxyPeer>();
        ASSERT_TRUE(g_proxy->Start(false)) << g_proxy->Log();
        g_authProxy = std::make_unique<testsupport::TinyproxyPeer>();
        ASSERT_TRUE(g_authProxy->Start(true)) << g_authProxy->Log();
    }
    void TearDown() override
    {
        g_authProxy.reset();
        g_proxy.reset();
        g_script.reset();
        g_py.reset();
        g_nginx.reset();
    }
};

const auto* g_env = ::testing::AddGlobalTestEnvironment(new HttpEnv);

// One client with a memory stream and a record of what happened.
struct Client {
    THttpCli cli;
    TMemoryStream out;
    std::vector<std::string> sent;      // request header lines, as sent
    std::vector<int> states;
    int locationChanges = 0;
    int docData = 0;
    int requestsDone = 0;
    std::uint16_t lastDoneError = 0;

    Client()
    {
        cli.SetBodyOutStream(&out);
        cli.OnCommand = [this](THttpCli*, std::string& s) {
            sent.push_back(s);
            if (std::getenv("HTTP_TRACE"))
                std::fprintf(stderr, "> %s\n", s.c_str());
        };
        cli.OnHeaderData = [](THttpCli* c) {
            if (std::getenv("HTTP_TRACE"))
                std::fprintf(stderr, "< %s\n", c->LastResponse().c_str());
        };
        cli.OnStateChange = [this](THttpCli* c) { states.push_back(c->State()); };
        cli.OnLocationChange = [this](THttpCli*) { ++locationChanges; };
        cli.OnDocData = [this](THttpCli*, const void*, std::int32_t) { ++docData; };
        cli.OnRequestDone = [this](THttpCli*, THttpRequest, std::uint16_t e) {
            ++requestsDone;
            lastDoneError = e;
        };
    }
    // Body, or the exception's text.
    std::string TryGet(const std::string& url)
    {
        try {
            return Get(url);
        } catch (const std::exception& e) {
            return std::string("exception: ") + e.what();
        }
    }
    std::string Get(const std::string& url)
    {
        Reset();
        cli.SetURL(url);
        cli.Get();
        return out.Data();
    }
    void Reset()
    {
        out.SetSize(0);
        sent.clear();
        states.clear();
        locationChanges = docData = 0;
    }
    bool Sent(const std::string& line) const { return std::find(sent.begin(), sent.end(), line) != sent.end(); }
    int CountSent(const std::string& prefix) const
    {
        return static_cast<int>(std::count_if(sent.begin(), sent.end(),
                                              [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
    }
    // Expects Get to raise; returns the exception's text and code.
    std::pair<std::string, int> GetFails(const std::string& url)
    {
        try {
            Get(url);
        } catch (const EHttpException& e) {
            return {e.what(), e.ErrorCode()};
        }
        return {"no exception", 0};
    }
};

bool PumpUntil(const std::function<bool()>& done, int ms = 5000)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        platform::WaitMessage(50);
        platform::ProcessMessages();
    }
    return true;
}

} // namespace

TEST(HttpNginx, RangesHostHeaderAndEmptyBody)
{
    Client c;
    const std::string data = Pattern(200000);
    c.cli.SetContentRangeBegin("1000");
    EXPECT_EQ(c.Get(g_nginx->Base() + "/data.bin"), data.substr(1000));
    EXPECT_EQ(c.cli.ReplyStatus(), 206);
    EXPECT_TRUE(c.Sent("Range: bytes=1000-"));
    EXPECT_TRUE(c.Sent("Host: 127.0.0.1:" + std::to_string(g_nginx->Port())));
    EXPECT_EQ(c.cli.ContentRangeBegin(), "1000"); // filled again by Content-Range
    EXPECT_EQ(c.cli.ContentRangeEnd(), "199999");

    // Values filled by that reply do not leak into the next request: only
    // the begin set here is sent.
    c.cli.SetContentRangeBegin("10");
    EXPECT_EQ(c.Get(g_nginx->Base() + "/data.bin"), data.substr(10));
    EXPECT_TRUE(c.Sent("Range: bytes=10-"));
    EXPECT_EQ(c.Get(g_nginx->Base() + "/data.bin"), data);
    EXPECT_EQ(c.CountSent("Range:"), 0);

    c.cli.SetContentRangeBegin("10");
    c.cli.SetContentRangeEnd("19");
    EXPECT_EQ(c.Get(g_nginx->Base() + "/data.bin"), data.substr(10, 10));
    EXPECT_EQ(c.cli.BodyLength(), 10);

    // A resumed download that is redirected keeps its range.
    c.cli.SetContentRangeBegin("6");
    EXPECT_EQ(c.Get(g_nginx->Base() + "/redir/rel"), "file\n");
    EXPECT_EQ(c.cli.ReplyStatus(), 206);

    // The range is cleared once sent: a reply without Content-Range leaves
    // it empty and the next request has none.
    c.cli.SetContentRangeBegin("1000");
    c.cli.SetContentRangeEnd("");
    c.cli.SetAgent("TestAgent/2");
    c.cli.SetModifiedSince(EncodeDateTime(2024, 2, 29, 13, 5, 9));
    EXPECT_EQ(c.Get(g_nginx->Base() + "/echohost"),
              "127.0.0.1:" + std::to_string(g_nginx->Port()) + "|bytes=1000-|Thu, 29 Feb 2024 13:05:09 GMT|TestAgent/2");
    EXPECT_EQ(c.cli.ContentRangeBegin(), "");
    c.cli.SetModifiedSince(0);
    EXPECT_EQ(c.Get(g_nginx->Base() + "/echohost"), "127.0.0.1:" + std::to_string(g_nginx->Port()) + "|||TestAgent/2");
    EXPECT_EQ(c.CountSent("Range:"), 0);

    EXPECT_EQ(c.Get(g_nginx->Base() + "/empty.txt"), "");
    EXPECT_EQ(c.cli.ReplyStatus(), 200);
    EXPECT_EQ(c.docData, 0);
    EXPECT_EQ(c.cli.AcceptRanges(), "bytes");

    auto [text, code] = c.GetFails(g_nginx->Base() + "/missing.txt");
    EXPECT_EQ(code, 404);
    EXPECT_EQ(text, "Not Found");
}

TEST(HttpNginx, KeepAliveWithVersion11)
{
    Client c;
    c.cli.SetRequestVer("1.1");
    EXPECT_EQ(c.Get(g_nginx->Base() + "/files/small.txt"), "small file\n");
    EXPECT_TRUE(c.Sent("GET /files/small.txt HTTP/1.1"));
    ASSERT_EQ(c.cli.CtrlSocket().State(), net::wsConnected);
    const std::string localPort = c.cli.CtrlSocket().GetBoundPort();

    EXPECT_EQ(c.Get(g_nginx->Base() + "/data.bin"), Pattern(200000));
    EXPECT_EQ(c.cli.CtrlSocket().GetBoundPort(), localPort);
    EXPECT_EQ(std::count(c.states.begin(), c.states.end(), httpLookingUp), 0) << "no new look-up on reuse";

    c.cli.Head();
    EXPECT_EQ(c.cli.BodyLength(), 200000);
    EXPECT_EQ(c.cli.CtrlSocket().GetBoundPort(), localPort);

    // The close request.
    std::vector<THttpRequest> done;
    c.cli.OnRequestDone = [&](THttpCli*, THttpRequest rq, std::uint16_t) { done.push_back(rq); };
    c.cli.Close();
    EXPECT_TRUE(PumpUntil([&] { return c.cli.State() == httpReady && !done.empty(); }));
    EXPECT_EQ(c.cli.CtrlSocket().State(), net::wsClosed);
    EXPECT_EQ(done, std::vector<THttpRequest>{httpCLOSE});
    EXPECT_EQ(c.cli.ReplyStatus(), 200);

    // HTTP/1.0 closes after the reply.
    c.cli.SetRequestVer("1.0");
    EXPECT_EQ(c.Get(g_nginx->Base() + "/files/small.txt"), "small file\n");
    EXPECT_TRUE(PumpUntil([&] { return c.cli.CtrlSocket().State() == net::wsClosed; }));
    c.Reset();
    c.cli.SetURL(g_nginx->Base() + "/data.bin");
    c.cli.Head();
    EXPECT_EQ(c.cli.BodyLength(), 200000);
    EXPECT_EQ(c.out.Data(), "");
}

TEST(HttpNginx, RedirectsAndTheirLimit)
{
    Client c;
    for (const char* path : {"/redir/rel", "/redir/abs", "/redir/twice"}) {
        SCOPED_TRACE(path);
        for (const char* ver : {"1.0", "1.1"}) {
            c.cli.SetRequestVer(ver);
            EXPECT_EQ(c.Get(g_nginx->Base() + path), "small file\n"); // redirect pages cut back
            EXPECT_EQ(c.cli.ReplyStatus(), 200);
            EXPECT_EQ(c.cli.CurrentLocation(), g_nginx->Base() + "/files/small.txt");
            EXPECT_EQ(c.locationChanges, std::string(path) == "/redir/twice" ? 2 : 1);
            EXPECT_EQ(c.cli.DocumentName(), "small.txt");
        }
    }
    c.cli.SetFollowRelocation(false);
    c.Get(g_nginx->Base() + "/redir/rel");
    EXPECT_EQ(c.cli.ReplyStatus(), 301);
    EXPECT_EQ(c.locationChanges, 0);
    c.cli.SetFollowRelocation(true);

    auto [text, code] = c.GetFails(g_nginx->Base() + "/redir/loop");
    EXPECT_EQ(code, 404);
    EXPECT_EQ(text, "Too many relocations (more than 20)");
    EXPECT_EQ(c.locationChanges, THttpCli::kMaxRelocations);
}

TEST(HttpNginx, BasicAuthentication)
{
    Client c;
    c.cli.SetRequestVer("1.1");
    // Without credentials: 401 is returned, not raised.
    c.Get(g_nginx->Base() + "/secret/file.txt");
    EXPECT_EQ(c.cli.ReplyStatus(), 401);
    EXPECT_EQ(c.CountSent("GET "), 1);

    c.cli.SetUsername(kHttpAuthUser);
    c.cli.SetPassword(kHttpAuthPass);
    EXPECT_EQ(c.Get(g_nginx->Base() + "/secret/file.txt"), "secret contents\n"); // 401 page cut back
    EXPECT_EQ(c.CountSent("GET "), 2);
    EXPECT_EQ(c.cli.AuthBasicState(), authAccepted);
    EXPECT_EQ(c.requestsDone, 2) << "no OnRequestDone for the first attempt";

    // Wrong password: the accepted state sends it at once and drops back on
    // the 401; from scratch it is one retry, then the 401 stands.
    c.cli.SetPassword("wrong");
    c.cli.SetRequestVer("1.0");
    c.Get(g_nginx->Base() + "/secret/file.txt");
    EXPECT_EQ(c.cli.ReplyStatus(), 401);
    EXPECT_EQ(c.CountSent("GET "), 1);
    EXPECT_EQ(c.cli.AuthBasicState(), authNone);
    c.Get(g_nginx->Base() + "/secret/file.txt");
    EXPECT_EQ(c.cli.ReplyStatus(), 401);
    EXPECT_EQ(c.CountSent("GET "), 2);
    EXPECT_EQ(c.cli.AuthBasicState(), authNone);

    // Credentials in the URL replace the properties.
    EXPECT_EQ(c.Get("http://" + std::string(kHttpAuthUser) + ":" + kHttpAuthPass + "@127.0.0.1:" +
                    std::to_string(g_nginx->Port()) + "/secret/file.txt"),
              "secret contents\n");

    Client d;
    d.cli.SetUsername(kHttpAuthUser);
    d.cli.SetPassword(kHttpAuthPass);
    d.cli.SetOptions({httpoNoBasicAuth});
    d.Get(g_nginx->Base() + "/secret/file.txt");
    EXPECT_EQ(d.cli.ReplyStatus(), 401);
    EXPECT_EQ(d.CountSent("GET "), 1);
}

TEST(HttpPython, Http10CloseDelimitedBody)
{
    Client c;
    c.cli.SetRequestVer("1.1"); // the server still answers 1.0 and closes
    std::string body = c.Get(g_py->Base() + "/stream/300000");
    EXPECT_EQ(c.cli.ReplyVersion(), "1.0");
    EXPECT_EQ(c.cli.BodyLength(), -1);
    ASSERT_EQ(body.size(), 300000u);
    for (std::size_t i = 0; i < body.size(); i += 4099)
        ASSERT_EQ(static_cast<unsigned char>(body[i]), (i % 8192) % 251) << i;
    EXPECT_EQ(c.cli.BodyBytesRead(), 300000);

    c.cli.SetMultiThreaded(true); // the other wait loop
    EXPECT_EQ(c.Get(g_py->Base() + "/page.html"), "<p>py</p>");
    EXPECT_EQ(c.cli.BodyType(), "text/html");
    EXPECT_TRUE(c.cli.CtrlSocket().MultiThreaded());
}

TEST(HttpProxy, TinyproxyPlainAuthAndTunnel)
{
    Client c;
    c.cli.SetProxy("127.0.0.1");
    c.cli.SetProxyPort(std::to_string(g_proxy->Port()));
    const std::string url = g_nginx->Base() + "/files/small.txt";
    EXPECT_EQ(c.Get(url), "small file\n") << g_proxy->Log();
    EXPECT_EQ(c.sent.at(0), "GET " + url + " HTTP/1.0");

    // https through the proxy: CONNECT, then TLS with the target inside the
    // tunnel. A target that answers in clear is not taken at its word.
    auto [text, code] = c.GetFails("https://127.0.0.1:" + std::to_string(g_nginx->Port()) + "/files/small.txt");
    EXPECT_EQ(code, 404);
    EXPECT_NE(text.find("TLS negotiation failed"), std::string::npos) << text;
    EXPECT_EQ(c.CountSent("GET "), 0);

    Client a;
    a.cli.SetProxy("127.0.0.1:" + std::to_string(g_authProxy->Port()));
    a.Get(url);
    EXPECT_EQ(a.cli.ReplyStatus(), 407);
    a.cli.SetProxyUsername(kHttpAuthUser);
    a.cli.SetProxyPassword(kHttpAuthPass);
    EXPECT_EQ(a.Get(url), "small file\n") << g_authProxy->Log();
    EXPECT_EQ(a.CountSent("Proxy-Authorization: Basic "), 1);
    EXPECT_EQ(a.cli.ProxyAuthBasicState(), authAccepted);
    // https through proxies, over a real TLS server: http_tls_test.
}

#ifdef HAVE_SOCKS_PEERS
TEST(HttpSocks, ThroughDante)
{
    testsupport::DanteServer dante;
    ASSERT_TRUE(dante.Start(false));
    Client c;
    c.cli.SetSocksServer("127.0.0.1");
    c.cli.SetSocksPort(std::to_string(dante.Port()));
    for (const char* level : {"5", "4"}) { // this dante refuses 4A requests (curl gets the same)
        SCOPED_TRACE(level);
        c.cli.SetSocksLevel(level);
        EXPECT_EQ(c.TryGet(g_nginx->Base() + "/files/small.txt"), "small file\n") << dante.Log();
    }

    testsupport::DanteServer authDante;
    ASSERT_TRUE(authDante.Start(true));
    Client a;
    a.cli.SetSocksServer("127.0.0.1");
    a.cli.SetSocksPort(std::to_string(authDante.Port()));
    a.cli.SetSocksAuthentication(net::socksAuthenticateUsercode);
    a.cli.SetSocksUsercode(testsupport::kSocksUser);
    a.cli.SetSocksPassword("not the password");
    auto [text, code] = a.GetFails(g_nginx->Base() + "/files/small.txt");
    EXPECT_EQ(code, 404);
    EXPECT_EQ(text, "socks authentication failed (Error #20015)");
    a.cli.SetSocksPassword(testsupport::kSocksPassword);
    EXPECT_EQ(a.Get(g_nginx->Base() + "/files/small.txt"), "small file\n") << authDante.Log();
}
#endif

TEST(HttpScripted, RepliesRealServersDoNotGive)
{
    Client c;
    c.cli.SetRequestVer("1.1");
    EXPECT_EQ(c.Get(g_script->Base() + "/chunked"), "hello0123456789abcdef");
    EXPECT_EQ(c.cli.TransferEncoding(), "chunked");
    EXPECT_GE(c.docData, 2);
    EXPECT_EQ(c.Get(g_script->Base() + "/continue"), "final");
    EXPECT_EQ(c.cli.ReplyStatus(), 200);
    EXPECT_EQ(c.cli.ReplyHeaderLines().front(), "HTTP/1.1 200 OK");

    EXPECT_EQ(c.Get(g_script->Base() + "/html"), "<html><body>no header</body></html>\r\nsecond line\r\n");
    EXPECT_EQ(c.cli.BodyType(), "text/html");

    // 401, then the retry with credentials on the same connection.
    c.cli.SetUsername(kHttpAuthUser);
    c.cli.SetPassword(kHttpAuthPass);
    g_script->ClearLog();
    EXPECT_EQ(c.Get(g_script->Base() + "/auth"), "welcome");
    std::string log = g_script->RequestLog();
    EXPECT_NE(log.find("Authorization: Basic d2VidXNlcjp3ZWJwYXNz"), std::string::npos) << log;

    // Credentials sent on the retry whose reply is a relocation do not go
    // on to the other server.
    Client d;
    d.cli.SetUsername(kHttpAuthUser);
    d.cli.SetPassword(kHttpAuthPass);
    g_script->ClearLog();
    EXPECT_EQ(d.Get(g_script->Base() + "/auth-elsewhere").rfind("target on conn", 0), 0u);
    log = g_script->RequestLog();
    const auto elsewhere = log.find("on 127.0.0.2\n");
    ASSERT_NE(elsewhere, std::string::npos) << log;
    EXPECT_EQ(log.find("Authorization:", elsewhere), std::string::npos) << log;

    // The cookie and a body longer than its length.
    std::vector<std::string> cookies;
    c.cli.OnCookie = [&](THttpCli*, const std::string& v, bool&) { cookies.push_back(v); };
    c.Get(g_script->Base() + "/cookie");
    EXPECT_EQ(cookies, (std::vector<std::string>{"a=1; Path=/", "b=2"}));
    EXPECT_EQ(c.Get(g_script->Base() + "/longbody"), "12345");

    // A 304 with the document's length has no body: the request ends at once
    // and the kept-alive connection stays in step for the next one.
    c.Reset();
    c.cli.SetURL(g_script->Base() + "/notmodified");
    const int doneBefore = c.requestsDone;
    c.cli.StartRequest(httpGET);
    ASSERT_TRUE(PumpUntil([&] { return c.cli.State() == httpReady && c.requestsDone > doneBefore; }, 3000));
    EXPECT_EQ(c.cli.ReplyStatus(), 304);
    EXPECT_EQ(c.docData, 0);
    EXPECT_EQ(c.Get(g_script->Base() + "/echo"), "");
    EXPECT_EQ(c.cli.ReplyStatus(), 200);

    // Connection: close in a 1.1 reply without a length: body up to the close.
    EXPECT_EQ(c.Get(g_script->Base() + "/nolength11"), "until close");
    EXPECT_TRUE(PumpUntil([&] { return c.cli.CtrlSocket().State() == net::wsClosed; }));
}

TEST(HttpScripted, RelocationOnKeepAliveCutsBackTheStream)
{
    Client c;
    c.cli.SetRequestVer("1.1");
    c.out.Write("resume:", 7); // a resumed download: earlier bytes stay
    c.cli.SetURL(g_script->Base() + "/reloc");
    g_script->ClearLog();
    c.cli.Get();
    const std::string body = c.out.Data();
    const std::string log = g_script->RequestLog();
    ASSERT_EQ(body.rfind("resume:target on conn ", 0), 0u) << body;
    EXPECT_EQ(c.locationChanges, 1);
    // Both requests went over the one connection.
    const std::string conn = "=== conn " + body.substr(22, body.find(' ', 22) - 22) + " ";
    auto count = [&](const std::string& what) {
        int n = 0;
        for (auto pos = log.find(what); pos != std::string::npos; pos = log.find(what, pos + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(count("=== conn "), 2) << log;
    EXPECT_EQ(count(conn), 2) << log;

    // A relocation to another host closes and reconnects.
    const std::string other = c.Get(g_script->Base() + "/reloc-other");
    EXPECT_NE(other.find("at 127.0.0.2"), std::string::npos) << other;
    EXPECT_EQ(other.find("moved"), std::string::npos);
}

TEST(HttpScripted, BrokenRepliesEndWithClearErrors)
{
    Client c;
    const struct {
        const char* path;
        const char* text;
    } cases[] = {
        {"/bigheader", "Reply header line too long"},
        {"/badlength", "Invalid Content-Length in reply: -5"},
        {"/badchunk", "Invalid chunk size"},
        {"/hugechunk", "Chunk size too large"},
        {"/loop", "Too many relocations (more than 20)"},
        {"/noreply", "Connection closed without a reply"},
        {"/cutbody", "Connection closed before the end of the document"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.path);
        auto [text, code] = c.GetFails(g_script->Base() + k.path);
        EXPECT_EQ(text, k.text);
        EXPECT_EQ(code, 404);
        EXPECT_EQ(c.cli.State(), httpReady);
    }
}

TEST(HttpScripted, PostBodyAndAbort)
{
    Client c;
    c.cli.SetRequestVer("1.1");
    TMemoryStream in(Pattern(150000));
    c.cli.SetBodyInStream(&in);
    c.Reset();
    c.cli.SetURL(g_script->Base() + "/echo");
    c.cli.Post();
    EXPECT_EQ(c.out.Data(), Pattern(150000));
    EXPECT_TRUE(c.Sent("Content-Length: 150000"));
    EXPECT_TRUE(c.Sent("Content-Type: application/x-www-form-urlencoded"));

    // A relocated POST goes on as a GET without a body.
    g_script->ClearLog();
    c.Reset();
    c.cli.SetURL(g_script->Base() + "/reloc");
    c.cli.Post();
    EXPECT_EQ(c.out.Data().rfind("target on conn", 0), 0u) << c.out.Data();
    EXPECT_EQ(c.cli.RequestType(), httpGET);
    EXPECT_NE(g_script->RequestLog().find("GET /target HTTP/1.1"), std::string::npos);

    // Abort while the body is arriving.
    c.Reset();
    c.cli.SetURL(g_script->Base() + "/slow");
    c.cli.StartRequest(httpGET);
    ASSERT_TRUE(PumpUntil([&] { return c.cli.BodyBytesRead() > 0; }));
    const int doneBefore = c.requestsDone;
    c.cli.Abort();
    ASSERT_TRUE(PumpUntil([&] { return c.cli.State() == httpReady && c.requestsDone > doneBefore; }));
    EXPECT_EQ(c.cli.ReplyStatus(), 404);
    EXPECT_EQ(c.cli.ReplyText(), "Connection aborted on request");
    EXPECT_EQ(c.lastDoneError, 3);
}

TEST(HttpFailures, LookupConnectAndMisuse)
{
    Client c;
    // A label over 63 characters cannot resolve, and no query leaves the host for it.
    auto [text, code] = c.GetFails("http://" + std::string(70, 'x') + ".invalid/");
    EXPECT_EQ(text, "can't resolve hostname to IP address");
    EXPECT_EQ(code, 404);

    const int port = testsupport::FreePort();
    std::tie(text, code) = c.GetFails("http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(code, 404);
    EXPECT_NE(text.find("(Error #10061)"), std::string::npos) << text;

    std::tie(text, code) = c.GetFails("ftp://127.0.0.1/x");
    EXPECT_EQ(code, 501);
    EXPECT_EQ(text, "Protocol \"ftp\" not implemented");

    try {
        c.cli.SetRequestVer("2.0");
        ADD_FAILURE();
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), 5);
        EXPECT_STREQ(e.what(), "Insupported HTTP version");
    }
    try {
        c.cli.SetBodyInStream(nullptr);
        c.cli.Post();
        ADD_FAILURE();
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), 2);
    }
    c.cli.SetURL(g_script->Base() + "/slow");
    c.cli.StartRequest(httpGET);
    try {
        c.cli.StartRequest(httpGET);
        ADD_FAILURE();
    } catch (const EHttpException& e) {
        EXPECT_EQ(e.ErrorCode(), 1);
        EXPECT_STREQ(e.what(), "HTTP component HttpCli1 is busy");
    }
    c.cli.Abort();
    EXPECT_TRUE(PumpUntil([&] { return c.cli.State() == httpReady; }));

    // Abort during the look-up cancels it; the next request starts cleanly.
    platform::SetLookupDelayForTests("slowdns.", 1500);
    c.Reset();
    const int doneBefore = c.requestsDone;
    c.cli.SetURL("http://slowdns.localhost:" + std::to_string(g_nginx->Port()) + "/files/small.txt");
    c.cli.StartRequest(httpGET);
    EXPECT_EQ(c.cli.State(), httpLookingUp);
    c.cli.Abort();
    EXPECT_TRUE(PumpUntil([&] { return c.cli.State() == httpReady && c.requestsDone > doneBefore; }));
    EXPECT_EQ(c.cli.ReplyText(), "Connection aborted on request");
    EXPECT_EQ(c.lastDoneError, 3);
    EXPECT_EQ(c.Get(g_nginx->Base() + "/files/small.txt"), "small file\n");
    platform::SetLookupDelayForTests("", 0);
}

// An exception from a handler the client runs from its own messages (the
// completion, a stream cut back for a retry, the request header sent again on
// a kept-alive connection) reaches the socket's OnBgException, never the loop.
TEST(HttpFailures, HandlerExceptionsGoToBgException)
{
    struct ThrowingSize : TMemoryStream {
        void SetSize(std::int64_t) override { throw std::runtime_error("from SetSize"); }
    };
    struct Case {
        const char* name;
        std::string path;
        std::function<void(Client&, ThrowingSize&)> arm;
    };
    const Case cases[] = {
        {"OnRequestDone", "/files/small.txt",
         [](Client& c, ThrowingSize&) {
             c.cli.OnRequestDone = [](THttpCli*, THttpRequest, std::uint16_t) {
                 throw std::runtime_error("from OnRequestDone");
             };
         }},
        {"SetSize", "/secret/file.txt",
         [](Client& c, ThrowingSize& s) {
             c.cli.SetUsername(kHttpAuthUser);
             c.cli.SetPassword(kHttpAuthPass);
             c.cli.SetBodyOutStream(&s);
         }},
        {"OnRequestHeaderBegin", "/secret/file.txt",
         [](Client& c, ThrowingSize&) {
             c.cli.SetUsername(kHttpAuthUser);
             c.cli.SetPassword(kHttpAuthPass);
             c.cli.OnRequestHeaderBegin = [n = 0](THttpCli*) mutable {
                 if (++n == 2)
                     throw std::runtime_error("from OnRequestHeaderBegin");
             };
         }},
    };
    for (const Case& tc : cases) {
        SCOPED_TRACE(tc.name);
        Client c;
        ThrowingSize stream;
        c.cli.SetRequestVer("1.1");
        std::vector<std::string> seen;
        c.cli.CtrlSocket().OnBgException = [&seen](net::TCustomWSocket*, const std::exception& e, bool&) {
            seen.push_back(e.what());
        };
        tc.arm(c, stream);
        const std::string got = c.TryGet(g_nginx->Base() + tc.path);
        EXPECT_EQ(got.find("exception: from "), std::string::npos) << got;
        EXPECT_EQ(seen, std::vector<std::string>{std::string("from ") + tc.name});
        EXPECT_TRUE(PumpUntil([&] { return c.cli.State() == httpReady; }));
        // The client is usable afterwards.
        c.cli.OnRequestDone = nullptr;
        c.cli.OnRequestHeaderBegin = nullptr;
        c.cli.SetBodyOutStream(&c.out);
        EXPECT_EQ(c.Get(g_nginx->Base() + "/files/small.txt"), "small file\n");
    }
}
