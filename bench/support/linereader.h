#pragma once

// The far end of a relay: a TCP client on its own thread that reads lines and notes when each
// one arrived, so that the reading costs the event loop under test nothing.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace mivo::bench
{

class LineReader
{
public:
    /// Room for `expected` arrival times; more lines are counted but not timed. With
    /// `keepText` the text of those lines is kept too.
    explicit LineReader(std::size_t expected, bool keepText = false);
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    /// Connects to 127.0.0.1:port (blocking) and starts reading; false when it cannot connect.
    bool connectTo(std::uint16_t port);
    /// Takes a connection made elsewhere (an accepted socket) and starts reading it.
    void adopt(int fd);
    /// Closes the connection and joins the thread.
    void close();

    /// Lines read so far (a line ends in LF).
    std::size_t lines() const { return m_lines.load(std::memory_order_acquire); }
    /// Blocks until at least `count` lines have come, or the connection ended.
    void waitFor(std::size_t count) const;
    /// Arrival time (steady clock, ns) of line i.
    std::int64_t arrival(std::size_t i) const { return m_arrivals[i]; }
    /// The text of line i, LF included (only with keepText).
    const std::string& text(std::size_t i) const { return m_texts[i]; }
    std::uint64_t bytes() const { return m_bytes.load(); }
    /// The first line read, for a sanity check of what came.
    std::string firstLine() const { return m_firstLine; }

private:
    void run();

    int m_fd = -1;
    std::thread m_thread;
    std::vector<std::int64_t> m_arrivals;
    bool m_keepText;
    std::vector<std::string> m_texts;
    std::atomic<std::size_t> m_lines{0};
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<bool> m_ended{false};
    std::string m_firstLine;
};

} // namespace mivo::bench
