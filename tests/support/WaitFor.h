#pragma once

#include <QCoreApplication>
#include <QDeadlineTimer>

// Runs the event loop until `done` holds or `ms` have passed; whether it holds.
template <typename Done> bool waitFor(Done done, int ms = 3000)
{
    QDeadlineTimer deadline(ms);
    while (!done() && !deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}
