#pragma once

#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

#include <initializer_list>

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

/// A document's fields by name, in the order they were set. A document has a handful of fields,
/// so they are a short list searched in turn: a hash table would cost kilobytes per document.
/// Copies share the list until one of them changes it.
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
        m_fields.reserve(qsizetype(fields.size()));
        for (const Field& field : fields)
            insert(field.name, field.value);
    }

    qsizetype size() const { return m_fields.size(); }
    bool isEmpty() const { return m_fields.isEmpty(); }
    void reserve(qsizetype size) { m_fields.reserve(size); }
    bool contains(const QString& name) const { return indexOf(name) >= 0; }
    /// The field's value; an invalid QVariant when there is no such field.
    QVariant value(const QString& name) const
    {
        const qsizetype i = indexOf(name);
        return i < 0 ? QVariant() : m_fields.at(i).value;
    }
    /// Sets the field, in place of one of the same name.
    void insert(const QString& name, const QVariant& value)
    {
        const qsizetype i = indexOf(name);
        if (i < 0)
            m_fields.append({name, value});
        else
            m_fields[i].value = value;
    }
    /// False when there was no such field.
    bool remove(const QString& name)
    {
        const qsizetype i = indexOf(name);
        if (i >= 0)
            m_fields.removeAt(i);
        return i >= 0;
    }
    QList<Field>::const_iterator begin() const { return m_fields.cbegin(); }
    QList<Field>::const_iterator end() const { return m_fields.cend(); }

private:
    qsizetype indexOf(const QString& name) const
    {
        for (qsizetype i = 0; i < m_fields.size(); ++i)
            if (m_fields.at(i).name == name)
                return i;
        return -1;
    }

    QList<Field> m_fields;
};

/// One document as read from the database, its fields decoded.
///
/// Decoded kinds: integer -> qint64, double -> double, boolean -> bool, string -> QString,
/// null -> invalid QVariant, timestamp -> QDateTime in local time, bytes -> QByteArray,
/// reference -> DocumentReference, geo point -> GeoPoint, array -> QVariantList,
/// map -> QVariantMap.
struct Document {
    QString name; ///< full resource name: projects/P/databases/D/documents/<path>
    DocumentFields fields;
    /// When the service created and last changed it, in microseconds since the epoch on the
    /// service's clock; -1 when not sent.
    qint64 createTime = -1;
    qint64 updateTime = -1;

    /// The decoded value of a field; an absent field and a stored null both read as none
    /// (an invalid QVariant).
    QVariant field(const QString& fieldName) const { return fields.value(fieldName); }
};

using DocumentList = QList<Document>;

} // namespace mivo::cloud

// Every member moves by its bytes alone: a list of a million documents grows without moving
// each of them.
Q_DECLARE_TYPEINFO(mivo::cloud::Document, Q_RELOCATABLE_TYPE);

Q_DECLARE_METATYPE(mivo::cloud::DocumentReference)
Q_DECLARE_METATYPE(mivo::cloud::GeoPoint)
