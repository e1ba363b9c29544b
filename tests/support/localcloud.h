#pragma once

#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <memory>

namespace mivo::testsupport
{

/// The local cloud for one test program: Google's Firestore emulator (with the project's rules)
/// and the Firebase Auth emulator, on free loopback ports. Starting it sets
/// FIRESTORE_EMULATOR_HOST and FIREBASE_AUTH_EMULATOR_HOST in this process's environment;
/// destroying it stops both emulators and clears the variables.
class LocalCloud
{
public:
    static constexpr const char* projectId = "demo-mivo";
    static constexpr const char* apiKey = "demo-api-key";

    LocalCloud();
    ~LocalCloud();
    LocalCloud(const LocalCloud&) = delete;
    LocalCloud& operator=(const LocalCloud&) = delete;

    /// Starts both emulators and waits until they answer. False, with errorString(), on failure.
    bool start();
    QString errorString() const;

    QString firestoreHost() const; ///< "127.0.0.1:PORT"
    QString authHost() const;      ///< "127.0.0.1:PORT"
    /// The process id of the tool that runs both emulators (tools/localcloud.mjs); 0 when it
    /// is not running.
    qint64 processId() const;

    /// Stops only the Firestore emulator, and starts it again on the same port (its data is
    /// gone afterwards). For faults caused for real.
    void stopFirestore();
    bool startFirestore();

    // Seeding and checking, through the emulators' REST APIs with the admin bearer.
    struct Account {
        QString localId;
        QString email;
        QString password;
        QString idToken;
        QString refreshToken;
    };
    /// Creates an operator account (accounts:signUp); empty localId on failure.
    Account createAccount(const QString& email, const QString& password);
    bool disableAccount(const QString& localId);
    /// Switches the Auth emulator to the newer mode where a wrong password and an unknown e-mail
    /// both give INVALID_LOGIN_CREDENTIALS.
    bool setImprovedEmailPrivacy(bool on);

    /// Writes documents under a collection path ("timing_sessions/UID/session_data_7"), each
    /// with the given fields in Firestore REST JSON value form ({"bib":{"integerValue":"12"}}).
    /// An empty id lets the emulator choose one. Many documents go in batches.
    bool writeDocument(const QString& collectionPath, const QString& documentId,
                       const QJsonObject& fields);
    bool writeDocuments(const QString& collectionPath, const QList<QJsonObject>& fieldsList);
    /// The fields of a timing record, in REST JSON value form.
    static QJsonObject timeRecord(qint64 bib, qint64 inSqn, qint64 chN, qint64 time,
                                  qint64 msgCmd = 0);
    /// Names (relative paths) of the documents in a collection, read with the admin bearer.
    QStringList documentPaths(const QString& collectionPath);
    /// Full documents of a collection as the REST API returns them.
    QList<QJsonObject> documents(const QString& collectionPath);
    bool deleteDocument(const QString& documentPath);

private:
    bool startOnce();

    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace mivo::testsupport
