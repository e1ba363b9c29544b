// gRPC's client side: a channel to a port where nothing listens must go from idle through
// connecting to a failure, within a few seconds, without a crash.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>

static const char *name(grpc_connectivity_state s)
{
    switch (s) {
    case GRPC_CHANNEL_IDLE: return "IDLE";
    case GRPC_CHANNEL_CONNECTING: return "CONNECTING";
    case GRPC_CHANNEL_READY: return "READY";
    case GRPC_CHANNEL_TRANSIENT_FAILURE: return "TRANSIENT_FAILURE";
    case GRPC_CHANNEL_SHUTDOWN: return "SHUTDOWN";
    }
    return "?";
}

int main()
{
    std::printf("grpc %s\n", grpc::Version().c_str());
    auto channel = grpc::CreateChannel("127.0.0.1:1", grpc::InsecureChannelCredentials());
    grpc_connectivity_state state = channel->GetState(true);
    std::printf("state: %s\n", name(state));
    const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(10);
    while (state != GRPC_CHANNEL_TRANSIENT_FAILURE && std::chrono::system_clock::now() < deadline) {
        if (!channel->WaitForStateChange(state, deadline))
            break;
        state = channel->GetState(false);
        std::printf("state: %s\n", name(state));
    }
    const bool ok = state == GRPC_CHANNEL_TRANSIENT_FAILURE;
    std::printf("%s\n", ok ? "grpc smoke: ok" : "grpc smoke: FAILED");
    std::fflush(stdout);
    return ok ? 0 : 1;
}
