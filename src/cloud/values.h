#pragma once

#include "document.h"

namespace google::firestore::v1
{
class Document;
class Value;
} // namespace google::firestore::v1

namespace mivo::cloud
{

/// Decodes a stored value by its kind (see Document for the table); an unset value reads as none.
QVariant decodeValue(const google::firestore::v1::Value& value);
Document decodeDocument(const google::firestore::v1::Document& document);

} // namespace mivo::cloud
