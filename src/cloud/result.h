#pragma once

#include <QString>
#include <optional>
#include <utility>
#include <variant>

namespace mivo::cloud {

/// A failure of the cloud client. `text` is its string form, the one shown to the operator
/// ("AuthException: INVALID_PASSWORD", a transport error's own text, a gRPC status message).
struct CloudError {
    QString text;
    int grpcStatus = 0; ///< the gRPC status code for database failures, 0 otherwise
    int httpStatus = 0; ///< the HTTP status for REST failures, 0 when no answer came
};

/// A value or the failure that stands in its place.
template <typename T>
class Result
{
public:
    Result(T value) : m_v(std::move(value)) {}
    Result(CloudError error) : m_v(std::move(error)) {}

    bool ok() const { return m_v.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(m_v); }
    T&& value() && { return std::get<0>(std::move(m_v)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &value(); }
    const CloudError& error() const { return std::get<1>(m_v); }

private:
    std::variant<T, CloudError> m_v;
};

/// The outcome of an operation without a value: nullopt on success.
using Failure = std::optional<CloudError>;

} // namespace mivo::cloud
