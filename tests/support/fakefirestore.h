#pragma once

#include "fakestore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grpc
{
class Server;
} // namespace grpc

namespace mivo::testsupport
{

/// Cloud Firestore as the real service behaves where the emulator does not, in process on a free
/// loopback port (plaintext, for FIRESTORE_EMULATOR_HOST): Listen, ListDocuments and
/// DeleteDocument of project "demo-mivo".
/// - Every call must name its database in google-cloud-resource-prefix and
///   x-goog-request-params, and carry an unexpired bearer made by FakeAuth::makeIdToken; a
///   Listen ends with UNAUTHENTICATED when its token expires.
/// - A Listen target is answered with ADD, the documents, CURRENT, then NO_CHANGE without target
///   ids carrying a resume token and a read time; later changes come each followed by a NO_CHANGE
///   with a new token, and a quiet stream gets one now and then. A resume token brings only what
///   changed since it.
/// - Faults on demand: streams cut, an existence filter that disagrees, a RESET, resume tokens
///   refused, Listens refused, an exhausted quota.
/// - It counts every document it sends (the billed reads), and those it sent because it asked
///   for a full resend itself.
/// gRPC runs its own threads; every member may be called from any thread.
class FakeFirestore
{
public:
    static constexpr const char* projectId = "demo-mivo";
    static constexpr int listPageLimit = 300;

    FakeFirestore();
    ~FakeFirestore();
    FakeFirestore(const FakeFirestore&) = delete;
    FakeFirestore& operator=(const FakeFirestore&) = delete;

    bool start();
    void stop();
    /// "127.0.0.1:PORT"
    std::string host() const;
    /// "projects/demo-mivo/databases/(default)/documents/" + path
    static std::string documentName(const std::string& path);

    FakeStore& store() { return m_store; }

    /// Every open Listen ends with this status.
    void cutStreams(int grpcStatus, const std::string& message);
    /// Every open Listen gets an existence filter whose count is one too many.
    void sendExistenceFilterMismatch();
    /// Every open Listen gets a RESET and the whole result again.
    void sendReset();
    /// Resume tokens issued so far are not honoured: the next Listen with one gets a full resend.
    void refuseResumeTokens();
    /// The next `count` Listens are ended at once with this status.
    void failListens(int count, int grpcStatus, const std::string& message);
    /// While set, every call is answered RESOURCE_EXHAUSTED "Quota exceeded.".
    void setQuotaExhausted(bool exhausted) { m_quotaExhausted = exhausted; }
    /// How often a quiet Listen gets a NO_CHANGE with a new token.
    void setNoChangeInterval(std::chrono::milliseconds interval) { m_noChangeMs = interval.count(); }

    /// One Listen call as it arrived.
    struct ListenCall {
        bool resumed = false;     ///< it came with a resume token that was honoured
        bool withToken = false;   ///< it came with a resume token at all
        bool resetOwed = false;   ///< the fake had asked this client for a full resend
        bool tokenValid = false;  ///< its bearer was a valid, unexpired token
        std::int64_t tokenExpiryMs = 0;
        int refusedWith = 0;      ///< the gRPC status it was refused with, 0: served
    };
    std::vector<ListenCall> listens() const;
    int listCalls() const { return m_listCalls; }
    /// Resume tokens sent so far.
    std::int64_t resumeTokensSent() const { return m_tokenSerial; }
    std::int64_t documentsSent() const { return m_documentsSent; }
    /// Documents sent in full resends the fake itself asked for (filter, RESET, refused token).
    std::int64_t documentsOwed() const { return m_documentsOwed; }

private:
    class Service;
    friend class Service;

    FakeStore m_store;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::vector<ListenCall> m_listens;
    int m_failListens = 0;
    int m_failStatus = 0;
    std::string m_failMessage;
    int m_cutStatus = 0;
    std::string m_cutMessage;
    bool m_resetOwed = false;
    std::int64_t m_refusedSerials = 0; ///< resume tokens of serials up to this are refused

    std::atomic<bool> m_stopping{false};
    std::atomic<bool> m_quotaExhausted{false};
    std::atomic<std::int64_t> m_noChangeMs{1000};
    std::atomic<int> m_cuts{0};
    std::atomic<int> m_filters{0};
    std::atomic<int> m_resets{0};
    std::atomic<std::int64_t> m_tokenSerial{0};
    std::atomic<int> m_listCalls{0};
    std::atomic<std::int64_t> m_documentsSent{0};
    std::atomic<std::int64_t> m_documentsOwed{0};
};

} // namespace mivo::testsupport
