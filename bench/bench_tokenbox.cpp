// The token box: opening a data file of 10,000 frames, and one compaction.
//
//   bench_tokenbox [Google Benchmark flags]
//
// Three files of 10,000 frames, written frame by frame with the box's own encoder:
//   replaced: the token under "auth_token" written 10,000 times (a long run of refreshes that
//             was never compacted: 9,999 frames superseded);
//   distinct: 10,000 keys, one token each (all live);
//   distinct+1: the same and one more write of the first key, so a compaction copies 10,000
//             live frames.
// Tokens are of the size the Auth service hands out (an id token of about 900 characters).

#include "boxfile.h"
#include "boxframe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

using namespace mivo::tokenbox;

namespace
{

constexpr int frameCount = 10000;
const QString boxName = QStringLiteral("auth_store");

mivo::cloud::AuthToken token(int i)
{
    mivo::cloud::AuthToken t;
    t.userId = QStringLiteral("Xq3bN9sVd0cY2kRt7uLmPa1eWz5%1").arg(i % 10);
    t.idToken = QStringLiteral("eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0.") +
                QString(820, QLatin1Char('a' + i % 26)) + QStringLiteral(".");
    t.refreshToken = QString(200, QLatin1Char('r'));
    t.expiry = QDateTime::fromSecsSinceEpoch(1700000000 + i);
    return t;
}

QByteArray frame(const BoxKey& key, const BoxValue& value)
{
    QString error;
    const auto bytes = encodeFrame(key, value, error);
    if (!bytes)
        qFatal("cannot encode a frame: %s", qPrintable(error));
    return *bytes;
}

enum class Shape { Replaced, Distinct, DistinctPlusOne };

QByteArray fileBytes(Shape shape)
{
    QByteArray out;
    for (int i = 0; i < frameCount; ++i) {
        const BoxKey key =
            shape == Shape::Replaced ? BoxKey(QStringLiteral("auth_token")) : BoxKey(quint32(i));
        out += frame(key, token(i));
    }
    if (shape == Shape::DistinctPlusOne)
        out += frame(BoxKey(quint32(0)), token(1));
    return out;
}

/// A directory holding one box data file of the given shape.
class BoxDirectory
{
public:
    explicit BoxDirectory(Shape shape) : m_bytes(fileBytes(shape)) { rewrite(); }

    void rewrite()
    {
        QDir(m_dir.path()).remove(boxName + QLatin1String(BoxFile::compactionExtension));
        QFile file(QDir(m_dir.path()).filePath(boxName + QLatin1String(BoxFile::dataExtension)));
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write(m_bytes) != m_bytes.size())
            qFatal("cannot write the box file");
    }
    QString path() const { return m_dir.path(); }
    qint64 size() const { return m_bytes.size(); }

private:
    QTemporaryDir m_dir;
    QByteArray m_bytes;
};

std::unique_ptr<BoxFile> openBox(const BoxDirectory& dir)
{
    QString error;
    auto box = BoxFile::open(dir.path(), boxName, error);
    if (!box)
        qFatal("cannot open the box: %s", qPrintable(error));
    return box;
}

void BM_Open(benchmark::State& state, Shape shape)
{
    BoxDirectory dir(shape);
    for (auto _ : state) {
        auto box = openBox(dir);
        benchmark::DoNotOptimize(box.get());
    }
    state.counters["frames"] = frameCount;
    state.counters["file_bytes"] = double(dir.size());
}

void BM_Compact(benchmark::State& state, Shape shape)
{
    BoxDirectory dir(shape);
    for (auto _ : state) {
        state.PauseTiming();
        dir.rewrite();
        auto box = openBox(dir);
        state.ResumeTiming();
        QString error;
        if (!box->compact(error))
            state.SkipWithError(qPrintable(error));
        state.PauseTiming();
        box.reset();
        state.ResumeTiming();
    }
    state.counters["file_bytes"] = double(dir.size());
}

BENCHMARK_CAPTURE(BM_Open, replaced, Shape::Replaced)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Open, distinct, Shape::Distinct)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Compact, replaced, Shape::Replaced)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);
BENCHMARK_CAPTURE(BM_Compact, distinct_plus_one, Shape::DistinctPlusOne)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
