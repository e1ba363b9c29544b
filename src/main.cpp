/*
 * Starts the program and runs Qt's event loop, exiting with code 1 when the program reports
 * failure.
 */
#include <program.h>

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

Q_IMPORT_QML_PLUGIN(MivoPlugin)

int main(int argc, char* argv[])
{
    using mivo::app::Program;
    Program::prepareApplication();
    QGuiApplication app(argc, argv);
    Program program(Program::defaultDataDirectory(), Program::defaultCloud());
    // Queued because exit() does nothing before exec() runs, and start() comes first.
    QObject::connect(
        &program, &Program::failed, &app, [] { QCoreApplication::exit(1); }, Qt::QueuedConnection);
    program.start();
    return app.exec();
}
