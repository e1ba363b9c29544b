/*
 * Gathers three accounts of the same records (what was written, what the relay took and what the
 * clients read) and compares them in verdict(). Written records are keyed by sqn, takings by
 * document id, and m_sqnById links the two. The reports may come in either order, so nothing is
 * judged as it arrives. verdict() changes no state: it first matches lines to records, then checks
 * that each record came once, then checks the order.
 */
#include "ledger.h"

#include <expectedline.h>

#include <QDateTime>
#include <algorithm>

namespace mivo::soak
{

QByteArray expectedLine(const WrittenRecord& r)
{
    if (r.kind != RecordKind::Line || !r.time)
        return {};
    return testsupport::expectedLine(r.bib, r.sqn, r.channel, *r.time); // never negative here
}

void Ledger::acknowledged(const WrittenRecord& record)
{
    m_records.insert(record.sqn, record);
    m_sqnById.insert(record.id, record.sqn);
    // The taking may be reported before the acknowledgement. Then the record is not counted here,
    // and taken() did not count it down either, because m_sqnById did not know the id yet;
    // m_untaken stays right both ways.
    if (!m_positions.contains(record.id))
        ++m_untaken;
}

void Ledger::unacknowledged(qint64 sqn)
{
    m_failed.insert(sqn);
}

void Ledger::taken(const QString& id, qsizetype position)
{
    QList<qsizetype>& positions = m_positions[id];
    positions.append(position); // a record taken twice shows in its lines
    if (positions.size() == 1 && m_sqnById.contains(id))
        --m_untaken;
}

void Ledger::received(int client, const QByteArray& line, qint64 at)
{
    m_lines.append({client, line, at});
    if (const auto sqn = sqnOf(line))
        m_seen.insert(*sqn);
}

QString Ledger::pickRelayed(int epoch, quint32 random) const
{
    QStringList candidates;
    for (const WrittenRecord& r : m_records) {
        if (r.epoch != epoch || m_gone.contains(r.id))
            continue;
        // A record that gives a line counts as relayed once a client has read that line; one
        // without a line can only be judged by its having been taken.
        const bool had =
            r.kind == RecordKind::Line ? m_seen.contains(r.sqn) : m_positions.contains(r.id);
        if (had)
            candidates.append(r.id);
    }
    return candidates.isEmpty() ? QString() : candidates.at(random % candidates.size());
}

std::optional<qint64> Ledger::sqnOf(const QByteArray& line)
{
    // simplified() folds the column padding, so "TN    3    3  1 10:00:03.00000 00000" splits into
    // six fields and the sqn is the third, at index 2.
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (fields.size() != 6 || fields.at(0) != "TN")
        return std::nullopt;
    bool ok = false;
    const qint64 sqn = fields.at(2).toLongLong(&ok);
    return ok ? std::optional(sqn) : std::nullopt;
}

QString Ledger::describe(const WrittenRecord& r) const
{
    QStringList positions;
    for (qsizetype p : m_positions.value(r.id))
        positions << QString::number(p);
    return QStringLiteral("inSqn %1 bib %2 (document %3, written %4, %5)")
        .arg(r.sqn)
        .arg(r.bib)
        .arg(r.id, QDateTime::fromMSecsSinceEpoch(r.writtenAt).toString(u"HH:mm:ss.zzz"),
             positions.isEmpty()
                 ? QStringLiteral("never taken by the relay")
                 : QStringLiteral("taken at position %1").arg(positions.join(u" and ")));
}

bool Ledger::inOutage(qint64 from, qint64 to) const
{
    // Both ends count: with an outage from 1000 to 2000, a record written at 2000 and read at 2050
    // is inside it.
    return std::any_of(m_outages.begin(), m_outages.end(),
                       [&](const Interval& i) { return i.from <= to && from <= i.to; });
}

Verdict Ledger::verdict() const
{
    Verdict v;
    v.linesReceived = m_lines.size();
    for (const WrittenRecord& r : m_records)
        (r.kind == RecordKind::Line ? v.expected : v.noLine) += 1;

    // Which lines name which record; anything that names none, or the wrong one, is stray.
    QHash<qint64, QList<qsizetype>> linesOf;
    QList<qsizetype> ordered; // lines of known records, in the order the clients connected
    QList<qsizetype> byClient(m_lines.size());
    for (qsizetype i = 0; i < m_lines.size(); ++i)
        byClient[i] = i;
    // Two clients' lines can interleave during a takeover. Lines that arrived from clients 1, 2, 1
    // are visited as indexes 0, 2, 1; the stable sort keeps each client's own reading order, which
    // the order check below relies on.
    std::stable_sort(byClient.begin(), byClient.end(), [&](qsizetype a, qsizetype b) {
        return m_lines.at(a).client < m_lines.at(b).client;
    });
    for (qsizetype i : byClient) {
        const Line& line = m_lines.at(i);
        const QString where = QStringLiteral("client %1: ").arg(line.client);
        const QString text = QString::fromLatin1(line.text).trimmed();
        const std::optional<qint64> sqn = sqnOf(line.text);
        // The ending is tested separately because sqnOf() ignores white space and would accept a
        // line cut short before its line break.
        if (!sqn || !line.text.endsWith("\t\r\n")) {
            v.stray << where + QStringLiteral("unreadable line \"%1\"").arg(text);
            continue;
        }
        const auto found = m_records.constFind(*sqn);
        if (found == m_records.cend()) {
            // A write reported as failed may still have been stored and relayed, so its line is
            // listed apart from the stray ones. If the same sqn was also acknowledged, the lookup
            // above finds it and it is judged like any other.
            if (m_failed.contains(*sqn))
                v.unacknowledged << where + QStringLiteral("\"%1\" of a failed write").arg(text);
            else
                v.stray << where +
                               QStringLiteral("\"%1\": no record has inSqn %2").arg(text).arg(*sqn);
            continue;
        }
        if (found->kind != RecordKind::Line) {
            v.stray << where + QStringLiteral("\"%1\" for %2, which gives no line")
                                   .arg(text, describe(*found));
            continue;
        }
        if (line.text != expectedLine(*found)) {
            v.stray << where + QStringLiteral("\"%1\" for %2 differs from \"%3\"")
                                   .arg(text, describe(*found),
                                        QString::fromLatin1(expectedLine(*found)).trimmed());
            continue;
        }
        linesOf[*sqn].append(i);
        ordered.append(i);
    }

    // Once each, across all clients.
    QList<qint64> sqns = m_records.keys();
    std::sort(sqns.begin(), sqns.end());
    QList<qint64> latencies;
    for (qint64 sqn : sqns) {
        const WrittenRecord& r = *m_records.constFind(sqn);
        if (r.kind != RecordKind::Line)
            continue;
        const QList<qsizetype> lines = linesOf.value(r.sqn);
        if (lines.isEmpty()) {
            v.lost << describe(r);
            continue;
        }
        if (lines.size() > 1) {
            QStringList clients;
            for (qsizetype i : lines)
                clients << QString::number(m_lines.at(i).client);
            v.repeated << describe(r) + QStringLiteral(": received %1 times, by clients %2")
                                            .arg(lines.size())
                                            .arg(clients.join(u", "));
        } else {
            ++v.exactlyOnce;
        }
        // A repeated record is timed by its first line in client order. latencyMaxAll takes in
        // every record that arrived, while the median, P99 and latencyMax leave out those whose
        // journey touched an outage.
        const qint64 at = m_lines.at(lines.first()).at;
        const qint64 latency = at - r.writtenAt;
        v.latencyMaxAll = std::max(v.latencyMaxAll, latency);
        if (inOutage(r.writtenAt, at))
            ++v.latencyExcluded;
        else
            latencies.append(latency);
    }

    // In the order taken: the clients one after the other, each in the order it read. The
    // n-th line of a record stands for its n-th taking.
    qsizetype previous = -1;
    qint64 previousSqn = 0;
    QHash<qint64, int> seen;
    for (qsizetype i : ordered) {
        const qint64 sqn = *sqnOf(m_lines.at(i).text);
        const QList<qsizetype> positions = m_positions.value(m_records.value(sqn).id);
        const int n = seen[sqn]++;
        // A record taken at positions 4 and 9 gives 4 to its first line and 9 to its second; a
        // third line gets -1. As previous is never below -1, a line without a taking is always
        // reported, while position 0 passes as the first.
        const qsizetype position = n < positions.size() ? positions.at(n) : -1;
        if (position <= previous) {
            v.outOfOrder << QStringLiteral("client %1: inSqn %2 (taken at position %3) after "
                                           "inSqn %4 (position %5)")
                                .arg(m_lines.at(i).client)
                                .arg(sqn)
                                .arg(position)
                                .arg(previousSqn)
                                .arg(previous);
            // A line out of order does not move the mark: for positions 5, 3, 4, 6 both 3 and 4
            // are reported against 5, and 6 passes.
            continue;
        }
        previous = position;
        previousSqn = sqn;
    }

    v.latencyCounted = latencies.size();
    if (!latencies.isEmpty()) {
        std::sort(latencies.begin(), latencies.end());
        v.latencyMax = latencies.last();
        // With an even count this is the upper of the two middle values: index 2 of 4. P99 of 200
        // latencies is index 198, the second largest; up to 100 latencies it equals the maximum.
        v.latencyMedian = latencies.at(latencies.size() / 2);
        v.latencyP99 = latencies.at(std::min(latencies.size() - 1, latencies.size() * 99 / 100));
    }
    return v;
}

} // namespace mivo::soak
