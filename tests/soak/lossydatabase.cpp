/*
 * Stands between the relay and the real database and leaves out the documents that hides() picks.
 * Loads are filtered as whole lists; live updates also have their change description rewritten,
 * because its positions refer to the unfiltered list. Deletions pass straight through.
 * relayDatabase decides whether this layer is used at all, so loseRecords has to run before the
 * relay asks for its database.
 */
#include "lossydatabase.h"

#include <QHash>

namespace mivo::soak
{

LossyDatabase::LossyDatabase(cloud::Database& database, int oneIn)
    : m_database(database), m_oneIn(std::max(1, oneIn))
{
}

bool LossyDatabase::hides(const QString& documentName) const
{
    // Only the text after the last slash is hashed, with the fixed seed 0, so one id gets the same
    // answer on every call. With m_oneIn at 1 the remainder is always 0 and everything is hidden.
    return qHash(QStringView(documentName).mid(documentName.lastIndexOf(u'/') + 1), 0) %
               size_t(m_oneIn) ==
           0;
}

cloud::DocumentList LossyDatabase::kept(const cloud::DocumentList& documents) const
{
    cloud::DocumentList out;
    for (const cloud::Document& d : documents)
        if (!hides(d.name()))
            out.append(d);
    return out;
}

void LossyDatabase::list(const QString& collectionPath, int pageSize, QObject* context,
                         std::function<void(cloud::Result<cloud::DocumentList>)> done)
{
    m_database.list(collectionPath, pageSize, context,
                    [this, done = std::move(done)](cloud::Result<cloud::DocumentList> result) {
                        if (result)
                            done(kept(*result));
                        else
                            done(std::move(result));
                    });
}

void LossyDatabase::deleteDocument(const QString& documentName, QObject* context,
                                   std::function<void(cloud::Failure)> done)
{
    m_database.deleteDocument(documentName, context, std::move(done));
}

// The list without the hidden documents, and the change restated in its positions.
std::unique_ptr<cloud::Subscription> LossyDatabase::follow(const QString& collectionPath,
                                                           cloud::FollowHandlers handlers)
{
    // The wrapper holds this, so the object must outlive the subscription; the static one in
    // relayDatabase does.
    handlers.onData = [this, onData = std::move(handlers.onData)](
                          const cloud::DocumentList& documents, const cloud::FollowChange& change) {
        cloud::DocumentList list;
        cloud::FollowChange restated;
        restated.restarted = change.restarted;
        // Maps each old position to its new one, with -1 for a hidden document: A, B, C with B
        // hidden gives 0, -1, 1.
        QList<qsizetype> position(documents.size(), -1);
        for (qsizetype i = 0; i < documents.size(); ++i) {
            // Set before the hide check, so it also works when the first appended document is
            // hidden. With A, B, C, B hidden and appendedFrom 1, the new value is 1, which is
            // where C lands.
            if (i == change.appendedFrom)
                restated.appendedFrom = list.size();
            if (!hides(documents.at(i).name())) {
                position[i] = list.size();
                list.append(documents.at(i));
            }
        }
        // Nothing was appended, so the loop never met that index; the mark goes to the end of the
        // shorter list.
        if (change.appendedFrom >= documents.size())
            restated.appendedFrom = list.size();
        for (qsizetype p : change.replaced)
            if (p >= 0 && p < position.size() && position.at(p) >= 0)
                restated.replaced.append(position.at(p));
        for (const QString& name : change.removed)
            if (!hides(name))
                restated.removed.append(name);
        onData(list, restated);
    };
    return m_database.follow(collectionPath, std::move(handlers));
}

namespace
{
int s_oneIn = 0;
} // namespace

void loseRecords(int oneIn)
{
    s_oneIn = oneIn;
}

cloud::Database& relayDatabase(cloud::Database& database)
{
    if (s_oneIn <= 0)
        return database;
    static LossyDatabase lossy(database, s_oneIn);
    return lossy;
}

} // namespace mivo::soak
