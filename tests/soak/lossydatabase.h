#pragma once

#include <cloudclient.h>

#include <memory>

namespace mivo::soak
{

/// A deliberately broken database for the relay, to show that the soak catches lost records:
/// it forwards everything the real one reads except about one document in `oneIn`, chosen by
/// its id, so that the same ones stay hidden in the load, in the live list and in every replay.
/// Changes and deletions of a hidden document are hidden too.
class LossyDatabase : public cloud::Database
{
public:
    LossyDatabase(cloud::Database& database, int oneIn);

    bool hides(const QString& documentName) const;

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override;
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(cloud::Failure)> done) override;
    std::unique_ptr<cloud::Subscription> follow(const QString& collectionPath,
                                                cloud::FollowHandlers handlers) override;

private:
    cloud::DocumentList kept(const cloud::DocumentList& documents) const;

    cloud::Database& m_database;
    int m_oneIn;
};

/// The database the soak's relay reads: `database` itself, or, after loseRecords(n), a
/// LossyDatabase over it (made once, kept for the rest of the process).
cloud::Database& relayDatabase(cloud::Database& database);
void loseRecords(int oneIn);

} // namespace mivo::soak
