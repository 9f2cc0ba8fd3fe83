#include "gateway_config.h"

#include <gtest/gtest.h>

#include <string>

namespace sessionlink::gateway {
namespace {

const char* const kKeyA = "rq:rM>}U?@Lns47E1%kR.o@n%FcmmsL/@{H8]yf7";
const char* const kKeyB = "Yne@$w-vo<fVvi]a<NY6T1ed:M$fCG*[IaLV{hID";

TEST(GatewayConfig, ReadsEverySettingOfAFullFile) {
    const std::string text = std::string(
                                 "# hostA\n"
                                 "name = hostA\n"
                                 "listen = tcp://0.0.0.0:7601\n"
                                 "control = ipc:///tmp/a.ctl\n"
                                 "  peer hostB = tcp://10.0.0.2:7602 key=") +
                             kKeyB +
                             "\n"
                             "export ledger\n"
                             "import quotes = hostB:quotes sessions=rpc,audit\n"
                             "curve_public = " +
                             kKeyA + "\ncurve_secret = " + kKeyA +
                             "\n"
                             "heartbeat_ms = 100\n"
                             "dead_after_ms = 900\n"
                             "send_hwm = 50\n";
    GatewayConfig c;
    std::string error;
    ASSERT_TRUE(c.Parse(text, error)) << error;
    ASSERT_TRUE(c.Validate(error)) << error;
    EXPECT_EQ(c.name, "hostA");
    EXPECT_EQ(c.listen, "tcp://0.0.0.0:7601");
    EXPECT_EQ(c.control, "ipc:///tmp/a.ctl");
    ASSERT_EQ(c.peers.size(), 1u);
    EXPECT_EQ(c.peers[0].endpoint, "tcp://10.0.0.2:7602");
    EXPECT_EQ(c.peers[0].publicKey, kKeyB);
    ASSERT_EQ(c.imports.size(), 1u);
    EXPECT_EQ(c.imports[0].localName, "quotes");
    EXPECT_EQ(c.imports[0].peer, "hostB");
    EXPECT_EQ(c.imports[0].remoteName, "quotes");
    EXPECT_EQ(c.imports[0].sessions, (std::vector<std::string>{"rpc", "audit"}));
    EXPECT_EQ(c.exports, std::vector<std::string>{"ledger"});
    EXPECT_EQ(c.curveSecret, kKeyA);
    EXPECT_EQ(c.heartbeatMs, 100);
    EXPECT_EQ(c.deadAfterMs, 900);
    EXPECT_EQ(c.sendHwm, 50);
}

// Each mistake is refused with a message that says what is wrong (and,
// for a line's mistake, which line).
TEST(GatewayConfig, MistakesAreRefusedWithAMessage) {
    const std::string base =
        "name = hostA\nlisten = tcp://127.0.0.1:7601\npeer hostB = tcp://127.0.0.1:7602\n";
    struct Case {
        std::string text;
        const char* message;
    } cases[] = {
        {base + "colour = blue\n", "line 4: unknown setting 'colour'"},
        {base + "export\n", "line 4: write 'export <manager>'"},
        {base + "import quotes = hostB:quotes\n", "names no session"},
        {base + "import quotes = quotes sessions=a\n", "line 4: write 'import"},
        {base + "import q = hostC:q sessions=a\n", "unknown peer 'hostC'"},
        {base + "export q\nimport q = hostB:q sessions=a\n", "both imported and exported"},
        {base + "peer hostB = tcp://127.0.0.1:7603\n", "given twice"},
        {base + "heartbeat_ms = 5\n", "heartbeat_ms is 10 to 60000"},
        {base + "heartbeat_ms = 500\ndead_after_ms = 600\n", "at least twice"},
        {"listen = tcp://127.0.0.1:1\n", "no 'name"},
        {"name = a\nlisten = tcp://*:7601\n", "refusing to listen on tcp://*:7601 without CURVE"},
        {"name = a\nlisten = tcp://192.168.1.5:7601\n", "without CURVE"},
        {base + "curve_public = " + kKeyA + "\ncurve_secret = " + kKeyA + "\n",
         "peer 'hostB' has no key="},
        {base + "curve_secret = short\n", "line 4: a key is 40 Z85 characters"},
    };
    for (const Case& c : cases) {
        GatewayConfig config;
        std::string error;
        bool ok = config.Parse(c.text, error) && config.Validate(error);
        EXPECT_FALSE(ok) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos)
            << "got: " << error << "\nwanted: " << c.message;
    }
}

TEST(GatewayConfig, OnlyLoopbackHostsCountAsLoopback) {
    struct Case {
        const char* endpoint;
        bool loopback;
    } cases[] = {
        {"tcp://127.0.0.1:1", true},
        {"tcp://127.4.5.6:1", true},
        {"tcp://localhost:1", true},
        {"tcp://[::1]:1", true},
        {"tcp://*:1", false},
        {"tcp://0.0.0.0:1", false},
        {"tcp://10.0.0.1:1", false},
        {"tcp://127example.com:1", false},
        {"tcp://[::]:1", false},
        {"ipc:///tmp/x", false},
        {"tcp://eth0;127.0.0.1:1", false},
        {"tcp://127.evil.example:1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsLoopbackEndpoint(c.endpoint), c.loopback) << c.endpoint;
}

}  // namespace
}  // namespace sessionlink::gateway
