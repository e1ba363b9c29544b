#include "savetarget.h"

#include <csvexport.h>

#include <QFileInfo>
#include <QUrl>

namespace mivo::app
{

QString SaveTarget::localPath(const QString& chosen)
{
    return chosen.startsWith(QLatin1String("file:")) ? QUrl(chosen).toLocalFile() : chosen;
}

SaveTarget SaveTarget::of(const QString& chosen, const QString& askedAbout)
{
    const QString local = localPath(chosen);
    if (local.isEmpty())
        return {};
    const QString path = relay::csvPath(local);
    return {path, path != localPath(askedAbout) && QFileInfo::exists(path)};
}

} // namespace mivo::app
