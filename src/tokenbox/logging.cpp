/*
 * Defines the log category that the token box's messages go under.
 */
#include "logging.h"

Q_LOGGING_CATEGORY(lcTokenBox, "mivo.tokenbox")
