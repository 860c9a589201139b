// libcurl logs TLS secrets to the file that SSLKEYLOGFILE names; the client
// switches that off. A binary of its own, so that the variable is set before
// libcurl is first initialised in the process.
#include "external_process.h"
#include "loopback_server.h"
#include "test_ca.h"
#include "tls_server.h"
#include "transport/client.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace zel::transport;

TEST(CurlClientSecrets, NoTlsSecretsReachTheKeyLogFile) {
    std::string dir = zeltest::makeTempDir("zel-keylog");
    std::string keylog = dir + "/keys.txt";
    ::setenv("SSLKEYLOGFILE", keylog.c_str(), 1);
    {
        zeltest::TestCa ca;
        zeltest::LoopbackServer server;
        server.setDefault({zeltest::httpResponse(200, "secret reply")});
        zeltest::TlsServer tls(ca.valid().cert, ca.valid().key, server.port());
        ClientOptions options;
        options.trustAnchorFile = ca.caFile();
        auto client = makePlatformClient(options);
        Handle s = client->openSession("gSOAP", inet::kOpenTypeDirect, nullptr, nullptr, 0);
        UrlParts parts;
        ASSERT_TRUE(client->crackUrl(tls.url("/").c_str(), parts));
        Handle c = client->connect(s, parts.host, parts.port, "", "", inet::kServiceHttp, 0, 1);
        Handle r = client->openRequest(c, "POST", parts.path, "HTTP/1.1", nullptr, nullptr,
                                       inet::kFlagSecure | inet::kFlagKeepConnection, 1);
        ASSERT_TRUE(client->sendRequest(r, nullptr, 0, "x", 1)) << client->lastError();
        char buf[64];
        std::uint32_t n = 0;
        ASSERT_TRUE(client->readFile(r, buf, sizeof buf, &n));
        EXPECT_EQ(std::string(buf, n), "secret reply");
        client->closeHandle(s);
    }
    ::unsetenv("SSLKEYLOGFILE");
    EXPECT_EQ(zeltest::readTextFile(keylog), "");
    zeltest::removeTree(dir);
}

} // namespace
