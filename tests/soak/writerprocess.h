#pragma once

#include "ledger.h"

#include <QJsonObject>
#include <QObject>
#include <QProcess>

namespace mivo::soak
{

/// The timing service of the soak: tests/soak/writer.mjs, which writes records through the
/// official Firestore Node client straight to the emulator, run as a child process. Commands
/// go to its stdin; what it reports arrives as signals.
class WriterProcess : public QObject
{
    Q_OBJECT
public:
    explicit WriterProcess(QObject* parent = nullptr);
    ~WriterProcess() override;

    /// Starts the writer against the emulator at `firestoreHost` for one collection.
    bool start(const QString& firestoreHost, const QString& collectionPath, double rate);
    /// The emulator run that new acknowledgements belong to.
    void setEpoch(int epoch) { m_epoch = epoch; }

    void seed(int count) { send("seed " + QByteArray::number(count)); }
    void run() { send("run"); }
    void pause() { send("pause"); }
    void resume() { send("resume"); }
    void change(const QString& id) { send("change " + id.toLatin1()); }
    void remove(const QString& id) { send("delete " + id.toLatin1()); }
    void stop() { send("stop"); }
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

signals:
    void ready();
    void seeded();
    void acknowledged(const mivo::soak::WrittenRecord& record);
    void failed(qint64 sqn, const QString& error);
    void paused();
    void changed(const QString& id);
    void deleted(const QString& id);
    /// A change or deletion did not go through.
    void editFailed(const QString& id, const QString& error);
    void stopped(qint64 acknowledged, qint64 failed);
    /// Something it said could not be read (not JSON, an unknown event, an acknowledgement
    /// without its record's fields): `what` quotes it.
    void unreadable(const QString& what);
    /// The process has ended; `how` says how ("exit code 0", "crashed").
    void ended(const QString& how);

private:
    void send(const QByteArray& command);
    void readOutput();
    void handle(const QJsonObject& event);

    QProcess m_process;
    QByteArray m_pending;
    int m_epoch = 0;
};

} // namespace mivo::soak
