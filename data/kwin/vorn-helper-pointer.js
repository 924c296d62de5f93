// Loaded into KWin by Vorn Helper while a page records, and unloaded when
// it stops: tells the helper where the pointer is, in KWin's global logical
// space. At most one report per tick of the helper (120 Hz), the last
// position of a burst always, nothing while the pointer is still.
"use strict";

const service = "example.vorn.Helper";
const path = "/example/vorn/Helper/KWin";
const iface = "example.vorn.Helper.KWinPointer";
const tickMs = 9; // the helper ticks every 8.3 ms: never more often

if (typeof workspace.cursorPos === "undefined" || typeof workspace.cursorPosChanged === "undefined") {
    callDBus(service, path, iface, "Unsupported", "KWin doesn’t tell scripts where the pointer is");
} else {
    let pending = false; // a move came while the timer ran
    const timer = new QTimer();
    timer.singleShot = true;

    function report() {
        const p = workspace.cursorPos;
        callDBus(service, path, iface, "Moved", p.x, p.y);
        timer.start(tickMs);
    }

    timer.timeout.connect(function () {
        if (pending) {
            pending = false;
            report();
        }
    });
    workspace.cursorPosChanged.connect(function () {
        if (timer.active)
            pending = true;
        else
            report();
    });
    // Where the pointer rests now: the helper knows at once, and knows the
    // script runs.
    report();
}
