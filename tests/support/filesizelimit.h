#pragma once

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <csignal>
#include <sys/resource.h>

namespace mivo::testsupport
{

/// Lowers this process's file size limit for a scope, so that a write past `bytes` fails for
/// real (EFBIG), for root too. SIGXFSZ, which would end the process, is ignored meanwhile.
/// Both are put back at the end of the scope, or by restore().
class FileSizeLimit
{
public:
    explicit FileSizeLimit(qint64 bytes) : m_previousHandler(std::signal(SIGXFSZ, SIG_IGN))
    {
        m_set = ::getrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        rlimit lowered = m_saved;
        lowered.rlim_cur = rlim_t(bytes);
        m_set = m_set && ::setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    }
    ~FileSizeLimit() { restore(); }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    /// Whether the limit is in force.
    bool isSet() const { return m_set; }
    /// Puts the limit and the signal's handler back; false when the limit could not be.
    bool restore()
    {
        if (m_restored)
            return true;
        m_restored = true;
        const bool limitBack = !m_set || ::setrlimit(RLIMIT_FSIZE, &m_saved) == 0;
        std::signal(SIGXFSZ, m_previousHandler);
        return limitBack;
    }

private:
    using Handler = void (*)(int);
    Handler m_previousHandler;
    rlimit m_saved{};
    bool m_set = false;
    bool m_restored = false;
};

} // namespace mivo::testsupport

#endif
