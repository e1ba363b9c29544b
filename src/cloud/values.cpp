/*
 * Turns Firestore's protobuf documents and values into the program's own Document and Qt types.
 * decodeDocument() splits the resource name into collection and id, then sends each field one of
 * two ways: an integer under a known name goes to its typed slot, anything else through
 * decodeValue(), which calls itself for arrays and maps. Field names and the last collection path
 * are cached per thread, so the caches need no lock.
 */
#include "values.h"

#include "google/firestore/v1/document.pb.h"

#include <QDateTime>
#include <QVariantList>
#include <QVariantMap>

#include <optional>
#include <string_view>
#include <unordered_map>

namespace mivo::cloud
{

namespace v1 = google::firestore::v1;

namespace
{

QString text(const std::string& s)
{
    return QString::fromUtf8(s.data(), qsizetype(s.size()));
}

// The documents of a collection have the same few field names: each name is made once (per
// thread) and shared by every document that has it. The names kept are bounded, for a
// collection with many distinct ones.
QString fieldName(const std::string& s)
{
    constexpr std::size_t kept = 256;
    thread_local std::unordered_map<std::string, QString> names;
    if (const auto it = names.find(s); it != names.end())
        return it->second;
    QString name = text(s);
    // Once 256 names are held, a new one is still converted and returned, only not kept; those
    // already held go on being shared.
    if (names.size() < kept)
        names.emplace(s, name);
    return name;
}

// The path of the collection of the document named `name` (up to `slash`). The documents of a
// collection come one after the other: the last path made on this thread is shared by the
// documents that have it.
QString collection(const std::string& name, std::size_t slash)
{
    thread_local std::string lastRaw;
    thread_local QString last;
    const std::string_view path(name.data(), slash);
    // For "a/b/1" then "a/b/2" the path is "a/b" both times, and the second call returns the same
    // shared string. Documents of two collections taken in turn would convert the path each time.
    if (last.isNull() || path != lastRaw) {
        lastRaw.assign(path);
        last = QString::fromUtf8(path.data(), qsizetype(path.size()));
    }
    return last;
}

// Tells by the name alone, matching case exactly; the caller must still check that the value is an
// integer.
std::optional<TimeField> timeFieldOf(const std::string& name)
{
    if (name == "time")
        return TimeField::Time;
    if (name == "bib")
        return TimeField::Bib;
    if (name == "inSqn")
        return TimeField::InSqn;
    if (name == "chN")
        return TimeField::ChN;
    if (name == "msgCmd")
        return TimeField::MsgCmd;
    return std::nullopt;
}

} // namespace

QVariant decodeValue(const v1::Value& value)
{
    switch (value.value_type_case()) {
    case v1::Value::kBooleanValue:
        return value.boolean_value();
    case v1::Value::kIntegerValue:
        return qint64(value.integer_value());
    case v1::Value::kDoubleValue:
        return value.double_value();
    case v1::Value::kTimestampValue: {
        const auto& ts = value.timestamp_value();
        // Cut to whole milliseconds: 5 s and 123456789 ns give 5123. Nanoseconds count forward
        // before 1970 too, so -1 s and 500000000 ns give -500.
        return QDateTime::fromMSecsSinceEpoch(ts.seconds() * 1000 + ts.nanos() / 1000000,
                                              Qt::LocalTime);
    }
    case v1::Value::kStringValue:
        return text(value.string_value());
    case v1::Value::kBytesValue:
        return QByteArray(value.bytes_value().data(), qsizetype(value.bytes_value().size()));
    case v1::Value::kReferenceValue:
        return QVariant::fromValue(DocumentReference{text(value.reference_value())});
    case v1::Value::kGeoPointValue:
        return QVariant::fromValue(
            GeoPoint{value.geo_point_value().latitude(), value.geo_point_value().longitude()});
    case v1::Value::kArrayValue: {
        QVariantList list;
        list.reserve(value.array_value().values_size());
        for (const v1::Value& v : value.array_value().values())
            list.append(decodeValue(v));
        return list;
    }
    case v1::Value::kMapValue: {
        QVariantMap map;
        // A protobuf map has no fixed order; QVariantMap sorts by key, so equal maps decode alike.
        for (const auto& [key, v] : value.map_value().fields())
            map.insert(text(key), decodeValue(v));
        return map;
    }
    case v1::Value::kNullValue:
    // A stored null and an unset value both come out as an invalid QVariant.
    case v1::Value::VALUE_TYPE_NOT_SET:
        break;
    }
    return {};
}

Document decodeDocument(const v1::Document& document)
{
    Document d;
    const std::string& name = document.name();
    const std::size_t slash = name.rfind('/');
    // In "p/c/abc" the last slash is at 3, so the id starts at 4: "abc". A name without a slash is
    // all id, with a null collection.
    const std::size_t idStart = slash == std::string::npos ? 0 : slash + 1;
    d.setName(slash == std::string::npos ? QString() : collection(name, slash),
              QByteArrayView(name.data() + idStart, qsizetype(name.size() - idStart)));
    DocumentFields& fields = d.fields();
    for (const auto& [key, v] : document.fields()) {
        const std::optional<TimeField> timeField = timeFieldOf(key);
        // The kind is checked as well as the name: a "bib" stored as the string "12" stays a
        // string, through the general insert.
        if (timeField && v.value_type_case() == v1::Value::kIntegerValue)
            fields.setInteger(*timeField, v.integer_value());
        else
            fields.insert(fieldName(key), decodeValue(v));
    }
    const auto micros = [](const google::protobuf::Timestamp& t) {
        return qint64(t.seconds()) * 1000000 + t.nanos() / 1000;
    };
    // Absent times are not set: protobuf would hand back zero for them, which would pass for a
    // real time in 1970.
    if (document.has_create_time())
        d.setCreateTime(micros(document.create_time()));
    if (document.has_update_time())
        d.setUpdateTime(micros(document.update_time()));
    return d;
}

} // namespace mivo::cloud
