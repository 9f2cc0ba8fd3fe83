// sessionlink-gateway: carries packets between session managers on two
// hosts over ZeroMQ. See man 1 sessionlink-gateway.
#include <signal.h>
#include <unistd.h>
#include <zmq.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "gateway.h"
#include "gateway_config.h"

namespace {

// Set by OnSignal and passed by address to Run(), which serves until it is true. Being volatile,
// it is read from memory each time, so a change made by the handler is seen.
volatile bool stopRequested = false;

// Does nothing but store the flag, because a handler may interrupt the program anywhere and few
// library calls are allowed in one.
void OnSignal(int) {
    stopRequested = true;
}

// Exit codes: 0 done, 1 a failure while running or asking, 2 a usage or
// configuration mistake.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

// Returns the exit code so that main can write 'return Usage()'; --help calls it too but exits
// with 0.
int Usage() {
    std::fprintf(stderr,
                 "usage: sessionlink-gateway CONFIG          run the gateway\n"
                 "       sessionlink-gateway --check CONFIG  read and check CONFIG only\n"
                 "       sessionlink-gateway --status CONFIG [--json]\n"
                 "                                           counters of the running gateway\n"
                 "       sessionlink-gateway --keygen        print a new CURVE key pair\n");
    return kUsage;
}

// Parse and Validate run in that order, and either one failing prints its reason after the path.
bool Load(const char* path, sessionlink::gateway::GatewayConfig& config) {
    std::ifstream in(path);
    if (!in) {
        std::fprintf(stderr, "sessionlink-gateway: cannot read %s: %s\n", path,
                     std::strerror(errno));
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    std::string error;
    if (!config.Parse(text.str(), error) || !config.Validate(error)) {
        std::fprintf(stderr, "sessionlink-gateway: %s: %s\n", path, error.c_str());
        return false;
    }
    if (config.control.empty())
        config.control = "ipc:///tmp/sessionlink-gateway-" + std::to_string(geteuid()) + "-" +
                         config.name + ".ctl";
    return true;
}

int Status(const sessionlink::gateway::GatewayConfig& config, bool json) {
    void* context = zmq_ctx_new();
    void* req = zmq_socket(context, ZMQ_REQ);
    // With no linger, a question that nobody took is discarded on close; otherwise zmq_ctx_term
    // could wait for it forever.
    int linger = 0;
    zmq_setsockopt(req, ZMQ_LINGER, &linger, sizeof linger);
    int status = kFailed;
    const char* ask = json ? "json" : "text";
    if (zmq_connect(req, config.control.c_str()) == 0 &&
        zmq_send(req, ask, std::strlen(ask), 0) >= 0) {
        // Connecting succeeds even when no gateway is there, so an absent one shows only as this
        // wait running out after 2000 ms.
        zmq_pollitem_t item{req, 0, ZMQ_POLLIN, 0};
        if (zmq_poll(&item, 1, 2000) == 1) {
            zmq_msg_t msg;
            zmq_msg_init(&msg);
            if (zmq_msg_recv(&msg, req, 0) >= 0) {
                std::fwrite(zmq_msg_data(&msg), 1, zmq_msg_size(&msg), stdout);
                status = 0;
            }
            zmq_msg_close(&msg);
        }
    }
    if (status != 0)
        std::fprintf(stderr, "sessionlink-gateway: no answer from gateway %s at %s in 2 s\n",
                     config.name.c_str(), config.control.c_str());
    zmq_close(req);
    zmq_ctx_term(context);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage();
    const std::string first = argv[1];
    if (first == "--help" || first == "-h") {
        Usage();
        return 0;
    }
    if (first == "--keygen") {
        // A Z85 key is 40 characters plus the terminating NUL. The pair is printed as two
        // configuration lines, ready to be pasted.
        char pub[41], sec[41];
        if (zmq_curve_keypair(pub, sec) != 0) {
            std::fprintf(stderr, "sessionlink-gateway: libzmq has no CURVE support\n");
            return kFailed;
        }
        std::printf("curve_public = %s\ncurve_secret = %s\n", pub, sec);
        return 0;
    }
    sessionlink::gateway::GatewayConfig config;
    if (first == "--check" || first == "--status") {
        if (argc < 3) return Usage();
        if (!Load(argv[2], config)) return kUsage;
        if (first == "--check") return 0;
        bool json = argc > 3 && std::strcmp(argv[3], "--json") == 0;
        return Status(config, json);
    }
    if (first[0] == '-' || argc != 2) return Usage();
    if (!Load(argv[1], config)) return kUsage;

    struct sigaction action {};
    // The flags stay zero, without SA_RESTART, so a signal can interrupt a blocking wait instead
    // of having it resumed.
    action.sa_handler = OnSignal;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Writing to a connection whose other end has closed then fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);

    sessionlink::gateway::Gateway gateway(config);
    std::string error;
    if (!gateway.Open(error)) {
        std::fprintf(stderr, "sessionlink-gateway: %s\n", error.c_str());
        return kFailed;
    }
    gateway.Run(&stopRequested);
    return 0;
}
