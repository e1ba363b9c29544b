// Helper process for the token store tests: a second copy of the program's token box user.
//   tokenbox_holder probe DIR   tries the box in DIR, prints "opened"/"locked" and "box"/"memory"
//   tokenbox_holder hold DIR    opens the box, stores a token, prints "holding", then keeps the
//                               box until killed or its standard input closes
// It prints no token.

#include "boxtestdata.h"

#include <boxtokenstore.h>

#include <QCoreApplication>
#include <QFile>
#include <cstdio>

using namespace mivo;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 3)
        return 2;
    const QString& directory = args[2];

    if (args[1] == QLatin1String("probe")) {
        QString error;
        const bool opened = tokenbox::BoxTokenStore::create(directory, &error) != nullptr;
        const auto store = tokenbox::openTokenStore(directory);
        const bool memory = dynamic_cast<cloud::MemoryTokenStore*>(store.get()) != nullptr;
        std::printf("%s %s\n", opened ? "opened" : "locked", memory ? "memory" : "box");
        return 0;
    }
    if (args[1] == QLatin1String("hold")) {
        QString error;
        auto store = tokenbox::BoxTokenStore::create(directory, &error);
        if (!store) {
            std::printf("failed\n");
            return 1;
        }
        store->write(boxtest::tokenWithUser());
        std::printf("holding\n");
        std::fflush(stdout);
        QFile in;
        if (in.open(stdin, QIODevice::ReadOnly))
            in.readAll(); // until the test closes the pipe or kills us
        return 0;
    }
    return 2;
}
