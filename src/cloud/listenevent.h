#pragma once

#include "document.h"
#include "result.h"

#include <QByteArray>
#include <optional>

namespace mivo::cloud
{

/// One Listen response as the listen of one target sees it: decoded off the event loop, free
/// of protobuf types (see listendecode.h).
struct ListenEvent {
    enum class Kind {
        Ignored, ///< about other targets only, or of a kind not used here
        Target,  ///< the target's state changed
        Change,  ///< a document of the target was added or changed
        Removal, ///< a document left the target (deleted, or no longer matches)
        Filter,  ///< the number of documents the target has, to check ours against
    };
    /// The target change types, in the wire's numbering.
    enum class TargetChange { NoChange = 0, Add = 1, Remove = 2, Current = 3, Reset = 4 };

    Kind kind = Kind::Ignored;
    TargetChange targetChange = TargetChange::NoChange; ///< Target
    QByteArray resumeToken;                             ///< Target, may be empty
    /// Target: the service's time the change is consistent to, in microseconds since the
    /// epoch; -1 when not sent.
    qint64 readTime = -1;
    std::optional<CloudError> cause;                    ///< Target: why it was removed
    Document document;                                  ///< Change
    qint64 version = -1; ///< Change: the update time in nanoseconds, -1 when not sent
    QString name;        ///< Removal: the document's name
    int count = 0;       ///< Filter
};

} // namespace mivo::cloud
