/*
 * Gives the soak its wall clock in milliseconds and its prefixed stderr progress lines.
 */
#include "waiting.h"

#include <QDateTime>
#include <cstdio>

namespace mivo::soak
{

qint64 now()
{
    return QDateTime::currentMSecsSinceEpoch();
}

void say(const QString& text)
{
    std::fprintf(stderr, "soak: %s\n", qPrintable(text));
}

} // namespace mivo::soak
