// Qt Test as the program's tests use it, with a class that moc (Debian's, the host's) has seen:
// its test functions must run and pass, data rows included.
#include <QObject>
#include <QRegularExpression>
#include <QTest>

class SmokeTest : public QObject
{
    Q_OBJECT

private slots:
    void regularExpression_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("matches");
        QTest::newRow("bib") << QStringLiteral("bib 1042") << true;
        QTest::newRow("none") << QStringLiteral("bib x") << false;
    }
    void regularExpression()
    {
        QFETCH(QString, text);
        QFETCH(bool, matches);
        QCOMPARE(QRegularExpression(QStringLiteral("^bib (\\d+)$")).match(text).hasMatch(),
                 matches);
    }
    void signalToLambda()
    {
        QObject object;
        int changes = 0;
        connect(&object, &QObject::objectNameChanged, this, [&] { ++changes; });
        object.setObjectName(QStringLiteral("mivo"));
        object.setObjectName(QStringLiteral("mivo"));
        QCOMPARE(changes, 1);
    }
};

QTEST_GUILESS_MAIN(SmokeTest)
#include "qtest.moc"
