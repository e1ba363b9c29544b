#pragma once

#include <cloudclient.h>

#include <QStringList>
#include <QTest>
#include <QTimer>
#include <deque>

namespace mivo::apptest
{

// Scripted stand-ins for the cloud client, for the screens' own logic: they record what is
// asked of them, answer from a script on a later turn of the event loop, and note whether a
// call came while another was still unanswered. A call the test did not script fails the test
// (in every build) and is answered with a failure.

/// The next scripted answer; when there is none, the running test fails and the call fails.
template <typename T> T takeScripted(std::deque<T>& answers, const char* what)
{
    if (answers.empty()) {
        QTest::qFail(what, __FILE__, __LINE__);
        return T(cloud::CloudError{QStringLiteral("unscripted call")});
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

    bool isSignedIn() const override { return signedIn; }
    void signIn(const QString& email, const QString& password, QObject* context,
                std::function<void(cloud::Failure)> done) override
    {
        calls << QStringLiteral("signIn [%1] [%2]").arg(email, password);
        cloud::Failure answer = takeScripted(signInAnswers, "ScriptedAuth: no sign-in scripted");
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
        auto answer = takeScripted(fetchAnswers, "ScriptedAuth: no user lookup scripted");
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
        QTimer::singleShot(0, context, [done] { done(QStringLiteral("token")); });
    }
};

class ScriptedDatabase final : public cloud::Database
{
public:
    QStringList calls;
    std::deque<cloud::Result<cloud::DocumentList>> listAnswers;
    std::deque<cloud::Failure> deleteAnswers; ///< empty: every delete succeeds
    int pending = 0;
    bool overlapped = false;

    void list(const QString& collectionPath, int pageSize, QObject* context,
              std::function<void(cloud::Result<cloud::DocumentList>)> done) override
    {
        calls << QStringLiteral("list %1 %2").arg(collectionPath).arg(pageSize);
        auto answer = takeScripted(listAnswers, "ScriptedDatabase: no listing scripted");
        answerLater(context, [answer, done] { done(answer); });
    }
    void deleteDocument(const QString& documentName, QObject* context,
                        std::function<void(cloud::Failure)> done) override
    {
        calls << QStringLiteral("delete %1").arg(documentName);
        cloud::Failure answer;
        if (!deleteAnswers.empty()) {
            answer = deleteAnswers.front();
            deleteAnswers.pop_front();
        }
        answerLater(context, [answer, done] { done(answer); });
    }
    std::unique_ptr<cloud::Subscription> follow(const QString&, cloud::FollowHandlers) override
    {
        return nullptr;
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
