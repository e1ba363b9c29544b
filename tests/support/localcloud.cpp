/*
 * Runs the Firestore and Auth emulators through a Node.js tool and fills them with test data over
 * HTTP. start() launches the tool, reads the two addresses it prints before READY and puts them
 * into the environment, so it must come before requests and before code that reads those
 * variables. After that, lines on the tool's stdin stop and start Firestore, while accounts and
 * documents go through blocking requests that all end in Private::send(). A failure leaves its
 * text in one shared error string, which a later successful request does not clear.
 */
#include "localcloud.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTimer>
#include <QUrlQuery>

namespace mivo::testsupport
{

namespace
{

// Bounds the wait for READY in each start attempt, and also the wait for the answer to a control
// line.
constexpr int startTimeoutMs = 120'000;
constexpr int stopTimeoutMs = 40'000;
constexpr int requestTimeoutMs = 30'000;
constexpr int batchLimit = 500; // writes per commit, the service's own limit

const char* const firestoreVariable = "FIRESTORE_EMULATOR_HOST";
const char* const authVariable = "FIREBASE_AUTH_EMULATOR_HOST";

// What a variable held before this cloud set it, so that a second cloud in the same program
// does not pull the first one's settings away when it goes.
struct SavedVariable {
    const char* name;
    bool wasSet = false;
    QByteArray previous;
    QByteArray ours;

    void set(const QByteArray& value)
    {
        // Kept apart from the value because qgetenv() returns an empty array both for an unset
        // variable and for an empty one, and restore() has to tell the two apart.
        wasSet = qEnvironmentVariableIsSet(name);
        previous = qgetenv(name);
        ours = value;
        qputenv(name, value);
    }
    void restore()
    {
        // An empty `ours` means that set() never ran, as after a start that failed. A value other
        // than `ours` means that someone else has set the variable since, and it is left alone.
        if (ours.isEmpty() || qgetenv(name) != ours)
            return;
        if (wasSet)
            qputenv(name, previous);
        else
            qunsetenv(name);
        ours.clear();
    }
};

// Firestore's own shape of an automatic document id: 20 letters and digits.
QString autoId()
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    QString id;
    // The bound is exclusive: 0 to 61 covers the 26 + 26 + 10 characters and leaves out the
    // terminating null at index 62.
    for (int i = 0; i < 20; ++i)
        id += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(62)]);
    return id;
}

// Firestore's JSON form carries 64-bit integers as strings, since a JSON number read as a double
// loses precision above 2^53. 360000001 becomes {"integerValue": "360000001"}.
QJsonObject integerValue(qint64 v)
{
    return QJsonObject{{QStringLiteral("integerValue"), QString::number(v)}};
}

} // namespace

struct LocalCloud::Private {
    QProcess tool;
    QByteArray pending; // tool output not yet split into lines
    // Holds the text of the last failure. It means something only after a call that reported one,
    // because success leaves it as it was.
    QString error;
    QString firestoreHost;
    QString authHost;
    SavedVariable firestoreEnv{firestoreVariable};
    SavedVariable authEnv{authVariable};
    std::unique_ptr<QNetworkAccessManager> network;

    struct Reply {
        int status = 0; // HTTP status; 0 when there was no answer
        QJsonObject json;
        QString text; // what went wrong, for errorString()
        bool ok() const { return status >= 200 && status < 300; }
    };

    bool running() const { return tool.state() != QProcess::NotRunning; }

    // The tool's next line on stdout, or false at its end or at the deadline.
    bool readLine(QString* line, QDeadlineTimer deadline)
    {
        for (;;) {
            // Reading comes before the test for the end of the process, so lines the tool wrote
            // just before it ended are still delivered. One read may bring several lines; those
            // after the first stay in `pending` for the next calls. A last piece without a newline
            // is never returned.
            pending += tool.readAllStandardOutput();
            const qsizetype nl = pending.indexOf('\n');
            if (nl >= 0) {
                *line = QString::fromUtf8(pending.left(nl)).trimmed();
                pending.remove(0, nl + 1);
                return true;
            }
            if (!running() || deadline.hasExpired())
                return false;
            // Waits in slices of at most a second, then looks again at the output, the process
            // state and the deadline.
            tool.waitForReadyRead(int(qMin<qint64>(deadline.remainingTime(), 1000)));
        }
    }

    // Sends a control line to the tool and waits for one of the answers that start with `prefix`.
    bool control(const QByteArray& verb, const QString& prefix, QString* answer)
    {
        if (!running()) {
            error = QStringLiteral("the local cloud is not running");
            return false;
        }
        tool.write(verb + '\n');
        tool.waitForBytesWritten(5000);
        const QDeadlineTimer deadline(startTimeoutMs);
        QString line;
        // Lines that do not start with the prefix are dropped, so other output of the tool does
        // not pass for an answer.
        while (readLine(&line, deadline)) {
            if (line.startsWith(prefix)) {
                *answer = line;
                return true;
            }
        }
        error = QStringLiteral("no answer from the local cloud tool to %1")
                    .arg(QString::fromLatin1(verb));
        return false;
    }

    // Made at the first request and then reused. A QNetworkAccessManager belongs to the thread
    // that made it, so the requests of one LocalCloud have to come from a single thread.
    QNetworkAccessManager& nam()
    {
        if (!network) {
            network = std::make_unique<QNetworkAccessManager>();
            network->setProxy(
                QNetworkProxy::NoProxy); // loopback only, whatever the environment says
        }
        return *network;
    }

    // Sends one request and blocks until it is answered, by running a local event loop. Other
    // events of this thread are handled meanwhile, so timers and slots of the program under test
    // may run inside this call. Without a body, no content type is sent. `admin` adds the bearer
    // "owner", which the emulators accept as an administrator whom security rules do not stop.
    Reply send(const QByteArray& verb, const QUrl& url, const QJsonObject* body, bool admin)
    {
        QNetworkRequest request(url);
        request.setTransferTimeout(requestTimeoutMs);
        if (admin)
            request.setRawHeader("Authorization", "Bearer owner");
        QByteArray data;
        if (body) {
            request.setHeader(QNetworkRequest::ContentTypeHeader,
                              QByteArrayLiteral("application/json"));
            data = QJsonDocument(*body).toJson(QJsonDocument::Compact);
        }
        QNetworkReply* reply = body ? nam().sendCustomRequest(request, verb, data)
                                    : nam().sendCustomRequest(request, verb);
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        // A second limit behind the transfer timeout, one second longer, so that the request's own
        // timeout normally ends it first and gives its error text. The timer has the loop as its
        // context and goes away with it.
        QTimer::singleShot(requestTimeoutMs + 1000, &loop, &QEventLoop::quit);
        // Entered only for an unfinished reply: finished() would not come again for one that is
        // already done, and the loop would then run until the timer.
        if (!reply->isFinished())
            loop.exec();

        Reply r;
        if (!reply->isFinished()) {
            reply->abort();
            r.text =
                QStringLiteral("%1 %2: no answer").arg(QString::fromLatin1(verb), url.toString());
        } else {
            // The attribute is missing when no HTTP answer came, as with a refused connection, and
            // toInt() then gives 0. ok() is false for that, and the text takes the network error
            // in place of a status.
            r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            const QByteArray raw = reply->readAll();
            // A body that is not a JSON object gives an empty one here. For a failed request the
            // message is then empty too, and the first 300 bytes of the raw body stand in for it.
            r.json = QJsonDocument::fromJson(raw).object();
            if (!r.ok()) {
                const QString message = r.json.value(QStringLiteral("error"))
                                            .toObject()
                                            .value(QStringLiteral("message"))
                                            .toString();
                r.text = QStringLiteral("%1 %2: %3 %4")
                             .arg(QString::fromLatin1(verb), url.path(),
                                  r.status ? QString::number(r.status) : reply->errorString(),
                                  message.isEmpty() ? QString::fromUtf8(raw.left(300)) : message);
            }
        }
        // Deleted later, not at once, because Qt does not allow a reply to be deleted directly
        // from a slot connected to its finished() signal, and abort() may have just emitted that.
        reply->deleteLater();
        return r;
    }

    // Passes a reply through and records its error text if it failed, so that callers can test
    // ok() in the same expression.
    Reply checked(Reply r)
    {
        if (!r.ok())
            error = r.text;
        return r;
    }

    QString databasePath() const
    {
        return QStringLiteral("projects/%1/databases/(default)/documents")
            .arg(QLatin1String(projectId));
    }
    QUrl firestoreUrl(const QString& relative) const
    {
        QString path = QStringLiteral("http://%1/v1/%2").arg(firestoreHost, databasePath());
        // A custom method such as ":commit" attaches straight to "documents", giving
        // "documents:commit"; a collection or document path gets a slash in between.
        if (!relative.isEmpty())
            path += (relative.startsWith(u':') ? QString() : QStringLiteral("/")) + relative;
        return QUrl(path);
    }
    QUrl authUrl(const QString& path, bool withKey) const
    {
        QUrl url(QStringLiteral("http://%1/%2").arg(authHost, path));
        if (withKey)
            url.setQuery(QStringLiteral("key=%1").arg(QLatin1String(apiKey)));
        return url;
    }

    // Every document of a collection, page by page.
    bool list(const QString& collectionPath, QList<QJsonObject>* out)
    {
        // An empty token asks for the first page, and an empty nextPageToken ends the loop. With
        // 700 documents in full pages that makes requests for 300, 300 and 100. A failure on a
        // later page leaves the earlier ones in `out`, so the caller has to discard them.
        QString pageToken;
        do {
            QUrl url = firestoreUrl(collectionPath);
            QUrlQuery query;
            query.addQueryItem(QStringLiteral("pageSize"), QStringLiteral("300"));
            if (!pageToken.isEmpty())
                query.addQueryItem(QStringLiteral("pageToken"), pageToken);
            url.setQuery(query);
            const Reply r = checked(send("GET", url, nullptr, true));
            if (!r.ok())
                return false;
            for (const QJsonValue& d : r.json.value(QStringLiteral("documents")).toArray())
                out->append(d.toObject());
            pageToken = r.json.value(QStringLiteral("nextPageToken")).toString();
        } while (!pageToken.isEmpty());
        return true;
    }
};

LocalCloud::LocalCloud() : d(std::make_unique<Private>()) {}

LocalCloud::~LocalCloud()
{
    if (d->running()) {
        // The end of its stdin tells the tool to stop both emulators and wait for them.
        d->tool.closeWriteChannel();
        // Each step is harsher than the one before: end of stdin, terminate, then kill. A killed
        // tool can no longer stop its emulators itself, which is why it gets two waits of 40
        // seconds first.
        if (!d->tool.waitForFinished(stopTimeoutMs)) {
            d->tool.terminate();
            if (!d->tool.waitForFinished(stopTimeoutMs))
                d->tool.kill();
            d->tool.waitForFinished(5000);
        }
    }
    // Requests still held by the manager go with it. The variables are put back last, once the
    // tool has been told to stop.
    d->network.reset();
    d->firestoreEnv.restore();
    d->authEnv.restore();
}

bool LocalCloud::start()
{
    // On a loaded machine an emulator now and then fails to come up (a port taken between its
    // choice and its use, a slow JVM); a fresh attempt with new ports gets past that.
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (startOnce())
            return true;
        // The last failure is not logged, since the caller can read it from errorString().
        if (attempt < attempts)
            qWarning().noquote() << "local cloud: start failed:" << d->error << "- trying again";
    }
    return false;
}

bool LocalCloud::startOnce()
{
    if (d->running())
        return true;
    d->error.clear();
    const QString node = QStandardPaths::findExecutable(QStringLiteral("node"));
    if (node.isEmpty()) {
        d->error = QStringLiteral("node (Node.js 20) is not on the PATH; run scripts/setup.sh");
        return false;
    }
    // The source path is compiled in, so the tool is found whatever the current directory is, as
    // long as the source tree is still there.
    const QString sourceDir = QStringLiteral(MIVO_SOURCE_DIR);
    d->tool.setProgram(node);
    d->tool.setArguments({sourceDir + QStringLiteral("/tools/localcloud.mjs")});
    d->tool.setWorkingDirectory(sourceDir);
    // Stdout carries the protocol and is read here. Stderr is forwarded to this program's own, so
    // the tool's messages appear in the test log and cannot mix with the protocol lines.
    d->tool.setReadChannel(QProcess::StandardOutput);
    d->tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Drops what an earlier attempt left behind, so that half a line from it is not joined to the
    // first line of this one.
    d->pending.clear();
    d->tool.start();
    if (!d->tool.waitForStarted(10'000)) {
        d->error = QStringLiteral("cannot start the local cloud tool: ") + d->tool.errorString();
        return false;
    }

    const QDeadlineTimer deadline(startTimeoutMs);
    QString line;
    QString firestore;
    QString auth;
    while (d->readLine(&line, deadline)) {
        if (line == QLatin1String("READY"))
            break;
        const qsizetype eq = line.indexOf(u'=');
        // Lines without "=" are skipped. In "FIRESTORE_EMULATOR_HOST=host:port" the sign is at
        // index 23, so the key is the first 23 characters and the value starts at 24.
        if (eq < 0)
            continue;
        const QString key = line.left(eq);
        if (key == QLatin1String(firestoreVariable))
            firestore = line.mid(eq + 1);
        else if (key == QLatin1String(authVariable))
            auth = line.mid(eq + 1);
    }
    // readLine() leaves `line` alone when it fails, so after a timeout or an early end it still
    // holds an older line and not READY. READY without both addresses counts as a failure too.
    if (line != QLatin1String("READY") || firestore.isEmpty() || auth.isEmpty()) {
        d->error = d->running() ? QStringLiteral("the local cloud did not come up in time")
                                : QStringLiteral("the local cloud tool ended (exit code %1); its "
                                                 "messages are above")
                                      .arg(d->tool.exitCode());
        if (d->running()) {
            d->tool.closeWriteChannel();
            if (!d->tool.waitForFinished(stopTimeoutMs))
                d->tool.kill();
        }
        return false;
    }
    d->firestoreHost = firestore;
    d->authHost = auth;
    // Done only after a full success, so a failed attempt leaves the environment untouched. The
    // change holds for the whole process.
    d->firestoreEnv.set(firestore.toUtf8());
    d->authEnv.set(auth.toUtf8());
    return true;
}

QString LocalCloud::errorString() const
{
    return d->error;
}

QString LocalCloud::firestoreHost() const
{
    return d->firestoreHost;
}

QString LocalCloud::authHost() const
{
    return d->authHost;
}

qint64 LocalCloud::processId() const
{
    return d->running() ? d->tool.processId() : 0;
}

void LocalCloud::stopFirestore()
{
    QString answer;
    // The result is dropped: when the tool does not answer, only errorString() tells.
    d->control("stop-firestore", QStringLiteral("FIRESTORE STOPPED"), &answer);
}

bool LocalCloud::startFirestore()
{
    QString answer;
    // The space after the word matters: it lets both the READY line and a failure line through,
    // but not one that starts with "FIRESTORE_EMULATOR_HOST". The addresses and variables from
    // start() stay as they are.
    if (!d->control("start-firestore", QStringLiteral("FIRESTORE "), &answer))
        return false;
    if (answer == QLatin1String("FIRESTORE READY"))
        return true;
    d->error = answer;
    return false;
}

LocalCloud::Account LocalCloud::createAccount(const QString& email, const QString& password)
{
    // Without returnSecureToken the sign-up answer need not hold the id and refresh tokens read
    // below. The request carries the API key and no admin bearer, as a client's own sign-up does.
    const QJsonObject body{{QStringLiteral("email"), email},
                           {QStringLiteral("password"), password},
                           {QStringLiteral("returnSecureToken"), true}};
    const auto r = d->checked(d->send(
        "POST",
        d->authUrl(QStringLiteral("identitytoolkit.googleapis.com/v1/accounts:signUp"), true),
        &body, false));
    Account account;
    // On failure every field is still empty, so an empty localId tells the caller.
    if (!r.ok())
        return account;
    account.localId = r.json.value(QStringLiteral("localId")).toString();
    account.email = email;
    account.password = password;
    account.idToken = r.json.value(QStringLiteral("idToken")).toString();
    account.refreshToken = r.json.value(QStringLiteral("refreshToken")).toString();
    return account;
}

bool LocalCloud::disableAccount(const QString& localId)
{
    const QJsonObject body{{QStringLiteral("localId"), localId},
                           {QStringLiteral("disableUser"), true}};
    return d
        ->checked(d->send("POST",
                          d->authUrl(QStringLiteral("identitytoolkit.googleapis.com/v1/projects/%1/"
                                                    "accounts:update")
                                         .arg(QLatin1String(projectId)),
                                     false),
                          &body, true))
        .ok();
}

bool LocalCloud::setImprovedEmailPrivacy(bool on)
{
    const QJsonObject body{{QStringLiteral("emailPrivacyConfig"),
                            QJsonObject{{QStringLiteral("enableImprovedEmailPrivacy"), on}}}};
    return d
        ->checked(d->send(
            "PATCH",
            d->authUrl(
                QStringLiteral("emulator/v1/projects/%1/config").arg(QLatin1String(projectId)),
                false),
            &body, true))
        .ok();
}

bool LocalCloud::writeDocument(const QString& collectionPath, const QString& documentId,
                               const QJsonObject& fields)
{
    // PATCH carries no update mask, so it replaces the whole document: fields that are not in
    // `fields` are gone afterwards.
    const QJsonObject body{{QStringLiteral("fields"), fields}};
    // Without an id the emulator picks one (createDocument); with one, the document is created
    // or replaced.
    const auto r =
        documentId.isEmpty()
            ? d->send("POST", d->firestoreUrl(collectionPath), &body, true)
            : d->send("PATCH", d->firestoreUrl(collectionPath + u'/' + documentId), &body, true);
    return d->checked(r).ok();
}

bool LocalCloud::writeDocuments(const QString& collectionPath, const QList<QJsonObject>& fieldsList)
{
    const QString prefix = d->databasePath() + u'/' + collectionPath + u'/';
    // 1200 records go out as commits of 500, 500 and 200. Each commit is applied as a whole, but
    // not all of them together: if the third fails, the first 1000 documents stay written. An
    // empty list sends nothing and returns true.
    for (qsizetype first = 0; first < fieldsList.size(); first += batchLimit) {
        QJsonArray writes;
        const qsizetype end = qMin(first + batchLimit, fieldsList.size());
        for (qsizetype i = first; i < end; ++i) {
            writes.append(QJsonObject{{QStringLiteral("update"),
                                       QJsonObject{{QStringLiteral("name"), prefix + autoId()},
                                                   {QStringLiteral("fields"), fieldsList.at(i)}}}});
        }
        const QJsonObject body{{QStringLiteral("writes"), writes}};
        if (!d->checked(d->send("POST", d->firestoreUrl(QStringLiteral(":commit")), &body, true))
                 .ok())
            return false;
    }
    return true;
}

QJsonObject LocalCloud::timeRecord(qint64 bib, qint64 inSqn, qint64 chN, qint64 time, qint64 msgCmd)
{
    return QJsonObject{{QStringLiteral("msgCmd"), integerValue(msgCmd)},
                       {QStringLiteral("bib"), integerValue(bib)},
                       {QStringLiteral("inSqn"), integerValue(inSqn)},
                       {QStringLiteral("chN"), integerValue(chN)},
                       {QStringLiteral("time"), integerValue(time)}};
}

QStringList LocalCloud::documentPaths(const QString& collectionPath)
{
    const QString prefix = d->databasePath() + u'/';
    QStringList paths;
    for (const QJsonObject& doc : documents(collectionPath)) {
        const QString name = doc.value(QStringLiteral("name")).toString();
        // Cuts the name down to the path below "documents", such as "c/x", which is the form
        // deleteDocument() takes.
        paths.append(name.startsWith(prefix) ? name.mid(prefix.size()) : name);
    }
    return paths;
}

QList<QJsonObject> LocalCloud::documents(const QString& collectionPath)
{
    QList<QJsonObject> docs;
    // Pages read before a failure are thrown away, so a partial list never passes for the whole.
    // An empty result can therefore mean an empty collection or a failed request.
    if (!d->list(collectionPath, &docs))
        docs.clear();
    return docs;
}

bool LocalCloud::deleteDocument(const QString& documentPath)
{
    // Firestore also reports success for a document that does not exist, and it leaves the
    // subcollections of a deleted one in place.
    return d->checked(d->send("DELETE", d->firestoreUrl(documentPath), nullptr, true)).ok();
}

} // namespace mivo::testsupport
