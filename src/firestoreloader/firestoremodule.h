#pragma once

#include <cloudclient.h>

#include <QString>
#include <QStringList>
#include <memory>

namespace mivo::firestoreloader
{

/// The Cloud Firestore client as a module of its own (`mivo_firestore`), opened at run time.
/// The module exports one C function, entryName, of type Entry: it makes a cloud::Firestore
/// for the project and the authentication side given, which the caller then owns. The module
/// carries its own copy of the cloud library's core (mivo_cloud_core): objects cross between it
/// and the program only through virtual functions and signals; a qobject_cast of the program's
/// AuthClient inside the module would fail, its meta-object being the program's copy.
namespace firestoremodule
{

using Entry = cloud::Database* (*)(const QString& projectId, cloud::AuthClient& auth);
inline constexpr char entryName[] = "mivoCreateFirestore";
/// The build the module comes from; the program uses only a module of its own build.
using BuildId = const char* (*)();
inline constexpr char buildIdName[] = "mivoFirestoreBuildId";

/// Where the module is looked for, in this order: beside the executable, then the folder it
/// is installed in relative to the executable's (Unix installs keep it out of bin/).
QStringList searchPaths();

/// Loads the module from the first of `paths` that serves (it stays loaded) and makes the
/// database with it. The error names each file tried and why it could not be used.
cloud::Result<std::unique_ptr<cloud::Database>> open(const QStringList& paths,
                                                      const QString& projectId,
                                                      cloud::AuthClient& auth);
/// The same from searchPaths().
cloud::Result<std::unique_ptr<cloud::Database>> open(const QString& projectId,
                                                      cloud::AuthClient& auth);

} // namespace firestoremodule

} // namespace mivo::firestoreloader
