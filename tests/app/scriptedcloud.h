#pragma once

#include <cloudclient.h>

#include <QStringList>
#include <QTest>
#include <QTimer>
#include <deque>
#include <memory>
#include <utility>

namespace mivo::apptest
{

// Scripted stand-ins for the cloud client, for the screens' own logic: they record what is
// asked of them, answer from a script on a later turn of the event loop, and note whether a
// call came while another was still unanswered. Every call that asks for an answer takes the
// next scripted one; a call the test did not script fails the running test, is answered with a
// failure, and is noted in unscriptedCalls(), which the tests' cleanup checks (a call may come
// when no test function runs).

/// The calls that came with no answer scripted, as they were recorded, since the last take.
inline QStringList& unscriptedCalls()
{
    static QStringList calls;
    return calls;
}

/// unscriptedCalls(), emptied.
inline QStringList takeUnscriptedCalls()
{
    return std::exchange(unscriptedCalls(), {});
}

/// The next scripted answer to `call`; when there is none, the running test fails and the call
/// fails.
template <typename T> T takeScripted(std::deque<T>& answers, const QString& call)
{
    if (answers.empty()) {
        const QString text = QStringLiteral("unscripted call: ") + call;
        unscriptedCalls() << call;
        QTest::qFail(qPrintable(text), __FILE__, __LINE__);
        return T(cloud::CloudError{text});
    }
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
}

class ScriptedAuth final : public cloud::AuthClient
{
    Q_OBJECT
public:
    bool signedIn = false;
    QStringList calls;
    std::deque<cloud::Failure> signInAnswers;
    std::deque<cloud::Result<cloud::UserRecord>> fetchAnswers;
    std::deque<cloud::Result<QString>> idTokenAnswers;

    bool isSignedIn() const override { return signedIn; }
    void signIn(const QString& email, const QString& password, QObject* context,
                std::function<void(cloud::Failure)> done) override
    {
        calls << QStringLiteral("signIn [%1] [%2]").arg(email, password);
        cloud::Failure answer = takeScripted(signInAnswers, calls.last());
        QTimer::singleShot(0, context, [this, answer, done] {
            if (!answer) {
                signedIn = true;
                emit signInStateChanged(true);
            }
            done(answer);
        });
    }
    void fetchUser(QObject* context,
                   std::function<void(cloud::Result<cloud::UserRecord>)> done) override
    {
        calls << QStringLiteral("fetchUser");
        auto answer = takeScripted(fetchAnswers, calls.last());
        QTimer::singleShot(0, context, [answer, done] { done(answer); });
    }
    void signOut() override
    {
        calls << QStringLiteral("signOut");
        signedIn = false;
        QTimer::singleShot(0, this, [this] { emit signInStateChanged(false); });
    }
    void idToken(QObject* context, std::function<void(cloud::Result<QString>)> done) override
    {
        calls << QStringLiteral("idToken");
        auto answer = takeScripted(idTokenAnswers, calls.last());
        QTimer::singleShot(0, context, [answer, done] { done(answer); });
    }
};

/// A follow stream that stays open and says nothing, or fails once on a later turn (onError,
/// then onFinished). Once cancelled or destroyed it says nothing.
class ScriptedSubscription final : public cloud::Subscription
{
public:
    ScriptedSubscription(cloud::FollowHandlers handlers, cloud::Failure failure)
        : m_handlers(std::make_shared<cloud::FollowHandlers>(std::move(handlers)))
    {
        if (!failure)
            return;
        QTimer::singleShot(0, [weak = std::weak_ptr(m_handlers), error = *failure] {
            if (const auto handlers = weak.lock(); handlers && handlers->onError)
                handlers->onError(error);
            if (const auto handlers = weak.lock(); handlers && handlers->onFinished)
                handlers->onFinished();
        });
    }
    ~ScriptedSubscription() override { cancel(); }
    void cancel() override { m_handlers.reset(); }
    void renew(std::chrono::milliseconds) override {}

private:
    std::shared_ptr<cloud::FollowHandlers> m_handlers;
};

class ScriptedDatabase final : public cloud::Database
{
public:
    QStringList calls;
    std::deque<cloud::Result<cloud::DocumentList>> listAnswers;
    std::deque<cloud::Failure> deleteAnswers; ///< none: deleted
    /// None: the listen opens and stays quiet; an error: it fails at once.
    std::deque<cloud::Failure> followAnswers;
    int pending = 0;
    bool overlapped = false;

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override
    {
        calls << QStringLiteral("list %1 %2").arg(collectionPath).arg(pageSize);
        auto answer = takeScripted(listAnswers, calls.last());
        answerLater(context, [answer, done] { done(answer); });
    }
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        calls << QStringLiteral("delete %1").arg(documentName);
        const cloud::Failure answer = takeScripted(deleteAnswers, calls.last());
        answerLater(context, [answer, done] { done(answer); });
    }
    std::unique_ptr<cloud::Subscription> follow(const QString& collectionPath,
                                                cloud::FollowHandlers handlers) override
    {
        calls << QStringLiteral("follow %1").arg(collectionPath);
        const cloud::Failure answer = takeScripted(followAnswers, calls.last());
        return std::make_unique<ScriptedSubscription>(std::move(handlers), answer);
    }

    /// A page of documents named "<collection>/d<first>" ... "<collection>/d<first+count-1>".
    static cloud::DocumentList page(const QString& collection, int first, int count)
    {
        cloud::DocumentList documents;
        for (int i = first; i < first + count; ++i)
            documents.append({collection + QStringLiteral("/d%1").arg(i), {}});
        return documents;
    }

private:
    template <typename F> void answerLater(QObject* context, F f)
    {
        if (pending > 0)
            overlapped = true;
        ++pending;
        QTimer::singleShot(0, context, [this, f] {
            --pending;
            f();
        });
    }
};

} // namespace mivo::apptest
