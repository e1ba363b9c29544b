/*
 * Declares lcRelay so that several sources log under one shared category.
 */
#pragma once

#include <QLoggingCategory>

namespace mivo::relay
{
Q_DECLARE_LOGGING_CATEGORY(lcRelay)
}
