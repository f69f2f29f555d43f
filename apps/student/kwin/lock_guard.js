// Loaded into KWin by the student app while the lock screen is up: holds the
// app's lock windows above everything, full screen, on every desktop and out
// of the switchers, and hands the keyboard back to them when another app takes
// it. The app fills in its process id, the lock windows' title, and a fresh
// random value at each load that the script sends back every LOCK_REPORT_MS:
// any program of the session may load another script under this one's name,
// and the app tells its own by that value. It also fills in the unique bus name
// of its own connection, which the script calls: any program may own the app's
// well-known name first. Empty while the app's service is down: the windows are
// still held, and the app loads the script again once its service is back.

var APP_SERVICE = "__APP_SERVICE__";
var LOCK_PID = __LOCK_PID__;
var LOCK_TITLE = "__LOCK_TITLE__";
var LOCK_TOKEN = "__LOCK_TOKEN__";
var LOCK_REPORT_MS = __LOCK_REPORT_MS__;

// Every window of the app counts, so its message window may take the keyboard.
function ours(w) {
    return !!w && w.pid === LOCK_PID;
}

// A prefix: KWin shows the second lock window as "Lab Control Lock <2>".
function isLock(w) {
    return ours(w) && String(w.caption).indexOf(LOCK_TITLE) === 0;
}

function all() {
    return workspace.windowList !== undefined ? workspace.windowList() : workspace.clientList();
}

function active() {
    return workspace.activeWindow !== undefined ? workspace.activeWindow : workspace.activeClient;
}

function activate(w) {
    if (workspace.activeWindow !== undefined) {
        workspace.activeWindow = w;
    } else {
        workspace.activeClient = w;
    }
}

function lockWindows() {
    var list = all();
    var out = [];
    for (var i = 0; i < list.length; i++) {
        if (isLock(list[i])) out.push(list[i]);
    }
    return out;
}

function hold(w) {
    w.keepAbove = true;
    w.skipSwitcher = true;
    w.skipTaskbar = true;
    w.skipPager = true;
    w.onAllDesktops = true;
    if (w.minimized) w.minimized = false;
    if (!w.fullScreen) w.fullScreen = true;
}

function reclaim() {
    var locks = lockWindows();
    if (locks.length > 0 && !ours(active())) activate(locks[0]);
}

// An activation made while KWin handles its own activation signal is undone
// when KWin finishes, so the keyboard is taken back only in reclaim, once the
// app answered.
function guard() {
    var locks = lockWindows();
    if (locks.length === 0) return;
    for (var i = 0; i < locks.length; i++) hold(locks[i]);
    var a = active();
    if (!ours(a) && APP_SERVICE !== "") {
        var cls = a && a.resourceClass !== undefined && a.resourceClass !== null ? String(a.resourceClass) : "";
        callDBus(APP_SERVICE, "/Pupilo", "org.pelgra.Pupilo", "LockEscape", cls, reclaim);
    }
}

function report() {
    if (APP_SERVICE !== "") callDBus(APP_SERVICE, "/Pupilo", "org.pelgra.Pupilo", "LockGuardAlive", LOCK_TOKEN);
}

function watch(w) {
    if (!isLock(w)) return;
    if (w.minimizedChanged !== undefined) w.minimizedChanged.connect(guard);
    if (w.fullScreenChanged !== undefined) w.fullScreenChanged.connect(guard);
    if (w.desktopsChanged !== undefined) w.desktopsChanged.connect(guard);
}

(workspace.windowActivated !== undefined ? workspace.windowActivated : workspace.clientActivated).connect(guard);
(workspace.windowAdded !== undefined ? workspace.windowAdded : workspace.clientAdded).connect(function (w) {
    watch(w);
    guard();
});
if (workspace.currentDesktopChanged !== undefined) workspace.currentDesktopChanged.connect(guard);
var existing = all();
for (var i = 0; i < existing.length; i++) watch(existing[i]);
guard();

// KWin deletes the timer with the script when it is unloaded.
var reporter = new QTimer();
reporter.interval = LOCK_REPORT_MS;
reporter.timeout.connect(report);
reporter.start();
report();
