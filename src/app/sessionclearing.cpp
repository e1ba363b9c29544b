/*
 * Empties a collection through a chain of asynchronous requests, in which each answer starts the
 * next step. m_page and m_next hold the place between answers, and each ending goes through
 * finish(). One run must end before start() is called again, since they share this state.
 */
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
    // A used-up page proves nothing about the rest; only an empty listing ends the run well.
    if (m_next == m_page.size()) {
        listFirstPage(pageSize);
        return;
    }
    const QString name = m_page.at(m_next++).name();
    if (!inCollection(name)) {
        // Only the session's own records are deleted, whatever a listing says.
        finish(cloud::CloudError{QStringLiteral("a listed document is not in the session: ") + name});
        return;
    }
    m_database.deleteDocument(name, this, [this](cloud::Failure failure) {
        if (failure)
            finish(failure);
        else
            deleteNext();
    });
}

bool SessionClearing::inCollection(const QString& name) const
{
    // A full resource name (projects/P/databases/D/documents/<path>) or the path alone.
    QStringView path(name);
    if (path.startsWith(u"projects/")) {
        const qsizetype documents = path.indexOf(u"/documents/");
        if (documents < 0)
            return false;
        // sizeof counts the terminating null, hence the -1: "projects/P/databases/D/documents/a/b"
        // leaves "a/b".
        path = path.mid(documents + qsizetype(sizeof("/documents/")) - 1);
    }
    // For the collection "s/1", "s/10/x" fails on the character after the prefix, and "s/1/" fails
    // for having no id.
    if (!path.startsWith(m_collection) || path.size() <= m_collection.size() + 1 ||
        path.at(m_collection.size()) != u'/')
        return false;
    // A further slash would mean a document nested deeper than the collection itself.
    const QStringView id = path.mid(m_collection.size() + 1);
    return !id.contains(u'/') && id != u"." && id != u"..";
}

void SessionClearing::finish(cloud::Failure failure)
{
    m_page.clear();
    // Emptied before the call, so the callback runs once and may set a new one by calling start().
    if (const auto done = std::exchange(m_done, nullptr))
        done(failure);
}

} // namespace mivo::app
