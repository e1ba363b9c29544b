/*
 * Receives a TCP stream on its own thread and stamps each line with the time its chunk came in.
 * Connecting or adopting a socket starts that thread, which fills in the arrival times and texts
 * and then publishes the line count with release order. A caller that loads the count with acquire
 * order can read the entries below it without a lock.
 */
#include "linereader.h"

#include "clock.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace mivo::bench
{

LineReader::LineReader(std::size_t expected, bool keepText)
    : m_arrivals(expected, 0), m_keepText(keepText), m_texts(keepText ? expected : 0)
{
}

LineReader::~LineReader()
{
    close();
}

bool LineReader::connectTo(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    adopt(fd);
    return true;
}

void LineReader::adopt(int fd)
{
    m_fd = fd;
    m_thread = std::thread([this] { run(); });
}

void LineReader::close()
{
    // The shutdown makes a blocked recv return, so the join can finish. The descriptor is closed
    // after the join because the thread reads from it until then.
    if (m_fd >= 0)
        ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable())
        m_thread.join();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void LineReader::waitFor(std::size_t count) const
{
    for (;;) {
        const std::size_t now = m_lines.load(std::memory_order_acquire);
        if (now >= count || m_ended.load())
            return;
        m_lines.wait(now, std::memory_order_acquire);
    }
}

void LineReader::run()
{
    char buffer[1 << 16];
    std::size_t lines = 0;
    bool first = true;
    for (;;) {
        const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        // Taken once per chunk and before any parsing, so lines that end in the same chunk share
        // one arrival time.
        const std::int64_t at = nowNs();
        if (first) {
            const char* end = static_cast<const char*>(std::memchr(buffer, '\n', std::size_t(n)));
            m_firstLine.assign(buffer, end ? std::size_t(end - buffer + 1) : std::size_t(n));
            first = false;
        }
        const char* from = buffer;
        for (const char* p = buffer;
             (p = static_cast<const char*>(std::memchr(p, '\n', std::size_t(buffer + n - p))));
             ++p) {
            if (lines < m_arrivals.size()) {
                m_arrivals[lines] = at;
                if (m_keepText)
                    m_texts[lines].append(from, std::size_t(p + 1 - from));
            }
            from = p + 1;
            ++lines;
        }
        // A line split over chunks is joined here: "ab\ncd" then "e\n" puts "cd" in entry 1 now,
        // and the next pass appends "e\n" to it.
        if (m_keepText && lines < m_texts.size())
            m_texts[lines].append(from, std::size_t(buffer + n - from)); // a line's first part
        m_bytes.fetch_add(std::uint64_t(n));
        m_lines.store(lines, std::memory_order_release);
        m_lines.notify_all();
    }
    m_ended = true;
    m_lines.notify_all();
}

} // namespace mivo::bench
