// The entry point of the module mivo_firestore, the one symbol it exports (its name is
// firestoremodule::entryName).

#include "firestoremodule.h"

#include <firestore.h>

#include <QtGlobal>
#include <type_traits>

extern "C" Q_DECL_EXPORT mivo::cloud::Database* mivoCreateFirestore(const QString& projectId,
                                                                   mivo::cloud::AuthClient& auth)
{
    return new mivo::cloud::Firestore(projectId, auth);
}

static_assert(std::is_same_v<decltype(&mivoCreateFirestore),
                             mivo::cloudmodule::firestoremodule::Entry>);
