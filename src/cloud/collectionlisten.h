#pragma once

#include "cloudclient.h"
#include "followsubscribers.h"
#include "listenstate.h"

#include <QPointer>
#include <QTimer>
#include <memory>

namespace grpc
{
class ClientContext;
} // namespace grpc

namespace mivo::cloud
{

class Firestore;
struct ListenInbox;

/// The connection of one collection's listen, shared by its subscribers: opens its Listen
/// streams, hands what they send to its ListenState and carries out what that says.
class CollectionListen : public std::enable_shared_from_this<CollectionListen>
{
public:
    /// `position`: what an earlier listen of the path knew, to resume from.
    CollectionListen(Firestore& owner, QString path, ListenState position = {});
    ~CollectionListen();

    /// The first subscriber opens the listen; a later one gets the list so far on a later turn.
    std::unique_ptr<Subscription> subscribe(FollowHandlers handlers);
    /// The last one leaving stops the listen; its position stays with the owner.
    void unsubscribe(FollowSubscriber* subscriber);
    /// A new stream in place of the current one, from the listen's position, with an id token
    /// that lasts at least `tokenLifetime`. A pending reopen stands for it.
    void renew(std::chrono::milliseconds tokenLifetime);
    void stop();

private:
    // The Listen call (listencall.cpp).
    void cancelCall();
    void open(bool refreshFirst);
    void startCall(const QString& idToken);
    /// Takes the call's messages that have come, one slice of the loop's time at most; after a
    /// burst of removals, drops their places a slice at a time and tells them.
    void drain(const std::shared_ptr<ListenInbox>& inbox);
    friend struct ListenInbox;

    // What the call brings, carried out for the subscribers (collectionlisten.cpp).
    void received(ListenEvent event);
    void ended(const CloudError& status);
    void stalled();
    void apply(const ListenStep& step);
    /// Tells the subscribers of the removals held back since the last change they were told.
    void tellRemovals();
    void catchUp(FollowSubscriber& subscriber);

    QPointer<Firestore> m_owner;
    QString m_path;
    ListenState m_state;
    FollowSubscribers m_subscribers;
    bool m_running = false;
    quint64 m_generation = 0; ///< of the current stream: what older ones still post is ignored
    std::shared_ptr<grpc::ClientContext> m_context;
    bool m_refreshFirst = false;
    std::chrono::seconds m_tokenLifetime{0}; ///< asked of the next stream's token, 0: the default
    QTimer m_reopenTimer;
    QTimer m_stallTimer;
    /// Documents removed by the messages of the current burst, not told yet: a mass deletion
    /// arrives as one message per document, and telling each would cost a pass over the list.
    QStringList m_removedUntold;
};

} // namespace mivo::cloud
