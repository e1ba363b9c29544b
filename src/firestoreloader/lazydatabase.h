#pragma once

#include <cloudclient.h>

#include <functional>
#include <memory>
#include <optional>

namespace mivo::firestoreloader
{

/// A Database that makes the real one at its first call, through `open`, and passes every call
/// on to it. The program's database client brings in gRPC, Protobuf and their many libraries;
/// made this way they are loaded after sign-in, not before the login screen. When `open`
/// fails, every call (that one and all later ones) answers with its error, later, on the event
/// loop: a listing or deletion through its callback, a follow through onError then onFinished.
class LazyDatabase final : public cloud::Database
{
public:
    using Opener = std::function<cloud::Result<std::unique_ptr<cloud::Database>>()>;

    explicit LazyDatabase(Opener open);
    ~LazyDatabase() override;

    /// The real database, or null while it has not been made or could not be.
    cloud::Database* target() const { return m_target.get(); }

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override;
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(cloud::Failure)> done) override;
    std::unique_ptr<cloud::Subscription> follow(const QString& collectionPath,
                                                cloud::FollowHandlers handlers) override;

private:
    /// Opens at the first call, and again at the next while that fails; null when it failed
    /// (m_error then says why).
    cloud::Database* open();

    Opener m_open;
    std::unique_ptr<cloud::Database> m_target;
    std::optional<cloud::CloudError> m_error;
};

} // namespace mivo::firestoreloader
