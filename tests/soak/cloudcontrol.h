#pragma once

#include <QObject>
#include <QString>
#include <QThread>
#include <functional>
#include <memory>

namespace mivo::testsupport
{
class LocalCloud;
}

namespace mivo::soak
{

/// The local cloud, driven from a thread of its own: stopping and starting the Firestore
/// emulator takes seconds, and the relay's event loop must go on meanwhile, as it would during
/// a real outage. Every answer arrives as a queued call on the caller's event loop.
class CloudControl : public QObject
{
    Q_OBJECT
public:
    explicit CloudControl(QObject* parent = nullptr);
    ~CloudControl() override; ///< stops the emulators

    /// Starts both emulators; `done` gets an empty text on success, else the reason.
    void start(std::function<void(QString)> done);
    /// An operator account; `done` gets its localId (empty on failure).
    void createAccount(const QString& email, const QString& password,
                       std::function<void(QString)> done);
    void stopFirestore(std::function<void()> done);
    void startFirestore(std::function<void(QString)> done);

    QString firestoreHost() const { return m_firestoreHost; }
    QString authHost() const { return m_authHost; }

private:
    void inWorker(std::function<void()> job);
    void answer(std::function<void()> call);

    QThread m_thread;
    QObject* m_worker;
    std::unique_ptr<testsupport::LocalCloud> m_cloud; ///< used on the worker thread only
    QString m_firestoreHost;
    QString m_authHost;
};

} // namespace mivo::soak
