// Loaded into KWin by the student app: tells the app which app is in front on
// every window activation. Only the desktop file name and the window class
// leave KWin, never a window title. The app fills in the unique bus name of its
// own connection: any program of the session may own the app's well-known name.

var APP_SERVICE = "__APP_SERVICE__";

function text(value) {
    return value === undefined || value === null ? "" : String(value);
}

function report(w) {
    callDBus(APP_SERVICE, "/Pupilo", "org.pelgra.Pupilo", "ActiveWindow",
             w ? text(w.desktopFileName) : "", w ? text(w.resourceClass) : "");
}

(workspace.windowActivated !== undefined ? workspace.windowActivated : workspace.clientActivated).connect(report);
report(workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient);
