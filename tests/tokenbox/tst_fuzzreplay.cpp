#include "fuzz/framecheck.h"

#include <QDir>
#include <QtTest>

class TestFuzzReplay : public QObject
{
    Q_OBJECT

private slots:
    void seedPassesChecks_data();
    void seedPassesChecks();
};

void TestFuzzReplay::seedPassesChecks_data()
{
    QTest::addColumn<QString>("path");
    const QDir corpus(QStringLiteral(TOKENBOX_FUZZ_CORPUS));
    const QStringList seeds = corpus.entryList(QDir::Files, QDir::Name);
    QVERIFY2(!seeds.isEmpty(), "no seeds in the fuzz corpus");
    for (const QString& seed : seeds)
        QTest::newRow(qPrintable(seed)) << corpus.filePath(seed);
}

void TestFuzzReplay::seedPassesChecks()
{
    QFETCH(QString, path);
    QFile seed(path);
    QVERIFY(seed.open(QIODevice::ReadOnly));
    const QString problem = mivo::tokenbox::fuzz::checkFrameInput(seed.readAll());
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

QTEST_GUILESS_MAIN(TestFuzzReplay)
#include "tst_fuzzreplay.moc"
