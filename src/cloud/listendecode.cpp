/*
 * Turns one Listen response into a ListenEvent for a single target, on gRPC's thread and without
 * shared state. The response type picks the case, and the target ids decide whether the event gets
 * a kind. Whatever doesn't concern the target stays Ignored, the default.
 */
#include "listendecode.h"

#include "grpcadapter.h"
#include "values.h"

#include <algorithm>

namespace mivo::cloud
{

namespace v1 = google::firestore::v1;

namespace
{

template <typename Ids> bool contains(const Ids& ids, int targetId)
{
    return std::find(ids.begin(), ids.end(), targetId) != ids.end();
}

// Target changes and removals without target ids are about every target of the stream.
template <typename Ids> bool concerns(const Ids& ids, int targetId)
{
    return ids.empty() || contains(ids, targetId);
}

QByteArray bytes(const std::string& s)
{
    // The size is passed along because a token is binary: a zero byte inside must not cut it
    // short.
    return QByteArray(s.data(), qsizetype(s.size()));
}

} // namespace

ListenEvent decodeListenResponse(const v1::ListenResponse& r, int targetId)
{
    ListenEvent e;
    switch (r.response_type_case()) {
    case v1::ListenResponse::kTargetChange: {
        const auto& tc = r.target_change();
        if (!concerns(tc.target_ids(), targetId))
            break;
        e.kind = ListenEvent::Kind::Target;
        e.targetChange = ListenEvent::TargetChange(tc.target_change_type());
        e.resumeToken = bytes(tc.resume_token());
        // Whole microseconds, the rest cut off: 5 s and 2,500 ns give 5,000,002. Without a read
        // time the -1 stays.
        if (tc.has_read_time())
            e.readTime = qint64(tc.read_time().seconds()) * 1000000 + tc.read_time().nanos() / 1000;
        if (tc.has_cause())
            e.cause = grpcadapter::toError(
                grpc::Status(grpc::StatusCode(tc.cause().code()), tc.cause().message()));
        break;
    }
    case v1::ListenResponse::kDocumentChange: {
        const auto& dc = r.document_change();
        // Uses contains(), not concerns(): empty id lists here match no target, so such a change
        // is ignored. An id in both lists counts as a change.
        if (contains(dc.target_ids(), targetId)) {
            e.kind = ListenEvent::Kind::Change;
            e.document = decodeDocument(dc.document());
            // Kept in full nanoseconds, unlike readTime: 2 s and 5 ns give 2,000,000,005.
            if (dc.document().has_update_time())
                e.version = dc.document().update_time().seconds() * 1000000000LL +
                            dc.document().update_time().nanos();
        } else if (contains(dc.removed_target_ids(), targetId)) {
            e.kind = ListenEvent::Kind::Removal;
            e.name = QString::fromStdString(dc.document().name());
        }
        break;
    }
    case v1::ListenResponse::kDocumentDelete:
        if (concerns(r.document_delete().removed_target_ids(), targetId)) {
            e.kind = ListenEvent::Kind::Removal;
            e.name = QString::fromStdString(r.document_delete().document());
        }
        break;
    case v1::ListenResponse::kDocumentRemove:
        if (concerns(r.document_remove().removed_target_ids(), targetId)) {
            e.kind = ListenEvent::Kind::Removal;
            e.name = QString::fromStdString(r.document_remove().document());
        }
        break;
    case v1::ListenResponse::kFilter:
        // A count for another target must not be compared with this list, since a mismatch makes
        // ListenState drop its token and reopen.
        if (r.filter().target_id() == targetId) {
            e.kind = ListenEvent::Kind::Filter;
            e.count = r.filter().count();
        }
        break;
    default:
        break;
    }
    return e;
}

} // namespace mivo::cloud
