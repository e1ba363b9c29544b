#pragma once

#include <QTest>

namespace mivo::testsupport
{

/// Before checking that nothing (more) happened: a late line, a line sent twice or a late
/// reaction of a screen would show within this.
inline constexpr int quietMs = 1000;

} // namespace mivo::testsupport

/// `actual` comes to `expected` within `timeoutMs` and stays so: nothing more arrives within
/// quietMs.
#define QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(actual, expected, timeoutMs)                            \
    do {                                                                                           \
        QTRY_COMPARE_WITH_TIMEOUT(actual, expected, timeoutMs);                                    \
        QTest::qWait(mivo::testsupport::quietMs);                                                  \
        QCOMPARE(actual, expected);                                                                \
    } while (false)

/// The same within QTRY_COMPARE's own time.
#define QTRY_COMPARE_AND_KEEP(actual, expected)                                                    \
    QTRY_COMPARE_AND_KEEP_WITH_TIMEOUT(actual, expected, 5000)
