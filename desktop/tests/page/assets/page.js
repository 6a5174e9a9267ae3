// The test page's module script: proves that scripts of the page's own
// origin run, and gives the tests a small listener log to read.
window.moduleRan = true;
window.received = [];
window.listenTo = async function (name) {
  const ipc = window.__VOCARIN_IPC__;
  const handler = ipc.registerCallback((frame) => window.received.push(frame), false);
  const id = await ipc.invoke("event:listen", { event: name, target: { kind: "Any" }, handler });
  return id;
};
window.unlistenFrom = async function (name, id) {
  const ipc = window.__VOCARIN_IPC__;
  ipc.removeListener(name, id);
  await ipc.invoke("event:unlisten", { event: name, id });
};
