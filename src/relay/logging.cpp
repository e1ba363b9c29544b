/*
 * Defines the single lcRelay category, which logging rules address as "mivo.relay".
 */
#include "logging.h"

namespace mivo::relay
{
Q_LOGGING_CATEGORY(lcRelay, "mivo.relay")
}
