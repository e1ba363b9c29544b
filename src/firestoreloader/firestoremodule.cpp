/*
 * Finds the database client's shared library at run time and has it make a Database. Paths are
 * tried in order: a file must exist, load, carry this program's build id and export the entry
 * point, and the first that does ends the search. Every other path leaves its reason in a list,
 * which becomes the error when none serves.
 */
#include "firestoremodule.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>

namespace mivo::firestoreloader::firestoremodule
{

QStringList searchPaths()
{
    const QDir here(QCoreApplication::applicationDirPath());
    const QString file = QStringLiteral(MIVO_FIRESTORE_MODULE_FILE);
    QStringList paths{here.filePath(file)};
    const QString installed = QStringLiteral(MIVO_FIRESTORE_MODULE_INSTALL_DIR);
    // An empty folder or "." would name the executable's own folder again, and the same file would
    // be tried twice.
    if (!installed.isEmpty() && installed != u".")
        paths.append(QDir::cleanPath(here.filePath(installed + u'/' + file)));
    return paths;
}

cloud::Result<std::unique_ptr<cloud::Database>> open(const QStringList& paths,
                                                      const QString& projectId,
                                                      cloud::AuthClient& auth)
{
    QStringList problems;
    for (const QString& path : paths) {
        if (!QFileInfo::exists(path)) {
            problems.append(path + QStringLiteral(": no such file"));
            continue;
        }
        // Never unloaded: the client's threads and static data live until the process ends.
        QLibrary library(path);
        if (!library.load()) {
            problems.append(library.errorString());
            continue;
        }
        const auto buildId = reinterpret_cast<BuildId>(library.resolve(buildIdName));
        // Compared before the entry point is called, as C++ objects cross this boundary and their
        // layout may differ between builds. A library without the build id function is refused the
        // same way.
        if (!buildId || qstrcmp(buildId(), MIVO_FIRESTORE_BUILD_ID) != 0) {
            problems.append(path + QStringLiteral(": from another build of the program"));
            library.unload();
            continue;
        }
        const auto entry = reinterpret_cast<Entry>(library.resolve(entryName));
        if (!entry) {
            problems.append(path + QStringLiteral(": no entry point ") +
                            QLatin1StringView(entryName));
            continue;
        }
        return std::unique_ptr<cloud::Database>(entry(projectId, auth));
    }
    // An empty `paths` ends here too, with nothing between the parentheses.
    return cloud::CloudError{QStringLiteral("the database client could not be loaded (") +
                             problems.join(QStringLiteral("; ")) + u')'};
}

cloud::Result<std::unique_ptr<cloud::Database>> open(const QString& projectId,
                                                      cloud::AuthClient& auth)
{
    return open(searchPaths(), projectId, auth);
}

} // namespace mivo::firestoreloader::firestoremodule
