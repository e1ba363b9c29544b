#pragma once

#include <document.h>

#include <QString>
#include <QVariant>

namespace mivo::testsupport
{

/// A time record as the cloud client hands it on, for tests that feed records by hand. By
/// default: msgCmd 0 (it gives a line), bib `bib` and the same sequence number, channel 1, at
/// 10:00:00 plus `bib` seconds, named after its bib. Any field can be set otherwise, or left out.
class RecordDocument
{
public:
    explicit RecordDocument(qint64 bib)
        : m_document{QStringLiteral("projects/p/databases/(default)/documents/s/%1").arg(bib),
                     {{QStringLiteral("msgCmd"), qint64(0)},
                      {QStringLiteral("bib"), bib},
                      {QStringLiteral("inSqn"), bib},
                      {QStringLiteral("chN"), qint64(1)},
                      {QStringLiteral("time"), 360000000 + bib * 10000}}}
    {
    }

    /// Sets a field; an invalid QVariant leaves it out.
    RecordDocument& with(const char* field, const QVariant& value)
    {
        const QString name = QString::fromLatin1(field);
        if (value.isValid())
            m_document.fields().insert(name, value);
        else
            m_document.fields().remove(name);
        return *this;
    }
    RecordDocument& named(const QString& name)
    {
        m_document.setName(name);
        return *this;
    }
    /// When the service created it, in microseconds since the epoch.
    RecordDocument& createdAt(qint64 createTime)
    {
        m_document.setCreateTime(createTime);
        return *this;
    }

    operator cloud::Document() const { return m_document; }

private:
    cloud::Document m_document;
};

} // namespace mivo::testsupport
