#include "lazydatabase.h"

#include <logging.h>

#include <QCoreApplication>
#include <QPointer>
#include <QTimer>

namespace mivo::firestoreloader
{

namespace
{

// Callbacks run later than the call, and not at all once their context is gone.
void later(QObject* context, std::function<void()> call)
{
    QTimer::singleShot(0, context ? context : QCoreApplication::instance(), std::move(call));
}

/// The follow of a database that could not be made: its one error, then the end.
class FailedSubscription final : public cloud::Subscription
{
public:
    FailedSubscription(const cloud::CloudError& error, cloud::FollowHandlers handlers)
        : m_alive(std::make_unique<QObject>())
    {
        QPointer<QObject> alive = m_alive.get();
        later(m_alive.get(), [alive, error, handlers = std::move(handlers)] {
            if (handlers.onError)
                handlers.onError(error);
            // A handler may have ended the subscription.
            if (alive && handlers.onFinished)
                handlers.onFinished();
        });
    }
    void cancel() override { m_alive.reset(); }
    void renew(std::chrono::milliseconds) override {}

private:
    std::unique_ptr<QObject> m_alive;
};

} // namespace

LazyDatabase::LazyDatabase(Opener open) : m_open(std::move(open)) {}

LazyDatabase::~LazyDatabase() = default;

cloud::Database* LazyDatabase::open()
{
    if (m_target)
        return m_target.get();
    // Tried again at every call until it succeeds: a failure may pass (a file held by a
    // virus scanner or an update, no descriptors left).
    auto opened = m_open();
    std::optional<cloud::CloudError> error;
    if (!opened)
        error = opened.error();
    else if (!*opened)
        error = cloud::CloudError{QStringLiteral("the database client could not be made")};
    if (!error) {
        m_target = std::move(opened).value();
        m_open = nullptr;
        m_error.reset();
        return m_target.get();
    }
    // The screens show their own text for a failed call; the reason goes to the debug output,
    // once for each new reason.
    if (!m_error || m_error->text != error->text)
        qCWarning(cloud::lcCloud).noquote() << error->text;
    m_error = std::move(error);
    return nullptr;
}

void LazyDatabase::list(const QString& collectionPath, int pageSize, QObject* context,
                        std::function<void(cloud::Result<cloud::DocumentList>)> done)
{
    if (auto* database = open()) {
        database->list(collectionPath, pageSize, context, std::move(done));
        return;
    }
    later(context, [error = *m_error, done = std::move(done)] { done(error); });
}

void LazyDatabase::deleteDocument(const QString& documentName, QObject* context,
                                  std::function<void(cloud::Failure)> done)
{
    if (auto* database = open()) {
        database->deleteDocument(documentName, context, std::move(done));
        return;
    }
    later(context, [error = *m_error, done = std::move(done)] { done(error); });
}

std::unique_ptr<cloud::Subscription> LazyDatabase::follow(const QString& collectionPath,
                                                          cloud::FollowHandlers handlers)
{
    if (auto* database = open())
        return database->follow(collectionPath, std::move(handlers));
    return std::make_unique<FailedSubscription>(*m_error, std::move(handlers));
}

} // namespace mivo::firestoreloader
