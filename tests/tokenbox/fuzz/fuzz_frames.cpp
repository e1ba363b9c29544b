// libFuzzer entry point for the token box's frame decoder.

#include "framecheck.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString problem = mivo::tokenbox::fuzz::checkFrameInput(
        QByteArrayView(reinterpret_cast<const char*>(data), qsizetype(size)));
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "frame decoder check failed: %s\n", qPrintable(problem));
        std::abort();
    }
    return 0;
}
