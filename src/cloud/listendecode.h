#pragma once

#include "listenevent.h"

namespace google::firestore::v1
{
class ListenResponse;
} // namespace google::firestore::v1

namespace mivo::cloud
{

/// Decodes a response of a stream that listens to `targetId`.
ListenEvent decodeListenResponse(const google::firestore::v1::ListenResponse& response,
                                 int targetId);

} // namespace mivo::cloud
