// Loaded into KWin by the student app: tells the app which app is in front on
// every window activation. Only the desktop file name and the window class
// leave KWin, never a window title.

function text(value) {
    return value === undefined || value === null ? "" : String(value);
}

function report(w) {
    callDBus("org.pelgra.Pupilo", "/Pupilo", "org.pelgra.Pupilo", "ActiveWindow",
             w ? text(w.desktopFileName) : "", w ? text(w.resourceClass) : "");
}

(workspace.windowActivated !== undefined ? workspace.windowActivated : workspace.clientActivated).connect(report);
report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
