#pragma once

#include <QDateTime>
#include <QString>
#include <optional>

namespace mivo::cloud {

/// The sign-in the cloud client holds: what every authenticated call needs and what the token
/// store keeps between runs.
struct AuthToken {
    std::optional<QString> userId; ///< the user's localId at sign-in, kept through refreshes
    QString idToken;               ///< bearer token sent with every cloud call
    QString refreshToken;          ///< obtains a new id token
    QDateTime expiry;              ///< local time: sign-in or refresh plus the granted lifetime

    friend bool operator==(const AuthToken&, const AuthToken&) = default;
};

} // namespace mivo::cloud
