// The two KWin scripts run against a stand-in `workspace` of both KWin API
// generations: the newer (window*) and the older (client*) names.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

const here = new URL("..", import.meta.url);
// The app fills in the unique bus name of its own connection.
const APP = ":1.42";
const FRONT_APP = readFileSync(new URL("front_app.js", here), "utf8").replaceAll("__APP_SERVICE__", APP);
const lockGuard = (service) => readFileSync(new URL("lock_guard.js", here), "utf8")
  .replaceAll("__APP_SERVICE__", service)
  .replaceAll("__LOCK_PID__", "4242")
  .replaceAll("__LOCK_TITLE__", "Lab Control Lock")
  .replaceAll("__LOCK_TOKEN__", "0a1b2c3d")
  .replaceAll("__LOCK_REPORT_MS__", "1500");
const LOCK_GUARD = lockGuard(APP);
const PID = 4242;

class Signal {
  constructor() { this.handlers = []; }
  connect(f) { this.handlers.push(f); }
  emit(...args) { for (const f of [...this.handlers]) f(...args); }
}

// A window with KWin's properties; setting minimized or fullScreen fires its signal.
function makeWindow(props) {
  const w = {
    keepAbove: false, skipSwitcher: false, skipTaskbar: false, skipPager: false,
    onAllDesktops: false, _minimized: false, _fullScreen: false,
    minimizedChanged: new Signal(), fullScreenChanged: new Signal(), desktopsChanged: new Signal(),
    get minimized() { return this._minimized; },
    set minimized(v) { const old = this._minimized; this._minimized = v; if (old !== v) this.minimizedChanged.emit(); },
    get fullScreen() { return this._fullScreen; },
    set fullScreen(v) { const old = this._fullScreen; this._fullScreen = v; if (old !== v) this.fullScreenChanged.emit(); },
  };
  Object.assign(w, props);
  if ("minimized" in props) w._minimized = props.minimized;
  if ("fullScreen" in props) w._fullScreen = props.fullScreen;
  return w;
}

// KWin 6 names (windowActivated, activeWindow, windowList) or KWin 5 names.
function makeWorkspace(generation, windows, active = null) {
  const ws = { windows, active, activations: [] };
  if (generation === "new") {
    ws.windowActivated = new Signal();
    ws.windowAdded = new Signal();
    ws.currentDesktopChanged = new Signal();
    ws.windowList = () => ws.windows;
    Object.defineProperty(ws, "activeWindow", {
      get() { return ws.active; },
      set(w) { ws.active = w; ws.activations.push(w); },
    });
    ws.activatedSignal = ws.windowActivated;
    ws.addedSignal = ws.windowAdded;
  } else {
    ws.clientActivated = new Signal();
    ws.clientAdded = new Signal();
    ws.clientList = () => ws.windows;
    Object.defineProperty(ws, "activeClient", {
      get() { return ws.active; },
      set(w) { ws.active = w; ws.activations.push(w); },
    });
    ws.activatedSignal = ws.clientActivated;
    ws.addedSignal = ws.clientAdded;
  }
  return ws;
}

// Runs a script as KWin would, recording its D-Bus calls; the lock guard's
// reports of its value go to `workspace.reports`, its timers to `workspace.timers`.
function load(script, workspace) {
  const calls = [];
  workspace.reports = [];
  workspace.timers = [];
  const callDBus = (...args) => (args[3] === "LockGuardAlive" ? workspace.reports : calls).push(args);
  class QTimer {
    constructor() {
      this.interval = 0;
      this.active = false;
      this.timeout = new Signal();
      workspace.timers.push(this);
    }
    start() { this.active = true; }
    stop() { this.active = false; }
  }
  vm.runInNewContext(script, { workspace, callDBus, QTimer });
  return calls;
}

// Never the well-known name: whoever asked for it first owns it.
const SERVICE = [APP, "/Pupilo", "org.pelgra.Pupilo"];

for (const generation of ["new", "old"]) {
  test(`front app script (${generation} API): reports at load and on every activation`, () => {
    const dolphin = makeWindow({ desktopFileName: "org.kde.dolphin", resourceClass: "dolphin", caption: "secret.txt" });
    const bare = makeWindow({ caption: "no names" });
    const ws = makeWorkspace(generation, [dolphin, bare], dolphin);
    const calls = load(FRONT_APP, ws);
    assert.deepEqual(calls, [[...SERVICE, "ActiveWindow", "org.kde.dolphin", "dolphin"]]);

    ws.activatedSignal.emit(bare);
    ws.activatedSignal.emit(null);
    assert.deepEqual(calls.slice(1), [
      [...SERVICE, "ActiveWindow", "", ""],
      [...SERVICE, "ActiveWindow", "", ""],
    ]);
    // No reply callback, and no title ever leaves KWin.
    assert.ok(calls.every((c) => c.length === 6 && !c.includes("secret.txt")));
  });

  test(`front app script (${generation} API): no active window at load`, () => {
    const calls = load(FRONT_APP, makeWorkspace(generation, [], null));
    assert.deepEqual(calls, [[...SERVICE, "ActiveWindow", "", ""]]);
  });

  test(`lock guard (${generation} API): holds the lock windows and reclaims the keyboard`, () => {
    const lock1 = makeWindow({ pid: PID, caption: "Lab Control Lock", minimized: true });
    const lock2 = makeWindow({ pid: PID, caption: "Lab Control Lock <2>", fullScreen: true });
    const message = makeWindow({ pid: PID, caption: "Message", resourceClass: "pupilo" });
    const impostor = makeWindow({ pid: 7, caption: "Lab Control Lock", resourceClass: "fake" });
    const browser = makeWindow({ pid: 99, caption: "Web", resourceClass: "firefox" });
    const ws = makeWorkspace(generation, [lock1, lock2, message, impostor, browser], lock1);
    const calls = load(LOCK_GUARD, ws);

    for (const w of [lock1, lock2]) {
      assert.equal(w.keepAbove && w.skipSwitcher && w.skipTaskbar && w.skipPager && w.onAllDesktops, true);
      assert.equal(w.minimized, false);
      assert.equal(w.fullScreen, true);
    }
    assert.equal(impostor.keepAbove, false, "another process's window with the title is not a lock window");
    assert.deepEqual(calls, [], "the lock has the keyboard at load");

    // The app's own message window may take the keyboard.
    ws.active = message;
    ws.activatedSignal.emit(message);
    assert.deepEqual(calls, []);

    // Another app takes it: the app is told, and its answer hands the keyboard back.
    ws.active = browser;
    ws.activatedSignal.emit(browser);
    assert.equal(calls.length, 1);
    assert.deepEqual(calls[0].slice(0, 5), [...SERVICE, "LockEscape", "firefox"]);
    assert.equal(ws.activations.length, 0, "not taken back during KWin's own activation");
    calls[0][5]();
    assert.deepEqual(ws.activations, [lock1]);

    // An answer that arrives after the lock got the keyboard back changes nothing.
    ws.active = impostor;
    ws.activatedSignal.emit(impostor);
    assert.equal(calls[1][4], "fake");
    ws.active = lock2;
    calls[1][5]();
    assert.deepEqual(ws.activations, [lock1]);

    // No active window, or one without a class: an empty class.
    ws.active = null;
    ws.activatedSignal.emit(null);
    assert.equal(calls[2][4], "");
  });

  test(`lock guard (${generation} API): sends its value back at load and on every timer tick`, () => {
    const ws = makeWorkspace(generation, [], null);
    const calls = load(LOCK_GUARD, ws);
    const report = [...SERVICE, "LockGuardAlive", "0a1b2c3d"];
    assert.deepEqual(ws.reports, [report], "also before any lock window exists");
    assert.equal(ws.timers.length, 1);
    const [timer] = ws.timers;
    assert.equal(timer.interval, 1500);
    assert.equal(timer.active, true);
    timer.timeout.emit();
    timer.timeout.emit();
    assert.deepEqual(ws.reports, [report, report, report]);
    assert.deepEqual(calls, []);
  });

  test(`lock guard (${generation} API): puts a minimised or windowed lock back at once`, () => {
    const lock = makeWindow({ pid: PID, caption: "Lab Control Lock" });
    const ws = makeWorkspace(generation, [lock], lock);
    load(LOCK_GUARD, ws);
    lock.minimized = true;
    assert.equal(lock.minimized, false);
    lock.fullScreen = false;
    assert.equal(lock.fullScreen, true);
    lock.onAllDesktops = false;
    lock.desktopsChanged.emit();
    assert.equal(lock.onAllDesktops, true);
  });

  test(`lock guard (${generation} API): a lock window added later is watched and held`, () => {
    const other = makeWindow({ pid: 99, caption: "Editor", resourceClass: "kate" });
    const ws = makeWorkspace(generation, [other], other);
    const calls = load(LOCK_GUARD, ws);
    assert.deepEqual(calls, [], "no lock window: nothing to guard");
    assert.equal(other.keepAbove, false);

    const lock = makeWindow({ pid: PID, caption: "Lab Control Lock" });
    ws.windows.push(lock);
    ws.addedSignal.emit(lock);
    assert.equal(lock.keepAbove, true);
    assert.equal(lock.fullScreen, true);
    // Making it full screen runs the guard once more from the window's own signal.
    assert.ok(calls.length >= 1, "kate still has the keyboard");
    assert.ok(calls.every((c) => c[3] === "LockEscape" && c[4] === "kate"));
    lock.minimized = true;
    assert.equal(lock.minimized, false);
  });
}

test("lock guard without the app's service: holds the lock windows and calls nobody", () => {
  const lock = makeWindow({ pid: PID, caption: "Lab Control Lock", minimized: true });
  const browser = makeWindow({ pid: 99, caption: "Web", resourceClass: "firefox" });
  const ws = makeWorkspace("new", [lock, browser], browser);
  const calls = load(lockGuard(""), ws);
  assert.equal(lock.keepAbove && lock.fullScreen && !lock.minimized, true);
  ws.activatedSignal.emit(browser);
  ws.timers[0].timeout.emit();
  assert.deepEqual(calls, []);
  assert.deepEqual(ws.reports, []);
});

test("lock guard: a desktop switch runs the guard where KWin has that signal", () => {
  const lock = makeWindow({ pid: PID, caption: "Lab Control Lock" });
  const ws = makeWorkspace("new", [lock], lock);
  load(LOCK_GUARD, ws);
  lock.keepAbove = false;
  ws.currentDesktopChanged.emit();
  assert.equal(lock.keepAbove, true);
});
