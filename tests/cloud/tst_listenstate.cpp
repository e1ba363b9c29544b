// The listen's logic without a connection: Listen responses as the real service sends them
// (google.firestore.v1 Listen), built as protos, decoded and fed in step by step.

#include "listendecode.h"
#include "listenstate.h"

#include "google/firestore/v1/firestore.pb.h"

#include <QTest>

using namespace mivo::cloud;
namespace v1 = google::firestore::v1;

namespace
{

// Full document names start with this. message() puts it in front of the short ids in the tables,
// and ids() and events() cut it off again by its length, so the trailing slash has to stay for "a"
// to come back as "a".
const QString collection =
    QStringLiteral("projects/demo-mivo/databases/(default)/documents/timing_sessions/u/s_1/");
// Both the default target in message() and the target that steps() hands to the decoder, so a
// message without "/N" counts as ours.
constexpr int ourTarget = 1;

// Message syntax: KIND[/TARGET][:ARG]. TARGET is our target 1 unless given ("/2": another
// target of the stream, "/*": no target ids, which means all of them; NO_CHANGE defaults to
// that). ARG: a resume token for target changes, a cause code for REMOVE, "id@seconds" for DOC,
// an id for GONE (a change that left the target), DELETE and FORGET (DocumentRemove), a count
// for FILTER.
v1::ListenResponse message(const QString& text)
{
    // "NO_CHANGE/2:t9" splits into head "NO_CHANGE/2" and arg "t9", and the head into kind
    // "NO_CHANGE" and target "2". A part that is missing comes out as an empty string, which the
    // branches below test for.
    const QString head = text.section(u':', 0, 0);
    const QString arg = text.section(u':', 1);
    const QString kind = head.section(u'/', 0, 0);
    const QString target = head.section(u'/', 1);
    QList<int> ids{ourTarget};
    // Has to come before the number case, since "*" would turn into target 0 there. With no ids
    // the repeated field stays empty in the proto.
    if (target == u"*" || (target.isEmpty() && kind == u"NO_CHANGE"))
        ids.clear();
    else if (!target.isEmpty())
        ids = {target.toInt()};
    // Generic, because it serves target_ids as well as removed_target_ids of several message
    // types.
    auto setIds = [&ids](auto* repeated) {
        for (int id : ids)
            repeated->Add(id);
    };
    // The id ends at the "@": "a@1" gives a, and "b" without one is taken whole. Kinds that carry
    // no document compute the name too but leave it unused.
    const std::string name = (collection + arg.section(u'@', 0, 0)).toStdString();

    v1::ListenResponse r;
    // The position in this list is cast to the proto's enum value (NO_CHANGE 0, ADD 1, REMOVE 2,
    // CURRENT 3, RESET 4), so the order must not change.
    static const QStringList targetKinds{"NO_CHANGE", "ADD", "REMOVE", "CURRENT", "RESET"};
    if (const auto type = targetKinds.indexOf(kind); type >= 0) {
        auto* tc = r.mutable_target_change();
        tc->set_target_change_type(v1::TargetChange::TargetChangeType(type));
        setIds(tc->mutable_target_ids());
        // A plain "REMOVE" takes the other branch: it has no cause at all and an empty token. The
        // table expects it to be told as status 1.
        if (kind == u"REMOVE" && !arg.isEmpty()) {
            tc->mutable_cause()->set_code(arg.toInt());
            tc->mutable_cause()->set_message("refused");
        } else {
            tc->set_resume_token(arg.toStdString());
        }
    } else if (kind == u"DOC") {
        auto* dc = r.mutable_document_change();
        dc->mutable_document()->set_name(name);
        // The documents have no fields here, so the update time is all that tells two versions of
        // one document apart: "DOC:a@2" sent twice is a replacement first and no change the second
        // time.
        dc->mutable_document()->mutable_update_time()->set_seconds(arg.section(u'@', 1).toInt());
        setIds(dc->mutable_target_ids());
    } else if (kind == u"GONE") {
        auto* dc = r.mutable_document_change();
        dc->mutable_document()->set_name(name);
        // Only removed_target_ids is filled, which is what sets this apart from a DOC in the same
        // message type.
        setIds(dc->mutable_removed_target_ids());
    } else if (kind == u"DELETE") {
        r.mutable_document_delete()->set_document(name);
        setIds(r.mutable_document_delete()->mutable_removed_target_ids());
    } else if (kind == u"FORGET") {
        r.mutable_document_remove()->set_document(name);
        setIds(r.mutable_document_remove()->mutable_removed_target_ids());
    } else if (kind == u"FILTER") {
        // A filter has a single target field instead of a list. value(0) gives 0 when there are no
        // ids, where at(0) would assert.
        r.mutable_filter()->set_target_id(ids.value(0));
        r.mutable_filter()->set_count(arg.toInt());
    } else {
        // Aborts the run, so a misspelt kind in a table cannot pass as an empty response that
        // tells nothing.
        qFatal("unknown message %s", qPrintable(text));
    }
    return r;
}

QString ids(const FollowList& list)
{
    // Keeps the order of the list, so the tables check positions and not just which documents are
    // there.
    QStringList out;
    for (const Document& d : list.documents())
        out << d.name().mid(collection.size());
    return out.join(u' ');
}

// "+N" appended from N, "~P" replaced at P, "-id" removed, "current", "interrupted:CODE", then
// what to do: "reopen", "reopen-refresh" (with a new id token), "later:MS", "finish:CODES".
QString events(const ListenStep& step, const FollowList& list)
{
    // The parts are written in a fixed order: removals, replacements, appended, current,
    // interrupted, what to do. A row has to list them the same way, as in "-b current".
    QStringList out;
    if (step.change) {
        const FollowChange& c = *step.change;
        if (c.restarted)
            out << QStringLiteral("restarted");
        for (const QString& name : c.removed)
            out << u'-' + name.mid(collection.size());
        for (qsizetype p : c.replaced)
            out << QStringLiteral("~%1").arg(p);
        // appendedFrom equal to the size means nothing was appended. When c joins a and b, the
        // size is 3 and appendedFrom 2, which gives "+2". For this the list has to be the one
        // after the step.
        if (c.appendedFrom != list.size())
            out << QStringLiteral("+%1").arg(c.appendedFrom);
        // A change that says nothing gets a word of its own. No row expects it, so a step that
        // reports a change without content fails instead of looking like a quiet one.
        if (c.removed.isEmpty() && c.replaced.isEmpty() && c.appendedFrom == list.size())
            out << QStringLiteral("empty-change");
    }
    if (step.caughtUp)
        out << QStringLiteral("current");
    if (step.interrupted)
        out << QStringLiteral("interrupted:%1").arg(step.interrupted->grpcStatus);
    switch (step.then) {
    // Adds nothing, so a step that only goes on has an empty EVENTS column.
    case ListenStep::Then::Continue:
        break;
    case ListenStep::Then::Reopen:
        out << (step.refreshToken ? QStringLiteral("reopen-refresh") : QStringLiteral("reopen"));
        break;
    case ListenStep::Then::ReopenLater:
        out << QStringLiteral("later:%1").arg(step.delay.count());
        break;
    // Lists the status of each error in the step, in the order given, so a row also checks which
    // failures were remembered.
    case ListenStep::Then::Finish: {
        QStringList codes;
        for (const CloudError& e : step.errors)
            codes << QString::number(e.grpcStatus);
        out << QStringLiteral("finish:") + codes.join(u',');
        break;
    }
    }
    // Single spaces, to match the expected column, which steps() runs through simplified().
    return out.join(u' ');
}

// The first sync of a collection holding a and b, with the resume token t1 at the end.
const QStringList initialSync{
    "open        |     | afresh", "ADD         |     |",         "DOC:a@1     | a   | +0",
    "DOC:b@1     | a b | +1",     "CURRENT:t1  | a b | current", "NO_CHANGE:t1| a b |",
};

} // namespace

class TestListenState : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test pairs the two by name: steps_data() fills the table, then steps() runs once for each
    // row. Renaming one without the other leaves steps() without its data.
    void steps_data();
    void steps();
};

// Each step: "INPUT | LIST | EVENTS". INPUT is a message (see message()), "open" (a new stream
// is opened: EVENTS is the resume token it opens with, "token:T" or "afresh") or "END:CODE"
// (the stream ended with that status, 0: closed without an error). LIST is the document list
// after the step, EVENTS what the step told (see events()).
void TestListenState::steps_data()
{
    // QFETCH in steps() looks the column up by this name and type.
    QTest::addColumn<QStringList>("steps");

    // t2 comes after the sync is complete, so it takes the place of t1 and is the one used after
    // the break.
    QTest::newRow("initial sync, then resumed with the last token")
        << initialSync + QStringList{
                             "NO_CHANGE:t2 | a b |",
                             "END:14       | a b | interrupted:14 reopen",
                             "open         | a b | token:t2",
                         };
    QTest::newRow("an empty collection is current too") << QStringList{
        "open        |   | afresh", "ADD         |   |",    "CURRENT:t1  |   | current",
        "NO_CHANGE:t1|   |",        "DOC:a@1     | a | +0", "NO_CHANGE:t2| a |",
    };
    // The second "DOC:a@2" has the update time already held, so nothing is told.
    QTest::newRow("single changes after the sync")
        << initialSync + QStringList{
                             "DOC:c@1      | a b c | +2", "NO_CHANGE:t2 | a b c |",
                             "DOC:a@2      | a b c | ~0", "DOC:a@2      | a b c |",
                             "DOC:c@3      | a b c | ~2", "DOC:d@3      | a b c d | +3",
                         };
    QTest::newRow("deleted, removed and no longer matching")
        << initialSync + QStringList{
                             "DOC:c@2   | a b c | +2", "DOC:d@2   | a b c d | +3",
                             "DELETE:b  | a c d | -b", "FORGET:a  | c d   | -a",
                             "GONE:d    | c     | -d", "DELETE:x  | c     |",
                             "DOC:a@3   | c a   | +1", "DELETE/*:c| a     | -c",
                         };
    // Each removal moves the later documents down: e was appended at 4, but with b and a gone it
    // stands at 2, so its update is "~2". Positions remembered from before a removal would give
    // the wrong index here.
    QTest::newRow("removals in a row, then changes report where the documents now stand")
        << initialSync + QStringList{
                             "DOC:c@2   | a b c     | +2", "DOC:d@2   | a b c d   | +3",
                             "DOC:e@2   | a b c d e | +4", "DELETE:b  | a c d e   | -b",
                             "DELETE:a  | c d e     | -a", "DOC:e@3   | c d e     | ~2",
                             "DELETE:d  | c e       | -d", "DOC:f@3   | c e f     | +2",
                             "DOC:c@4   | c e f     | ~0", "FILTER:3  | c e f     |",
                         };
    // Three documents against a count of 2 means one left unnoticed, and resuming with t2 would
    // not reveal which. The list stays as it is during the resend, and b goes only at CURRENT,
    // when it is clear that it did not come again. Nobody is told of an interruption, and t5 is
    // then usable as a token.
    QTest::newRow("existence filter that disagrees: listen again without the token")
        << initialSync + QStringList{
                             "DOC:c@1      | a b c | +2",
                             "NO_CHANGE:t2 | a b c |",
                             "FILTER:3     | a b c |",
                             "FILTER:2     | a b c | reopen",
                             "open         | a b c | afresh",
                             "ADD          | a b c |",
                             "DOC:a@1      | a b c |",
                             "DOC:c@1      | a b c |",
                             "CURRENT:t5   | a c   | -b current",
                             "NO_CHANGE:t5 | a c   |",
                             "END:14       | a c   | interrupted:14 reopen",
                             "open         | a c   | token:t5",
                         };
    // The list still shows a and b, but only a has come since the RESET, so a count of 1 agrees.
    // Compared with the list's size it would cause a needless reopen.
    QTest::newRow("existence filter during a resend counts what came again")
        << initialSync + QStringList{
                             "RESET     | a b |", "DOC:a@1   | a b |",
                             "FILTER:1  | a b |", "CURRENT:t2| a   | -b current",
                             "FILTER:1  | a   |",
                         };
    // ADD does not count as recovery, so the failures add up: the first reopens at once, then come
    // 1000, 1000 * 1.5 = 1500 and 1500 * 1.5 = 2250 ms, and the fifth finishes with all five
    // codes.
    QTest::newRow("target removed with a cause, five times in a row")
        << initialSync + QStringList{
                             "REMOVE:7 | a b | interrupted:7 reopen",
                             "open     | a b | token:t1",
                             "ADD      | a b |",
                             "REMOVE:7 | a b | interrupted:7 later:1000",
                             "open     | a b | token:t1",
                             "REMOVE:7 | a b | interrupted:7 later:1500",
                             "open     | a b | token:t1",
                             "REMOVE   | a b | interrupted:1 later:2250",
                             "open     | a b | token:t1",
                             "ADD      | a b |",
                             "REMOVE:7 | a b | finish:7,7,7,1,7",
                         };
    // Only real differences are told: a is unchanged, c has a newer time, d is new. b keeps its
    // place until CURRENT, so c is still at 2 when it is replaced.
    QTest::newRow("reset in the middle: the resend replaces, appends and drops")
        << initialSync + QStringList{
                             "DOC:c@1      | a b c | +2",
                             "NO_CHANGE:t2 | a b c |",
                             "RESET        | a b c |",
                             "DOC:a@1      | a b c |",
                             "NO_CHANGE:t3 | a b c |",
                             "DOC:c@2      | a b c | ~2",
                             "DOC:d@2      | a b c d | +3",
                             "CURRENT:t4   | a c d | -b current",
                             "END:14       | a c d | interrupted:14 reopen",
                             "open         | a c d | token:t4",
                         };
    // With t2 or t3 the service would take the half-sent resend as received. So the reopen goes
    // back to t1, the last token that covered a complete list.
    QTest::newRow("a token in the middle of a resend is not kept")
        << initialSync +
               QStringList{
                   "RESET:t2     | a b |",          "DOC:a@1      | a b |",
                   "NO_CHANGE:t3 | a b |",          "END:14       | a b | interrupted:14 reopen",
                   "open         | a b | token:t1", "ADD          | a b |",
                   "RESET:t4     | a b |",          "DOC:b@1      | a b |",
                   "DOC:a@1      | a b |",          "CURRENT:t4   | a b | current",
               };
    // Without a RESET, b is not sent again and still stays at CURRENT; dropping what did not come
    // is only right for a resend. A stream closed with 0 is told as 14, as a listen is not meant
    // to end by itself.
    QTest::newRow("broken and resumed: only the changes since come")
        << initialSync + QStringList{
                             "NO_CHANGE:t2 | a b |",
                             "END:0        | a b | interrupted:14 reopen",
                             "open         | a b | token:t2",
                             "ADD          | a b |",
                             "DOC:c@2      | a b c | +2",
                             "DELETE:a     | b c | -a",
                             "CURRENT:t3   | b c | current",
                             "NO_CHANGE:t3 | b c |",
                             "END:14       | b c | interrupted:14 reopen",
                             "open         | b c | token:t3",
                         };
    QTest::newRow("emulator: every write resends everything") << QStringList{
        "open         |     | afresh",
        "ADD          |     |",
        "DOC:a@1      | a   | +0",
        "DOC:b@1      | a b | +1",
        "CURRENT:t1   | a b | current",
        "NO_CHANGE:t1 | a b |",
        // c written
        "RESET:t2     | a b |",
        "DOC:a@1      | a b |",
        "DOC:b@1      | a b |",
        "DOC:c@2      | a b c | +2",
        "CURRENT:t2   | a b c | current",
        "NO_CHANGE:t2 | a b c |",
        // a deleted: it is just not sent again
        "RESET:t3     | a b c |",
        "DOC:b@1      | a b c |",
        "DOC:c@2      | a b c |",
        "CURRENT:t3   | b c | -a current",
        "NO_CHANGE:t3 | b c |",
        // reopened with the token: the emulator starts over all the same
        "END:14       | b c | interrupted:14 reopen",
        "open         | b c | token:t3",
        "ADD          | b c |",
        "RESET:t3     | b c |",
        "DOC:b@1      | b c |",
        "DOC:c@2      | b c |",
        "CURRENT:t3   | b c | current",
        "NO_CHANGE:t3 | b c |",
    };
    // Each of these would show if it were taken as ours: the filter of 0 disagrees with two
    // documents, REMOVE would interrupt, and t9 would replace t1 at the next open.
    QTest::newRow("messages for other targets are not ours")
        << initialSync + QStringList{
                             "DOC/2:x@1      | a b |",
                             "GONE/2:a       | a b |",
                             "DELETE/2:a     | a b |",
                             "FORGET/2:b     | a b |",
                             "FILTER/2:0     | a b |",
                             "RESET/2        | a b |",
                             "CURRENT/2:t8   | a b |",
                             "NO_CHANGE/2:t9 | a b |",
                             "REMOVE/2:7     | a b |",
                             "END:14         | a b | interrupted:14 reopen",
                             "open           | a b | token:t1",
                         };
    // No CURRENT means no token to resume with, so the listen starts over, but a stays in the list
    // meanwhile. Its resend is silent and b is appended behind it.
    QTest::newRow("broken before the first sync ended: afresh, nothing dropped wrongly")
        << QStringList{
               "open       |     | afresh",  "ADD        |     |",
               "DOC:a@1    | a   | +0",      "END:14     | a   | interrupted:14 reopen",
               "open       | a   | afresh",  "ADD        | a   |",
               "DOC:a@1    | a   |",         "DOC:b@1    | a b | +1",
               "CURRENT:t1 | a b | current",
           };
    // ADD leaves the count running (1000, then 1500), while a document clears it: the 16 that
    // follows reopens at once, with a new id token. The final list holds only the five failures
    // since that document, and the closing 0 appears in it as 14.
    QTest::newRow("failures back off until a healthy message") << QStringList{
        "open    |   | afresh",
        "END:14  |   | interrupted:14 reopen",
        "open    |   | afresh",
        "END:14  |   | interrupted:14 later:1000",
        "open    |   | afresh",
        "ADD     |   |",
        "END:14  |   | interrupted:14 later:1500",
        "open    |   | afresh",
        "DOC:a@1 | a | +0",
        "END:16  | a | interrupted:16 reopen-refresh",
        "open    | a | afresh",
        "END:13  | a | interrupted:13 later:1000",
        "open    | a | afresh",
        "END:14  | a | interrupted:14 later:1500",
        "open    | a | afresh",
        "END:14  | a | interrupted:14 later:2250",
        "open    | a | afresh",
        "END:0   | a | finish:16,13,14,14,14",
    };
    // Six in a row go past the five that end the listen for other codes. They do not feed the
    // normal backoff either: the first 14 afterwards still reopens at once.
    QTest::newRow("quota exhausted: the longest delay at once, never giving up") << QStringList{
        "open        |     | afresh",
        "ADD         |     |",
        "DOC:a@1     | a   | +0",
        "CURRENT:t1  | a   | current",
        "END:8       | a   | interrupted:8 later:60000",
        "open        | a   | token:t1",
        "END:8       | a   | interrupted:8 later:60000",
        "open        | a   | token:t1",
        "END:8       | a   | interrupted:8 later:60000",
        "open        | a   | token:t1",
        "END:8       | a   | interrupted:8 later:60000",
        "open        | a   | token:t1",
        "END:8       | a   | interrupted:8 later:60000",
        "open        | a   | token:t1",
        "END:8       | a   | interrupted:8 later:60000",
        "open        | a   | token:t1",
        "END:14      | a   | interrupted:14 reopen",
        "open        | a   | token:t1",
        "ADD         | a   |",
        "DOC:b@2     | a b | +1",
        "CURRENT:t2  | a b | current",
        "END:14      | a b | interrupted:14 reopen",
        "open        | a b | token:t2",
        "END:14      | a b | interrupted:14 later:1000",
    };
}

// One ListenState lives through all steps of a row, so every step builds on the list, token and
// failure count left by those before it.
void TestListenState::steps()
{
    QFETCH(QStringList, steps);
    // First delay, growth factor and longest delay: the 1000, 1500, 2250 and 60000 in the tables
    // come from these, so changing them means changing the rows.
    ListenState state(
        {std::chrono::milliseconds(1000), 1.5, std::chrono::milliseconds(60000), 0.5});
    // A fixed value also makes the delays repeatable, so they can be compared to the millisecond.
    state.setRandom([] { return 0.5; }); // no spread
    int number = 0;
    for (const QString& line : std::as_const(steps)) {
        ++number;
        const QStringList parts = line.split(u'|');
        // Guards the three accesses below: a line with a missing or extra bar ends the row here.
        QCOMPARE(parts.size(), 3);
        // The tables are padded to line up, so the blanks around each column have to go before
        // comparing.
        const QString input = parts[0].trimmed();
        const QString list = parts[1].simplified();
        const QString expected = parts[2].simplified();
        QString told;
        // Not a message from the service: open() is what the connection would call to get the
        // token for a new stream.
        if (input == u"open") {
            const QByteArray token = state.open();
            told = token.isEmpty() ? QStringLiteral("afresh")
                                   : QStringLiteral("token:") + QString::fromLatin1(token);
        } else if (input.startsWith(u"END:")) {
            // Skips the four characters of "END:". Code 0 is passed on like any other, and the
            // state decides what it means.
            const int code = input.mid(4).toInt();
            told = events(state.ended({QStringLiteral("status %1").arg(code), code}), state.list());
        } else {
            // Goes through the real decoder, so a row covers the path from proto to event as well
            // as the logic behind it.
            const ListenEvent event = decodeListenResponse(message(input), ourTarget);
            told = events(state.received(event), state.list());
        }
        const QString where = QStringLiteral("step %1: %2").arg(number).arg(input);
        // The first mismatch ends the row, as the later steps would only fail in its wake. The
        // text shows the step and what came out.
        QVERIFY2(told == expected, qPrintable(QStringLiteral("%1: told \"%2\"").arg(where, told)));
        QVERIFY2(ids(state.list()) == list,
                 qPrintable(QStringLiteral("%1: list \"%2\"").arg(where, ids(state.list()))));
    }
}

// Needs only a QCoreApplication, so it runs without a display. The moc include has to follow
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestListenState)
#include "tst_listenstate.moc"
