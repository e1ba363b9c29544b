#include "document.h"

#include <bit>
#include <limits>

namespace mivo::cloud
{

namespace
{

constexpr int timeFieldCount = 5;

const QString& timeFieldName(int slot)
{
    static const QString names[timeFieldCount] = {
        QStringLiteral("msgCmd"), QStringLiteral("bib"), QStringLiteral("inSqn"),
        QStringLiteral("chN"), QStringLiteral("time")};
    return names[slot];
}

// The documents of one collection share its path's text: the last one made on this thread is
// used again while the names go on in it.
QString sharedCollection(QStringView path)
{
    thread_local QString last;
    if (last.isNull() || QStringView(last) != path)
        last = path.toString();
    return last;
}

} // namespace

QString DocumentFields::nameOf(TimeField field)
{
    return timeFieldName(int(field));
}

int DocumentFields::slotOf(const QString& name)
{
    for (int slot = 0; slot < timeFieldCount; ++slot)
        if (name == timeFieldName(slot))
            return slot;
    return -1;
}

bool DocumentFields::fitsCompact(TimeField field, qint64 value)
{
    return field == TimeField::Time || (value >= std::numeric_limits<qint32>::min() &&
                                        value <= std::numeric_limits<qint32>::max());
}

qsizetype DocumentFields::size() const
{
    return m_general ? m_fields.size() : std::popcount(unsigned(m_present));
}

bool DocumentFields::contains(const QString& name) const
{
    if (m_general)
        return indexOf(name) >= 0;
    const int slot = slotOf(name);
    return slot >= 0 && (m_present & (1u << slot));
}

QVariant DocumentFields::value(const QString& name) const
{
    if (m_general) {
        const qsizetype i = indexOf(name);
        return i < 0 ? QVariant() : m_fields.at(i).value;
    }
    const int slot = slotOf(name);
    if (slot < 0)
        return {};
    const std::optional<qint64> v = integer(TimeField(slot));
    return v ? QVariant(*v) : QVariant();
}

void DocumentFields::setInteger(TimeField field, qint64 value)
{
    if (m_general || !fitsCompact(field, value)) {
        insert(nameOf(field), QVariant(value));
        return;
    }
    const int slot = int(field);
    if (field == TimeField::Time)
        m_time = value;
    else
        m_small[slot] = qint32(value);
    m_present |= quint8(1u << slot);
}

void DocumentFields::insert(const QString& name, const QVariant& value)
{
    if (!m_general) {
        const int slot = slotOf(name);
        // Only a 64-bit integer is held as one: a value of another type reads back as it was.
        if (slot >= 0 && value.typeId() == QMetaType::LongLong &&
            fitsCompact(TimeField(slot), value.toLongLong())) {
            setInteger(TimeField(slot), value.toLongLong());
            return;
        }
        toGeneral();
    }
    const qsizetype i = indexOf(name);
    if (i < 0)
        m_fields.append({name, value});
    else
        m_fields[i].value = value;
}

bool DocumentFields::remove(const QString& name)
{
    if (!m_general) {
        const int slot = slotOf(name);
        if (slot < 0 || !(m_present & (1u << slot)))
            return false;
        m_present &= quint8(~(1u << slot));
        return true;
    }
    const qsizetype i = indexOf(name);
    if (i >= 0)
        m_fields.removeAt(i);
    return i >= 0;
}

std::optional<qint64> DocumentFields::integer(TimeField field) const
{
    const int slot = int(field);
    if (!m_general) {
        if (!(m_present & (1u << slot)))
            return std::nullopt;
        return field == TimeField::Time ? m_time : qint64(m_small[slot]);
    }
    const qsizetype i = indexOf(timeFieldName(slot));
    if (i < 0)
        return std::nullopt;
    const QVariant& value = m_fields.at(i).value;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return value.toLongLong();
    case QMetaType::ULongLong: {
        const qulonglong v = value.toULongLong();
        if (v > qulonglong(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return qint64(v);
    }
    default:
        return std::nullopt;
    }
}

void DocumentFields::toGeneral()
{
    m_fields.reserve(size() + 1);
    for (int slot = 0; slot < timeFieldCount; ++slot)
        if (const std::optional<qint64> v = integer(TimeField(slot)))
            m_fields.append({timeFieldName(slot), QVariant(*v)});
    m_present = 0;
    m_general = true;
}

qsizetype DocumentFields::indexOf(const QString& name) const
{
    for (qsizetype i = 0; i < m_fields.size(); ++i)
        if (m_fields.at(i).name == name)
            return i;
    return -1;
}

Document::Document(const QString& name, DocumentFields fields)
{
    setName(name);
    data().fields = std::move(fields);
}

QString Document::name() const
{
    if (!d)
        return {};
    if (d->collection.isNull())
        return QString::fromUtf8(d->id);
    QString name;
    name.reserve(d->collection.size() + 1 + d->id.size());
    name.append(d->collection).append(u'/').append(QString::fromUtf8(d->id));
    return name;
}

void Document::setName(const QString& name)
{
    const qsizetype slash = name.lastIndexOf(u'/');
    setName(slash < 0 ? QString() : sharedCollection(QStringView(name).first(slash)),
            QStringView(name).sliced(slash + 1).toUtf8());
}

void Document::setName(const QString& collection, const QByteArray& id)
{
    Data& data = this->data();
    data.collection = collection;
    data.id = id;
}

const DocumentFields& Document::noFields()
{
    static const DocumentFields none;
    return none;
}

QByteArray documentIdOf(QStringView name)
{
    return name.sliced(name.lastIndexOf(u'/') + 1).toUtf8();
}

} // namespace mivo::cloud
