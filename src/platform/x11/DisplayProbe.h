#pragma once

#include <QString>

// Whether an X server answers at $DISPLAY. Checked before any toolkit
// connects: Qt's own X connection ends the process when there is none.
bool x11DisplayAvailable(QString &error);
