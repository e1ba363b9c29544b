#pragma once

#include <cloudclient.h>

#include <chrono>
#include <memory>

namespace mivo::testsupport
{

/// A subscription that passes cancel and renew on to the one it wraps, for test doubles of a
/// Database that stand between the program and the real one. `inner` may come later, or never.
struct ForwardingSubscription : cloud::Subscription {
    std::unique_ptr<cloud::Subscription> inner;

    void cancel() override
    {
        if (inner)
            inner->cancel();
    }
    void renew(std::chrono::milliseconds tokenLifetime) override
    {
        if (inner)
            inner->renew(tokenLifetime);
    }
};

} // namespace mivo::testsupport
