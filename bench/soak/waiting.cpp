/*
 * Blocks a caller while the Qt event loop keeps turning, by testing its condition every 10 ms in a
 * nested loop, with small clock and stderr helpers beside it.
 */
#include "waiting.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdio>

namespace mivo::soak
{

bool waitUntil(const std::function<bool()>& done, qint64 timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > timeoutMs)
            loop.quit();
    });
    poll.start(10);
    if (!done())
        loop.exec();
    // Asked once more, so a condition that came true just at the deadline still counts.
    return done();
}

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void say(const QString& text)
{
    std::fprintf(stderr, "soak: %s\n", qPrintable(text));
}

} // namespace mivo::soak
