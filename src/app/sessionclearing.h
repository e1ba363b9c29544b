#pragma once

#include <cloudclient.h>

#include <QObject>
#include <functional>

namespace mivo::app
{

/// The clearing of one session: deletes every document of its collection, one request at a
/// time, each only after the service confirmed the one before. It lists the first page (512),
/// deletes its documents in the page's order, then lists the first page again (1024), until a
/// listing comes back empty; documents that arrive meanwhile are deleted as well. It ends at
/// the first failing request; what was deleted stays deleted.
class SessionClearing : public QObject
{
    Q_OBJECT
public:
    static constexpr int firstPageSize = 512;
    static constexpr int pageSize = 1024;

    SessionClearing(cloud::Database& database, QString collection, QObject* parent = nullptr);

    /// Starts the clearing; `done` is called once, on a later turn of the event loop: with none
    /// when a listing came back empty, else with the first failure. Nothing is called once this
    /// object is gone.
    void start(std::function<void(cloud::Failure)> done);

private:
    void listFirstPage(int size);
    void deleteNext();
    void finish(cloud::Failure failure);
    /// Whether a listed document's name is one of the session's records.
    bool inCollection(const QString& name) const;

    cloud::Database& m_database;
    QString m_collection;
    cloud::DocumentList m_page;
    qsizetype m_next = 0;
    std::function<void(cloud::Failure)> m_done;
};

} // namespace mivo::app
