#pragma once

#include <QHash>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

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

/// One document as read from the database, its fields decoded.
///
/// Decoded kinds: integer -> qint64, double -> double, boolean -> bool, string -> QString,
/// null -> invalid QVariant, timestamp -> QDateTime in local time, bytes -> QByteArray,
/// reference -> DocumentReference, geo point -> GeoPoint, array -> QVariantList,
/// map -> QVariantMap.
struct Document {
    QString name; ///< full resource name: projects/P/databases/D/documents/<path>
    QHash<QString, QVariant> fields;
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

Q_DECLARE_METATYPE(mivo::cloud::DocumentReference)
Q_DECLARE_METATYPE(mivo::cloud::GeoPoint)
