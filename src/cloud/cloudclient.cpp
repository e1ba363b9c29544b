/*
 * Defines the category "mivo.cloud", under which the listen code logs.
 */
#include "cloudclient.h"
#include "logging.h"

namespace mivo::cloud
{
Q_LOGGING_CATEGORY(lcCloud, "mivo.cloud")
}
