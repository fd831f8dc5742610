// Placeholder interface: shows the product name, asks the core for the network
// state through the bridge and lists the events it receives.

const log = [];
window.__corvaneEventLog = log;

function invoke(cmd, args = {}) {
  const msg = JSON.stringify({ kind: 'invoke', cmd, args });
  return window.webkit.messageHandlers.corvane.postMessage(msg).then((text) => {
    const reply = JSON.parse(text);
    if ('err' in reply) throw reply.err;
    return reply.ok;
  });
}

window.__corvaneEvent = (text) => {
  const { event, payload } = JSON.parse(text);
  log.push({ event, payload });
  const item = document.createElement('li');
  item.textContent = `${event} ${JSON.stringify(payload)}`;
  document.getElementById('events').append(item);
};

const result = document.getElementById('ipc-result');
invoke('network_state')
  .then((state) => { result.textContent = state; })
  .catch((err) => { result.textContent = `failed: ${err}`; });
