/*
 * Declares the logging category that the listen code's debug output uses.
 */
#pragma once

#include <QLoggingCategory>

namespace mivo::cloud
{
Q_DECLARE_LOGGING_CATEGORY(lcCloud)
}
