// A stand-in page for the shell's tests: shows the window's label, asks for the view and
// follows "lab://view".
const bridge = window.__LAB_BRIDGE__;
const root = document.getElementById("root");
const label = document.createElement("h1");
label.id = "label";
label.textContent = bridge ? bridge.label : "preview";
const line = document.createElement("p");
line.id = "line";
root.append(label, line);

const show = (view) => {
  const s = (view && view.status) || {};
  line.textContent = [s.lab, s.lock_message].filter(Boolean).join(" · ");
};

if (bridge) {
  bridge.listen("lab://view", show).catch(() => {});
  bridge.invoke("view").then(show, (e) => {
    line.textContent = "error: " + e;
  });
  bridge.invoke("drawn", { screen: "lock" }).catch(() => {});
}
