// The controls: one per input pin as the panel has them (a slider and a
// typed value in volts for a signal pin, a list for an enum pin), and the
// render settings. Each reports a change through onChange(); the page
// coalesces them into one render per animation frame.

const SLIDER_MAX_VOLTS = 10;

// Volts as typed: "2", "2V", "2 V", "nan", "inf", "-inf". Null if not one.
export function parseVolts(text) {
  const t = text.trim().toLowerCase().replace(/\s*v$/, '');
  if (t === 'nan') return NaN;
  if (t === 'inf' || t === '+inf') return Infinity;
  if (t === '-inf') return -Infinity;
  if (!/^[+-]?(\d+\.?\d*|\.\d+)(e[+-]?\d+)?$/.test(t)) return null;
  return Number(t);
}

// Each stage's rate and level sit side by side, one stage a line, under
// the pins that shape the whole envelope.
const STAGE_PIN = /^(Rate|Level) \d+$/;

export function buildPinControls(container, info, engine, settings, onChange, onError) {
  const rows = [];
  container.textContent = '';
  const general = document.createElement('div');
  general.className = 'general';
  const stages = document.createElement('div');
  stages.className = 'stages';
  container.append(general, stages);
  info.pins.forEach((pin, index) => {
    const row = document.createElement('div');
    row.className = 'pin';
    const id = `pin-${index}`;
    const label = document.createElement('label');
    label.htmlFor = id;
    label.textContent = pin.name;
    row.append(label);
    if (!pin.input) {
      const out = document.createElement('span');
      out.className = 'output';
      out.id = id;
      out.textContent = 'output, drawn above';
      row.append(out);
      rows.push({ refresh() {} });
    } else if (pin.enum) {
      const select = document.createElement('select');
      select.id = id;
      select.dataset.pin = pin.name;
      for (const c of pin.choices) {
        const o = document.createElement('option');
        o.value = String(c.value);
        o.textContent = c.label;
        select.append(o);
      }
      select.addEventListener('change', () => {
        settings().values[index] = Number(select.value);
        onChange();
      });
      row.append(select);
      rows.push({
        refresh(s) {
          const v = String(s.values[index]);
          if (![...select.options].some((o) => o.value === v)) {
            const o = document.createElement('option');
            o.value = v;
            o.textContent = v;
            select.append(o);
          }
          select.value = v;
        },
      });
    } else {
      const slider = document.createElement('input');
      slider.type = 'range';
      slider.min = '0';
      slider.max = String(SLIDER_MAX_VOLTS);
      slider.step = '0.01';
      slider.id = id;
      slider.dataset.pin = pin.name;
      slider.setAttribute('aria-label', `${pin.name} in volts`);
      const typed = document.createElement('input');
      typed.type = 'text';
      typed.inputMode = 'decimal';
      typed.className = 'volts';
      typed.dataset.pin = pin.name;
      typed.setAttribute('aria-label', `${pin.name}, typed, in volts`);
      const unit = document.createElement('span');
      unit.className = 'unit';
      unit.textContent = 'V';
      const show = (sample) => {
        typed.value = engine.formatVolts(sample);
        typed.removeAttribute('aria-invalid');
        const volts = engine.voltsFromSample(sample);
        slider.value = String(Number.isFinite(volts) ? Math.min(Math.max(volts, 0), SLIDER_MAX_VOLTS) : 0);
      };
      slider.addEventListener('input', () => {
        const sample = engine.sampleFromVolts(Number(slider.value));
        settings().values[index] = sample;
        typed.value = engine.formatVolts(sample);
        onChange();
      });
      const commit = () => {
        const volts = parseVolts(typed.value);
        if (volts === null) {
          typed.setAttribute('aria-invalid', 'true');
          onError(`${pin.name}: "${typed.value}" is not a value in volts (a number, nan, inf or -inf)`);
          return;
        }
        const sample = engine.sampleFromVolts(volts);
        if (Number.isFinite(volts) && !Number.isFinite(sample)) {
          typed.setAttribute('aria-invalid', 'true');
          onError(`${pin.name}: ${typed.value} V does not fit a 32-bit float sample`);
          return;
        }
        settings().values[index] = sample;
        show(sample);
        onChange();
      };
      typed.addEventListener('change', commit);
      typed.addEventListener('keydown', (e) => { if (e.key === 'Enter') commit(); });
      row.append(slider, typed, unit);
      rows.push({ refresh(s) { show(s.values[index]); } });
    }
    (STAGE_PIN.test(pin.name) ? stages : general).append(row);
  });
  return { refresh(s) { rows.forEach((r) => r.refresh(s)); } };
}
