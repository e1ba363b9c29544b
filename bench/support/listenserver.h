#pragma once

// A stand-in for the Firestore service that speaks only Listen (and answers ListDocuments with an
// empty page), in process, on a free loopback port. Benchmarks point FIRESTORE_EMULATOR_HOST at
// it so that what they measure is our own path, not the emulator's.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace grpc
{
class Server;
}

namespace mivo::bench
{

/// Answers every Listen target the way the service does for a collection it holds `initial`
/// documents of: ADD, the documents one DocumentChange each, CURRENT and NO_CHANGE with a resume
/// token. After that it sends one more document for every push(), in order. Documents are made
/// on the fly (record i: bib = inSqn = i, chN 1, time 360000000 + i, msgCmd 0), so the server
/// holds no copy of the session. gRPC runs its own threads; push() may be called from any thread.
class ListenServer
{
public:
    static constexpr const char* projectId = "demo-mivo";

    /// `collectionPath` is relative to the documents root ("timing_sessions/u/session_data_1").
    ListenServer(std::string collectionPath, int initial);
    ~ListenServer();
    ListenServer(const ListenServer&) = delete;
    ListenServer& operator=(const ListenServer&) = delete;

    /// Binds 127.0.0.1 on a free port; false when gRPC could not.
    bool start();
    void stop();
    /// "127.0.0.1:PORT", for FIRESTORE_EMULATOR_HOST.
    std::string host() const;

    /// Sends the next live document (numbered initial, initial + 1, ...) on the open listen.
    void push();
    /// Sends a deletion of each of these documents (by number), back to back, on the open listen.
    void pushDeletions(const std::vector<int>& numbers);
    /// When the server started writing each live document (steady clock, ns), by live index.
    std::vector<std::int64_t> pushTimes() const;
    /// When the first initial document was written, and when CURRENT was.
    std::int64_t initialStartNs() const { return m_initialStart.load(); }
    std::int64_t currentSentNs() const { return m_currentSent.load(); }
    int listensOpened() const { return m_listens.load(); }

private:
    class Service;
    friend class Service;

    std::string m_collectionPath;
    int m_initial;
    std::unique_ptr<Service> m_service;
    std::unique_ptr<grpc::Server> m_server;
    int m_port = 0;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    int m_pushed = 0; ///< live documents asked for
    std::deque<int> m_deletions; ///< documents to delete, not sent yet
    bool m_stopping = false;
    std::vector<std::int64_t> m_pushTimes;
    std::atomic<std::int64_t> m_initialStart{0};
    std::atomic<std::int64_t> m_currentSent{0};
    std::atomic<int> m_listens{0};
};

} // namespace mivo::bench
