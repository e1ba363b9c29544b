#pragma once

namespace mivo::cloud
{

/// The gRPC status codes the program tells apart, as CloudError::grpcStatus carries them.
namespace grpcstatus
{
constexpr int ok = 0;
constexpr int resourceExhausted = 8; ///< the project's quota is used up (or a message too large)
constexpr int unavailable = 14;
constexpr int unauthenticated = 16;
} // namespace grpcstatus

} // namespace mivo::cloud
