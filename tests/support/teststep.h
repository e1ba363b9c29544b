#pragma once

#include <QString>
#include <QTest>

/// Checks a step of a test that answers why it could not be done (empty when it was done), and
/// fails the test with that reason.
#define QVERIFY_STEP(step)                                                                         \
    do {                                                                                           \
        const QString stepFailure = (step);                                                        \
        QVERIFY2(stepFailure.isEmpty(), qPrintable(stepFailure));                                  \
    } while (false)
