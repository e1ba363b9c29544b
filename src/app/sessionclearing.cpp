#include "sessionclearing.h"

namespace mivo::app
{

SessionClearing::SessionClearing(cloud::Database& database, QString collection, QObject* parent)
    : QObject(parent), m_database(database), m_collection(std::move(collection))
{
}

void SessionClearing::start(std::function<void(cloud::Failure)> done)
{
    m_done = std::move(done);
    listFirstPage(firstPageSize);
}

void SessionClearing::listFirstPage(int size)
{
    // Always the first page: what was deleted is gone, and what arrived meanwhile is found.
    m_database.list(m_collection, size, this, [this](cloud::Result<cloud::DocumentList> page) {
        if (!page) {
            finish(page.error());
            return;
        }
        if (page->isEmpty()) {
            finish(std::nullopt);
            return;
        }
        m_page = std::move(page).value();
        m_next = 0;
        deleteNext();
    });
}

void SessionClearing::deleteNext()
{
    if (m_next == m_page.size()) {
        listFirstPage(pageSize);
        return;
    }
    const QString name = m_page.at(m_next++).name();
    m_database.deleteDocument(name, this, [this](cloud::Failure failure) {
        if (failure)
            finish(failure);
        else
            deleteNext();
    });
}

void SessionClearing::finish(cloud::Failure failure)
{
    m_page.clear();
    if (const auto done = std::exchange(m_done, nullptr))
        done(failure);
}

} // namespace mivo::app
