// The entry points of the module mivo_firestore, the only symbols it exports (their names are
// firestoremodule::entryName and firestoremodule::buildIdName).

#include "firestoremodule.h"

#include <firestore.h>

#include <QtGlobal>
#include <type_traits>

extern "C" Q_DECL_EXPORT mivo::cloud::Database* mivoCreateFirestore(const QString& projectId,
                                                                   mivo::cloud::AuthClient& auth)
{
    return new mivo::cloud::Firestore(projectId, auth);
}

extern "C" Q_DECL_EXPORT const char* mivoFirestoreBuildId()
{
    return MIVO_FIRESTORE_BUILD_ID;
}

static_assert(std::is_same_v<decltype(&mivoCreateFirestore),
                             mivo::firestoreloader::firestoremodule::Entry>);
static_assert(std::is_same_v<decltype(&mivoFirestoreBuildId),
                             mivo::firestoreloader::firestoremodule::BuildId>);
