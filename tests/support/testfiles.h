#pragma once

#include <QByteArray>
#include <QFile>
#include <QString>

namespace mivo::testsupport
{

/// The file's bytes; "<cannot be read>" when it cannot be opened (it is missing, say), so that
/// a comparison shows it.
inline QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<cannot be read>");
}

/// Makes the file hold exactly `bytes`, whatever it held before.
inline bool writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

} // namespace mivo::testsupport
