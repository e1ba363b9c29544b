#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QHashFunctions>
#include <QList>
#include <QMetaType>
#include <QSharedData>
#include <QString>
#include <QVariant>

#include <cstring>
#include <initializer_list>
#include <optional>

namespace mivo::cloud {

/// A reference value stored in a document: the referenced document's full resource name.
struct DocumentReference {
    QString name;
    friend bool operator==(const DocumentReference&, const DocumentReference&) = default;
};

/// A geo point value stored in a document.
struct GeoPoint {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const GeoPoint&, const GeoPoint&) = default;
};

/// The five fields of a time record, the ones its line is made of.
enum class TimeField : quint8 { MsgCmd, Bib, InSqn, ChN, Time };

/// A document's fields by name. A time record's fields (msgCmd, bib, inSqn, chN and time, all
/// integers) are held as plain integers, 20 bytes for the five; a document with any other
/// field, or one of these five holding anything but a 64-bit integer (or one beyond 32 bits for
/// bib and inSqn, beyond 16 bits for msgCmd and chN, a command and a channel), holds all its
/// fields as a short list of name and value instead, searched in turn. Either way a field reads
/// back as it was set.
class DocumentFields
{
public:
    struct Field {
        QString name;
        QVariant value;
    };

    DocumentFields() = default;
    DocumentFields(std::initializer_list<Field> fields)
    {
        for (const Field& field : fields)
            insert(field.name, field.value);
    }

    qsizetype size() const;
    bool isEmpty() const { return size() == 0; }
    bool contains(const QString& name) const;
    /// The field's value; an invalid QVariant when there is no such field.
    QVariant value(const QString& name) const;
    /// Sets the field, in place of one of the same name.
    void insert(const QString& name, const QVariant& value);
    /// False when there was no such field.
    bool remove(const QString& name);

    /// Sets a time record's field to an integer, the way insert() would.
    void setInteger(TimeField field, qint64 value);
    /// Whether the fields are held as integers (a time record's and nothing else).
    bool isCompact() const { return !m_general; }
    /// A time record's field when it holds an integer; none when it holds another kind of value
    /// or is not there.
    std::optional<qint64> integer(TimeField field) const;

    /// The name of a time record's field.
    static QString nameOf(TimeField field);

private:
    static int slotOf(const QString& name);
    static bool fitsCompact(TimeField field, qint64 value);
    /// Moves the integers into the list, which then holds every field.
    void toGeneral();
    qsizetype indexOf(const QString& name) const;

    struct General : QSharedData {
        QList<Field> fields;
    };
    static const QList<Field>& noList();
    const QList<Field>& list() const { return m_general ? m_general->fields : noList(); }

    qint64 m_time = 0;
    qint32 m_bib = 0;
    qint32 m_inSqn = 0;
    qint16 m_msgCmd = 0;
    qint16 m_chN = 0;
    quint8 m_present = 0; ///< a bit for each of the five, by TimeField
    /// When set, every field is in its list; shared by copies until one of them changes.
    QSharedDataPointer<General> m_general;
};

/// A document's id in UTF-8: up to 23 bytes (an id the service makes has 20) held in place,
/// a longer one in a block of its own.
class DocumentId
{
public:
    DocumentId() = default;
    explicit DocumentId(QByteArrayView id) { set(id); }
    DocumentId(const DocumentId& other) { copy(other); }
    DocumentId& operator=(const DocumentId& other)
    {
        if (this != &other) {
            reset();
            copy(other);
        }
        return *this;
    }
    ~DocumentId() { reset(); }

    QByteArrayView view() const
    {
        return isLong() ? QByteArrayView(*longId()) : QByteArrayView(m_chars, m_size);
    }

private:
    static constexpr quint8 longMark = 0xff;
    static constexpr qsizetype inPlace = 23;
    bool isLong() const { return m_size == longMark; }
    const QByteArray* longId() const
    {
        const QByteArray* id;
        std::memcpy(&id, m_chars, sizeof id);
        return id;
    }
    void set(QByteArrayView id);
    void copy(const DocumentId& other);
    void reset();

    alignas(void*) char m_chars[inPlace]; ///< the id, or a pointer to a long one's block
    quint8 m_size = 0;
};
static_assert(sizeof(DocumentId) == 24);

/// One document as read from the database, its fields decoded. Copies share one block until
/// one of them is changed, so the lists a document is in hold a pointer each. The name is held
/// as its collection's path, shared by the documents of one collection, and its id in UTF-8,
/// in the block.
///
/// Decoded kinds: integer -> qint64, double -> double, boolean -> bool, string -> QString,
/// null -> invalid QVariant, timestamp -> QDateTime in local time, bytes -> QByteArray,
/// reference -> DocumentReference, geo point -> GeoPoint, array -> QVariantList,
/// map -> QVariantMap.
class Document
{
public:
    Document() = default;
    /// `name`: the full resource name, projects/P/databases/D/documents/<path>.
    explicit Document(const QString& name) : Document(name, DocumentFields()) {}
    Document(const QString& name, DocumentFields fields);

    /// No name: a default-made document.
    bool isNull() const { return !d; }
    /// The full resource name, made on each call.
    QString name() const;
    void setName(const QString& name);
    /// Sets the name from its collection's path and the document's id (UTF-8).
    void setName(const QString& collection, QByteArrayView id);
    /// The path of the document's collection: the name up to its last '/'.
    QString collection() const { return d && d->collection ? d->collection->path : QString(); }
    /// The last segment of the name, in UTF-8: unique within its collection. Valid while the
    /// document is not changed or destroyed.
    QByteArrayView id() const { return d ? d->id.view() : QByteArrayView(); }

    const DocumentFields& fields() const { return d ? d->fields : noFields(); }
    DocumentFields& fields() { return data().fields; }
    /// The decoded value of a field; an absent field and a stored null both read as none
    /// (an invalid QVariant).
    QVariant field(const QString& fieldName) const { return fields().value(fieldName); }

    /// When the service created and last changed it, in microseconds since the epoch on the
    /// service's clock; -1 when not sent.
    qint64 createTime() const { return d ? d->createTime : -1; }
    qint64 updateTime() const { return d ? d->updateTime : -1; }
    void setCreateTime(qint64 time) { data().createTime = time; }
    void setUpdateTime(qint64 time) { data().updateTime = time; }

private:
    struct Collection : QSharedData {
        QString path;
    };
    struct Data : QSharedData {
        qint64 createTime = -1;
        qint64 updateTime = -1;
        /// Shared by the documents of one collection; none for a name without a '/'.
        QExplicitlySharedDataPointer<const Collection> collection;
        DocumentFields fields;
        DocumentId id;
    };
    // With the heap's own 8 bytes, a block of 96: one per document of a session.
    static_assert(sizeof(Data) <= 88);
    static QExplicitlySharedDataPointer<const Collection> sharedCollection(const QString& path);
    static const DocumentFields& noFields();
    Data& data()
    {
        if (!d)
            d = new Data;
        return *d;
    }

    QSharedDataPointer<Data> d;
};

using DocumentList = QList<Document>;

/// A document standing for its id in hash tables and sets: a pointer's size, sharing the
/// document's block. Documents of one collection only.
struct DocumentKey {
    Document document;

    /// A key for looking up an id alone (it makes a document of that id).
    static DocumentKey ofId(QByteArrayView id);
    friend bool operator==(const DocumentKey& a, const DocumentKey& b)
    {
        return a.document.id() == b.document.id();
    }
    friend std::size_t qHash(const DocumentKey& key, std::size_t seed = 0)
    {
        return qHash(key.document.id(), seed);
    }
};

/// The id (in UTF-8) of the document of this full name: its last segment.
QByteArray documentIdOf(QStringView name);
/// The key of the document of this full name.
inline DocumentKey documentKeyOf(QStringView name)
{
    return DocumentKey::ofId(documentIdOf(name));
}

} // namespace mivo::cloud

// Every member moves by its bytes alone: a list of a million documents grows without moving
// each of them.
Q_DECLARE_TYPEINFO(mivo::cloud::Document, Q_RELOCATABLE_TYPE);
Q_DECLARE_TYPEINFO(mivo::cloud::DocumentKey, Q_RELOCATABLE_TYPE);

Q_DECLARE_METATYPE(mivo::cloud::DocumentReference)
Q_DECLARE_METATYPE(mivo::cloud::GeoPoint)
