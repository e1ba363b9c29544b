#include "csvexport.h"

#include "lines.h"

#include <QSaveFile>

namespace mivo::relay
{

QByteArray csvText(const cloud::DocumentList& records)
{
    QByteArray text = QByteArrayLiteral("TN,Bib,Sqn,Chanel,time,days\t\r\n");
    text.reserve(text.size() + records.size() * 40);
    for (const cloud::Document& record : records) {
        if (const std::optional<QByteArray> line = convertDocToCsv(record))
            text.append(*line);
    }
    return text;
}

QByteArray csvText(const QList<TimeRecord>& records)
{
    QByteArray text = QByteArrayLiteral("TN,Bib,Sqn,Chanel,time,days\t\r\n");
    text.reserve(text.size() + records.size() * 40);
    for (const TimeRecord& record : records) {
        if (const std::optional<QByteArray> line = convertDocToCsv(record.document))
            text.append(*line);
    }
    return text;
}

QString csvPath(const QString& chosen)
{
    const QStringView lastPiece = QStringView(chosen).mid(chosen.lastIndexOf(u'.') + 1);
    if (lastPiece == u"csv")
        return chosen;
    return chosen + QStringLiteral(".csv");
}

std::optional<QString> writeFileAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    // Unbuffered: a write that fails only when the buffer is flushed would otherwise go
    // unnoticed, and commit() would put the cut-off file in place of the old one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
        return file.errorString();
    if (file.write(bytes) != bytes.size()) {
        const QString reason = file.errorString();
        file.cancelWriting();
        return reason;
    }
    if (!file.commit())
        return file.errorString();
    return std::nullopt;
}

} // namespace mivo::relay
