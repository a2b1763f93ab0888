// The gate lane's edits: a pulse added where the gate is low, an edge
// moved between its neighbours, a pulse removed. Each edits the settings'
// events through the picture's gate edges, which hold them.

const PULSE_SECONDS = 0.5;

export function moveGateEdge(state, i, frame) {
  const edges = state.current.gates;
  const lo = i > 0 ? edges[i - 1].frame + 1 : 0;
  const hi = i + 1 < edges.length ? edges[i + 1].frame - 1 : state.settings.frames - 1;
  edges[i].event.frame = Math.min(Math.max(frame, lo), hi);
  state.requestUpdate(true);
}

function gateHighAt(state, frame) {
  let high = state.settings.values[state.gate] > 0;
  for (const g of state.current.gates) if (g.frame <= frame) high = g.value > 0;
  return high;
}

// A click where the gate is low: a pulse from there, half a second long
// or up to the next gate change.
export function addGatePulse(state, plot, frame) {
  const { settings, gate } = state;
  if (gate < 0 || frame < 0 || frame >= settings.frames || gateHighAt(state, frame)) return;
  const next = state.current.gates.find((g) => g.frame > frame);
  const end = Math.min(frame + Math.round(PULSE_SECONDS * settings.sampleRate), next ? next.frame - 1 : settings.frames - 1);
  settings.events.push({ frame, pin: gate, value: state.gateOn });
  if (end > frame) settings.events.push({ frame: end, pin: gate, value: 0 });
  plot.selected = -1;
  state.requestUpdate(true);
}

// The selected edge and its partner: a gate on with the off after it.
export function removeGatePulse(state, plot, i) {
  const edges = state.current.gates;
  const doomed = [edges[i].event];
  if (edges[i].value > 0 && edges[i + 1] && !(edges[i + 1].value > 0)) doomed.push(edges[i + 1].event);
  else if (!(edges[i].value > 0) && edges[i - 1] && edges[i - 1].value > 0) doomed.push(edges[i - 1].event);
  state.settings.events = state.settings.events.filter((e) => !doomed.includes(e));
  plot.selected = -1;
  state.requestUpdate(true);
}
