// A database module as another build of the program leaves it: the program must not use it.

#include <QtGlobal>

extern "C" Q_DECL_EXPORT const char* mivoFirestoreBuildId()
{
    return "another build";
}

extern "C" Q_DECL_EXPORT void* mivoCreateFirestore(const void*, void*)
{
    qFatal("a module of another build was used");
    return nullptr;
}
