/*
 * Posts each cloud operation as a queued job to a worker thread, and its result as a queued call
 * back to this object's thread. Jobs run in the order posted, so start() has to come first: it
 * creates the cloud the others use, though they may be posted without waiting for its answer. The
 * host names are stored in that answer, so the getters need no lock and give empty text until
 * then.
 */
#include "cloudcontrol.h"

#include <localcloud.h>

namespace mivo::soak
{

using testsupport::LocalCloud;

CloudControl::CloudControl(QObject* parent) : QObject(parent), m_worker(new QObject)
{
    m_worker->moveToThread(&m_thread);
    connect(&m_thread, &QThread::finished, m_worker, &QObject::deleteLater);
    m_thread.start();
}

CloudControl::~CloudControl()
{
    // Waits until the jobs already queued have run and the cloud is destroyed on its own thread.
    // This has to precede quit(): with the event loop ended, the blocking call could wait forever.
    QMetaObject::invokeMethod(
        m_worker, [this] { m_cloud.reset(); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
}

void CloudControl::inWorker(std::function<void()> job)
{
    QMetaObject::invokeMethod(m_worker, std::move(job), Qt::QueuedConnection);
}

void CloudControl::answer(std::function<void()> call)
{
    QMetaObject::invokeMethod(this, std::move(call), Qt::QueuedConnection);
}

void CloudControl::start(std::function<void(QString)> done)
{
    inWorker([this, done = std::move(done)] {
        m_cloud = std::make_unique<LocalCloud>();
        const bool ok = m_cloud->start();
        const QString error = ok ? QString() : m_cloud->errorString();
        const QString firestore = m_cloud->firestoreHost();
        const QString auth = m_cloud->authHost();
        answer([this, done, error, firestore, auth] {
            m_firestoreHost = firestore;
            m_authHost = auth;
            done(error);
        });
    });
}

void CloudControl::createAccount(const QString& email, const QString& password,
                                 std::function<void(QString)> done)
{
    inWorker([=, this] {
        const QString localId = m_cloud->createAccount(email, password).localId;
        answer([done, localId] { done(localId); });
    });
}

void CloudControl::stopFirestore(std::function<void()> done)
{
    inWorker([this, done = std::move(done)] {
        m_cloud->stopFirestore();
        answer(done);
    });
}

void CloudControl::startFirestore(std::function<void(QString)> done)
{
    inWorker([this, done = std::move(done)] {
        const QString error = m_cloud->startFirestore() ? QString() : m_cloud->errorString();
        answer([done, error] { done(error); });
    });
}

} // namespace mivo::soak
