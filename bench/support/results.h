#pragma once

// What a benchmark program found, as one JSON object: printed on stdout and, with --json FILE
// among the arguments, written to FILE for bench/report.mjs.

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <cstdio>

namespace mivo::bench
{

/// The value after "--json" in the arguments, or empty.
inline QString jsonPathArgument(const QStringList& arguments)
{
    const qsizetype at = arguments.indexOf(QStringLiteral("--json"));
    return at >= 0 && at + 1 < arguments.size() ? arguments.at(at + 1) : QString();
}

inline bool writeResults(const QJsonObject& results, const QString& path)
{
    const QByteArray text = QJsonDocument(results).toJson(QJsonDocument::Indented);
    std::fwrite(text.constData(), 1, std::size_t(text.size()), stdout);
    std::fflush(stdout);
    if (path.isEmpty())
        return true;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(text) == text.size();
}

} // namespace mivo::bench
