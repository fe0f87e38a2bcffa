/*
 * Starts Qt, shows the Form1 window and returns the event loop's result, or exits with 1 when no
 * display is configured.
 */
#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "form1.h"

int main(int argc, char** argv) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // Empty counts as unset. This must precede QApplication, which aborts without a usable
    // display.
    if ((!platform || !*platform) && (!display || !*display) && (!wayland || !*wayland)) {
        std::fprintf(stderr,
                     "q417demo: no display found (neither DISPLAY nor WAYLAND_DISPLAY is set).\n"
                     "Run it on a desktop session, under xvfb-run, or with "
                     "QT_QPA_PLATFORM=offscreen.\n");
        return 1;
    }
    QApplication app(argc, argv);
    Form1 form;
    form.show();
    return app.exec();
}
