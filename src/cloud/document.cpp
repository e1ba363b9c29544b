/*
 * Holds documents compactly: five known integer fields sit in plain members with a presence bit
 * each, and a document moves to a general name/value list at the first field that does not fit
 * there. That move is one way, so the accessors test m_general first and then read either the
 * members or the list. A document's name is split at its last slash into a collection path, shared
 * between neighbouring documents, and an id, kept in place when short and in a heap block when
 * long.
 */
#include "document.h"

#include <algorithm>
#include <bit>
#include <limits>

namespace mivo::cloud
{

namespace
{

constexpr int timeFieldCount = 5;

const QString& timeFieldName(int slot)
{
    // The order has to match the values of TimeField: slots and fields are cast into each other,
    // and the slot is also the bit number in m_present.
    static const QString names[timeFieldCount] = {
        QStringLiteral("msgCmd"), QStringLiteral("bib"), QStringLiteral("inSqn"),
        QStringLiteral("chN"), QStringLiteral("time")};
    return names[slot];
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
    // The limits are those of the members setInteger() casts to: 40000 fits as bib (32 bits) but
    // not as chN (16 bits, at most 32767), where the cast would change it.
    switch (field) {
    case TimeField::Time:
        return true;
    case TimeField::Bib:
    case TimeField::InSqn:
        return value >= std::numeric_limits<qint32>::min() &&
               value <= std::numeric_limits<qint32>::max();
    case TimeField::MsgCmd:
    case TimeField::ChN:
        break;
    }
    return value >= std::numeric_limits<qint16>::min() &&
           value <= std::numeric_limits<qint16>::max();
}

qsizetype DocumentFields::size() const
{
    // One bit per field held: with bib (slot 1) and time (slot 4) m_present is 18, which counts as
    // 2.
    return m_general ? list().size() : std::popcount(unsigned(m_present));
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
        return i < 0 ? QVariant() : list().at(i).value;
    }
    const int slot = slotOf(name);
    if (slot < 0)
        return {};
    const std::optional<qint64> v = integer(TimeField(slot));
    return v ? QVariant(*v) : QVariant();
}

void DocumentFields::setInteger(TimeField field, qint64 value)
{
    // No endless recursion with insert(): that one calls back only for a compact document and a
    // value that fits, and neither case enters this branch.
    if (m_general || !fitsCompact(field, value)) {
        insert(nameOf(field), QVariant(value));
        return;
    }
    switch (field) {
    case TimeField::Time:
        m_time = value;
        break;
    case TimeField::Bib:
        m_bib = qint32(value);
        break;
    case TimeField::InSqn:
        m_inSqn = qint32(value);
        break;
    case TimeField::MsgCmd:
        m_msgCmd = qint16(value);
        break;
    case TimeField::ChN:
        m_chN = qint16(value);
        break;
    }
    // The bit is what makes the member count; without it the stored value would read as absent.
    m_present |= quint8(1u << int(field));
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
        // Reached by an unknown name, a value out of range or another type: a bib given as the int
        // 7 moves the whole document to the list, where it stays an int.
        toGeneral();
    }
    const qsizetype i = indexOf(name);
    if (i < 0)
        m_general->fields.append({name, value});
    else
        m_general->fields[i].value = value;
}

bool DocumentFields::remove(const QString& name)
{
    if (!m_general) {
        const int slot = slotOf(name);
        if (slot < 0 || !(m_present & (1u << slot)))
            return false;
        // Only the bit is cleared; the member keeps its old number, which nobody reads until
        // setInteger() writes it again.
        m_present &= quint8(~(1u << slot));
        return true;
    }
    const qsizetype i = indexOf(name);
    if (i >= 0)
        m_general->fields.removeAt(i);
    return i >= 0;
}

std::optional<qint64> DocumentFields::integer(TimeField field) const
{
    const int slot = int(field);
    if (!m_general) {
        if (!(m_present & (1u << slot)))
            return std::nullopt;
        switch (field) {
        case TimeField::Time:
            return m_time;
        case TimeField::Bib:
            return m_bib;
        case TimeField::InSqn:
            return m_inSqn;
        case TimeField::MsgCmd:
            return m_msgCmd;
        case TimeField::ChN:
            return m_chN;
        }
        return std::nullopt;
    }
    const qsizetype i = indexOf(timeFieldName(slot));
    if (i < 0)
        return std::nullopt;
    const QVariant& value = list().at(i).value;
    switch (value.typeId()) {
    case QMetaType::LongLong:
    case QMetaType::Int:
    case QMetaType::UInt:
        return value.toLongLong();
    // An unsigned value above the qint64 maximum would turn negative in the cast, so it counts as
    // no integer, as do strings and doubles.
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

// Moves the compact fields to a new list in slot order, whatever order they were set in. m_general
// is assigned last because size() and integer() must still read the compact members while the list
// is filled.
void DocumentFields::toGeneral()
{
    auto general = new General;
    // One place more than now held, for the field whose insert() caused the move.
    general->fields.reserve(size() + 1);
    for (int slot = 0; slot < timeFieldCount; ++slot)
        if (const std::optional<qint64> v = integer(TimeField(slot)))
            general->fields.append({timeFieldName(slot), QVariant(*v)});
    m_present = 0;
    m_general = general;
}

const QList<DocumentFields::Field>& DocumentFields::noList()
{
    static const QList<Field> none;
    return none;
}

qsizetype DocumentFields::indexOf(const QString& name) const
{
    const QList<Field>& fields = list();
    for (qsizetype i = 0; i < fields.size(); ++i)
        if (fields.at(i).name == name)
            return i;
    return -1;
}

// Overwrites what is held without freeing it, so a long id must be reset() first.
void DocumentId::set(QByteArrayView id)
{
    if (id.size() <= inPlace) {
        std::copy(id.begin(), id.end(), m_chars);
        m_size = quint8(id.size());
    } else {
        const QByteArray* block = new QByteArray(id.toByteArray());
        // The character buffer holds the block's address instead of the text; longMark in m_size
        // tells the two apart.
        std::memcpy(m_chars, &block, sizeof block);
        m_size = longMark;
    }
}

void DocumentId::copy(const DocumentId& other)
{
    if (other.isLong()) {
        // A block of its own for each copy, since reset() deletes the block of the id it is called
        // on.
        const QByteArray* block = new QByteArray(*other.longId());
        std::memcpy(m_chars, &block, sizeof block);
        m_size = longMark;
    } else {
        std::copy(other.m_chars, other.m_chars + other.m_size, m_chars);
        m_size = other.m_size;
    }
}

void DocumentId::reset()
{
    if (isLong())
        delete longId();
    // Also drops the long mark, so a second reset() does not delete the block again.
    m_size = 0;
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
    const QString id = QString::fromUtf8(d->id.view());
    if (!d->collection)
        return id;
    return d->collection->path + u'/' + id;
}

void Document::setName(const QString& name)
{
    // "a/b/7" gives the collection "a/b" and the id "7"; without a slash the index is -1, so the
    // whole name becomes the id and the collection is null.
    const qsizetype slash = name.lastIndexOf(u'/');
    setName(slash < 0 ? QString() : name.first(slash),
            QStringView(name).sliced(slash + 1).toUtf8());
}

void Document::setName(const QString& collection, QByteArrayView id)
{
    Data& data = this->data();
    if (collection.isNull())
        data.collection.reset();
    else
        data.collection = sharedCollection(collection);
    data.id = DocumentId(id);
}

// The documents of a collection come one after the other: the last path made on this thread is
// shared by the documents that have it.
QExplicitlySharedDataPointer<const Document::Collection>
Document::sharedCollection(const QString& path)
{
    // One per thread, so it needs no lock; it keeps its last path alive even when no document uses
    // it any more.
    thread_local QExplicitlySharedDataPointer<const Collection> last;
    if (!last || last->path != path) {
        auto made = new Collection;
        made->path = path;
        last = made;
    }
    return last;
}

const DocumentFields& Document::noFields()
{
    static const DocumentFields none;
    return none;
}

// Makes a key from an id alone, through a document without collection or fields, whose name() is
// just the id.
DocumentKey DocumentKey::ofId(QByteArrayView id)
{
    Document document;
    document.setName(QString(), id);
    return {document};
}

QByteArray documentIdOf(QStringView name)
{
    // Without a slash, -1 + 1 starts at 0 and the whole name is returned.
    return name.sliced(name.lastIndexOf(u'/') + 1).toUtf8();
}

} // namespace mivo::cloud
