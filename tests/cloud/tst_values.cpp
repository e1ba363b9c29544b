// A document as decoded and as changed afterwards: a time record's fields held as integers
// read back exactly as the general decoding gives them; anything else falls back to the list
// of fields without changing what is read.

#include "values.h"

#include "google/firestore/v1/document.pb.h"

#include <QTest>
#include <limits>

using namespace mivo::cloud;
namespace v1 = google::firestore::v1;

namespace
{

// The tests add a slash and an id to this path, so it carries no slash at its end.
const QString collection =
    QStringLiteral("projects/p/databases/(default)/documents/timing_sessions/u/session_data_1");

// The wire has one integer kind, signed and 64 bits wide, so a value too wide for its field still
// gets in, and the range check is left to the decoding under test.
v1::Value integer(qint64 value)
{
    v1::Value v;
    v.set_integer_value(value);
    return v;
}

// The usual record's values, by field.
QList<QPair<QString, v1::Value>> usualFields()
{
    // The order matters to decoded_data(), which cuts bib and inSqn out by their positions.
    return {{QStringLiteral("msgCmd"), integer(0)}, {QStringLiteral("bib"), integer(17)},
            {QStringLiteral("inSqn"), integer(3)},  {QStringLiteral("chN"), integer(1)},
            {QStringLiteral("time"), integer(452312345)}};
}

// Leaves the create and update times unset; changed() counts on that for its last check.
v1::Document protoDocument(const QString& name, const QList<QPair<QString, v1::Value>>& fields)
{
    v1::Document d;
    d.set_name(name.toStdString());
    // The message keeps its fields in a map: their order is lost, and of two entries with one name
    // the later would win. The tests therefore look fields up by name.
    for (const auto& [field, value] : fields)
        (*d.mutable_fields())[field.toStdString()] = value;
    return d;
}

// The fields of `fields` with `field` set to `value` (added when it is not there).
QList<QPair<QString, v1::Value>> withField(QList<QPair<QString, v1::Value>> fields,
                                           const QString& field, const v1::Value& value)
{
    // The list came by value, so the caller's stays as it was. Names are compared with their case:
    // "bib" is replaced and the list stays at five, while "Bib" is appended as a sixth.
    for (auto& [name, v] : fields) {
        if (name == field) {
            v = value;
            return fields;
        }
    }
    fields.append({field, value});
    return fields;
}

using Fields = QList<QPair<QString, v1::Value>>;

} // namespace

// Lets the test table carry a column of this type. The macro specialises a global template, so it
// has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(Fields)

class TestValues : public QObject
{
    Q_OBJECT
private slots:
    void decoded_data();
    void decoded();
    void names_data();
    void names();
    void changed();
};

void TestValues::decoded_data()
{
    QTest::addColumn<Fields>("fields");
    // What isCompact() must answer: true when the record has no fields but the five usual ones,
    // each an integer within its field's range.
    QTest::addColumn<bool>("compact");

    v1::Value text;
    // Text that would convert to bib's usual 17, so a decoding that converts instead of checking
    // the kind shows up.
    text.set_string_value("17");
    v1::Value real;
    // Equal in value to msgCmd's usual integer 0, so only the kind can tell them apart.
    real.set_double_value(0.0);
    v1::Value null;
    null.set_null_value(google::protobuf::NULL_VALUE);

    QTest::newRow("time record") << usualFields() << true;
    QTest::newRow("some of its fields") << usualFields().mid(1, 2) << true;
    QTest::newRow("no fields") << Fields{} << true;
    // Time has the full 64 bits. The lowest value must read back as a value, so it cannot double
    // as a mark for "no time".
    QTest::newRow("widest time")
        << withField(usualFields(), QStringLiteral("time"),
                     integer(std::numeric_limits<qint64>::min()))
        << true;
    // 4294967296 has 32 zero low bits: cut down to 32 bits it would read back as 0.
    QTest::newRow("bib beyond 32 bits")
        << withField(usualFields(), QStringLiteral("bib"), integer(qint64(1) << 32)) << false;
    // The lowest value is still in range; together with the row above it pins bib to a signed
    // 32-bit range.
    QTest::newRow("lowest bib")
        << withField(usualFields(), QStringLiteral("bib"), integer(std::numeric_limits<qint32>::min()))
        << true;
    QTest::newRow("lowest chN")
        << withField(usualFields(), QStringLiteral("chN"), integer(std::numeric_limits<qint16>::min()))
        << true;
    // 32768 is one more than 16 bits hold; cut down, it would turn into -32768.
    QTest::newRow("chN beyond 16 bits")
        << withField(usualFields(), QStringLiteral("chN"), integer(qint64(1) << 15)) << false;
    // -32769 is one below the 16-bit range; cut down, it would turn into 32767.
    QTest::newRow("msgCmd below 16 bits")
        << withField(usualFields(), QStringLiteral("msgCmd"), integer(-(qint64(1) << 15) - 1))
        << false;
    QTest::newRow("bib as text") << withField(usualFields(), QStringLiteral("bib"), text) << false;
    QTest::newRow("msgCmd as a double")
        << withField(usualFields(), QStringLiteral("msgCmd"), real) << false;
    // A stored null is a field that is there: it still counts in size() and contains(), unlike a
    // field left out.
    QTest::newRow("time stored null")
        << withField(usualFields(), QStringLiteral("time"), null) << false;
    QTest::newRow("another field")
        << withField(usualFields(), QStringLiteral("note"), text) << false;
    QTest::newRow("a name like a field's, another case")
        << withField(usualFields(), QStringLiteral("Bib"), integer(5)) << false;
}

// Every field reads back as the value's own decoding gives it, kind and all.
void TestValues::decoded()
{
    QFETCH(Fields, fields);
    QFETCH(bool, compact);

    v1::Document proto = protoDocument(collection + QStringLiteral("/abc"), fields);
    // Whole seconds in, microseconds expected below: 5 becomes 5000000. The two times differ so
    // that one taken for the other is noticed.
    proto.mutable_create_time()->set_seconds(5);
    proto.mutable_update_time()->set_seconds(6);
    const Document d = decodeDocument(proto);

    QCOMPARE(d.fields().isCompact(), compact);
    QCOMPARE(d.fields().size(), fields.size());
    for (const auto& [field, value] : fields) {
        QVERIFY2(d.fields().contains(field), qPrintable(field));
        // The expectation comes from decodeValue() on the single value, so the compact form is
        // measured against the general decoding and not against constants.
        const QVariant expected = decodeValue(value);
        // The kind needs a check of its own, because QVariant compares numbers of different types
        // by value: an int 17 equals a 64-bit 17.
        QCOMPARE(d.field(field).typeId(), expected.typeId());
        QCOMPARE(d.field(field), expected);
    }
    // Goes through the five known fields whether or not the row has them. One that is missing is
    // decoded from a Value with no kind set; contains() is asked first because at() on a protobuf
    // map fails hard for an absent key.
    for (const TimeField f : {TimeField::MsgCmd, TimeField::Bib, TimeField::InSqn, TimeField::ChN,
                              TimeField::Time}) {
        const QVariant v = decodeValue(proto.fields().contains(
                                           DocumentFields::nameOf(f).toStdString())
                                           ? proto.fields().at(DocumentFields::nameOf(f).toStdString())
                                           : v1::Value());
        // Only a true 64-bit integer counts. The text "17" must give nothing although it would
        // convert, while a bib of 4294967296 must come back whole even from the list form.
        const std::optional<qint64> expected =
            v.typeId() == QMetaType::LongLong ? std::optional<qint64>(v.toLongLong()) : std::nullopt;
        QVERIFY(d.fields().integer(f) == expected);
    }
    QVERIFY(!d.fields().contains(QStringLiteral("absent")));
    QCOMPARE(d.createTime(), 5000000);
    QCOMPARE(d.updateTime(), 6000000);
}

void TestValues::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("collection");
    // Ids are compared as UTF-8 bytes, not as characters.
    QTest::addColumn<QByteArray>("id");

    QTest::newRow("full name") << collection + QStringLiteral("/d0000001") << collection
                               << QByteArray("d0000001");
    // Eight characters but ten bytes, as ä and ß take two each; a length counted in characters
    // would cut the id short.
    QTest::newRow("id beyond ASCII") << collection + QStringLiteral("/läufer-ß")
                                     << collection << QStringLiteral("läufer-ß").toUtf8();
    // Without a slash the whole name is the id.
    QTest::newRow("no collection") << QStringLiteral("d") << QString() << QByteArray("d");
    QTest::newRow("id of 23 bytes") << collection + u'/' + QString(23, u'x') << collection
                                    << QByteArray(23, 'x');
    QTest::newRow("id of 24 bytes") << collection + u'/' + QString(24, u'y') << collection
                                    << QByteArray(24, 'y');
    QTest::newRow("empty id") << collection + u'/' << collection << QByteArray();
}

// The name is held as its collection's path and its id, and made whole again unchanged, from the
// wire and from a test's text alike; documents of one collection share its path.
void TestValues::names()
{
    QFETCH(QString, name);
    // This local hides the file's constant of the same name, so the second document below is put
    // in the row's own collection.
    QFETCH(QString, collection);
    QFETCH(QByteArray, id);

    const Document decoded = decodeDocument(protoDocument(name, usualFields()));
    const Document made(name);
    for (const Document& d : {decoded, made}) {
        QCOMPARE(d.name(), name);
        QCOMPARE(d.collection(), collection);
        QCOMPARE(d.id().toByteArray(), id);
    }
    QCOMPARE(documentIdOf(name), id);
    const Document next = decodeDocument(protoDocument(collection + QStringLiteral("/x"), {}));
    // Compares the addresses of the characters, not the text: equal but separate copies would
    // fail. The row without a collection has no path to share.
    if (!collection.isEmpty())
        QCOMPARE(next.collection().constData(), decoded.collection().constData());

    // A copy keeps the id when the original is named anew, and a key finds it by id alone.
    Document renamed = decoded;
    renamed.setName(QStringLiteral("c/other"));
    QCOMPARE(decoded.id().toByteArray(), id);
    QCOMPARE(renamed.id().toByteArray(), QByteArray("other"));
    QVERIFY(DocumentKey{decoded} == DocumentKey::ofId(id));
    // Equal keys must hash alike or a lookup would miss them; both sides use the same seed, since
    // the hash depends on it.
    QCOMPARE(qHash(DocumentKey{decoded}, 7), qHash(documentKeyOf(name), 7));
    QVERIFY(!(DocumentKey{renamed} == DocumentKey{decoded}));
}

// Changing a field keeps the others, in either form, and leaves the copies made before as they
// were.
void TestValues::changed()
{
    const Document original = decodeDocument(protoDocument(collection + QStringLiteral("/a"),
                                                            usualFields()));
    Document d = original;
    // A double has no place in the compact form, so this insert has to move all five fields to the
    // list.
    d.fields().insert(QStringLiteral("bib"), QVariant(18.5));
    QVERIFY(!d.fields().isCompact());
    QCOMPARE(d.field(QStringLiteral("bib")), QVariant(18.5));
    QCOMPARE(d.field(QStringLiteral("time")), QVariant(qint64(452312345)));
    // A double is not rounded to 18; integer() gives nothing for it.
    QVERIFY(!d.fields().integer(TimeField::Bib));
    QVERIFY(d.fields().integer(TimeField::InSqn) == 3);
    QCOMPARE(d.fields().size(), 5);
    // remove() tells whether the field was there, so the second call must answer false and leave
    // the size at four.
    QVERIFY(d.fields().remove(QStringLiteral("time")));
    QVERIFY(!d.fields().remove(QStringLiteral("time")));
    QCOMPARE(d.fields().size(), 4);

    Document e = original;
    // Taking a field away needs no other form: the rest still fit, as with the row that has only
    // some of the fields.
    QVERIFY(e.fields().remove(QStringLiteral("msgCmd")));
    QVERIFY(!e.fields().remove(QStringLiteral("msgCmd")));
    QVERIFY(e.fields().isCompact());
    QCOMPARE(e.field(QStringLiteral("msgCmd")), QVariant());
    // A 32-bit integer is a value of its own kind: read back as one.
    e.fields().insert(QStringLiteral("chN"), QVariant(int(2)));
    // The number 2 would fit chN, but the compact form reads back as 64-bit integers and would
    // lose the int kind.
    QVERIFY(!e.fields().isCompact());
    QCOMPARE(e.field(QStringLiteral("chN")).typeId(), QMetaType::Int);
    // integer() does accept an int held in the list, unlike the double above.
    QVERIFY(e.fields().integer(TimeField::ChN) == 2);
    e.setName(QStringLiteral("other/b"));
    e.setCreateTime(7);

    // The copies lost time and msgCmd and had bib and chN replaced. Five fields and the old values
    // here show that none of it reached the document they were copied from.
    QVERIFY(original.fields().isCompact());
    QCOMPARE(original.fields().size(), 5);
    QCOMPARE(original.field(QStringLiteral("bib")), QVariant(qint64(17)));
    QCOMPARE(original.field(QStringLiteral("chN")), QVariant(qint64(1)));
    QCOMPARE(original.name(), collection + QStringLiteral("/a"));
    // -1 stands for a create time that was never set; the 7 given to the copy must not show.
    QCOMPARE(original.createTime(), -1);
}

QTEST_APPLESS_MAIN(TestValues)
#include "tst_values.moc"
