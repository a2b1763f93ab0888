// The plot as an SVG file: a stand-in for the canvas's 2D context that
// keeps what the plot draws (rectangles, paths, circles, text, a clip) as
// SVG elements, so the file shows what the page shows, in the same
// colours, at any size.

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/"/g, '&quot;');
const n = (v) => String(Math.round(v * 100) / 100);

export class SvgContext {
  constructor(width, height, title = '') {
    this.title = title;
    this.width = width;
    this.height = height;
    this.out = [];
    this.defs = [];
    this.d = '';
    this.cx = 0; this.cy = 0;
    this.stack = [];
    this.groups = 0;
    this.fillStyle = '#000'; this.strokeStyle = '#000'; this.lineWidth = 1;
    this.font = '10px sans-serif'; this.textAlign = 'start'; this.textBaseline = 'alphabetic';
    this.dash = [];
    // Text is measured as a canvas would measure it.
    this.measure = document.createElement('canvas').getContext('2d');
  }

  setTransform() { /* one SVG unit is one CSS pixel */ }
  setLineDash(d) { this.dash = d.slice(); }
  save() { this.stack.push({ groups: this.groups, fillStyle: this.fillStyle, strokeStyle: this.strokeStyle, lineWidth: this.lineWidth, font: this.font, textAlign: this.textAlign, textBaseline: this.textBaseline, dash: this.dash }); this.groups = 0; }
  restore() {
    const s = this.stack.pop();
    if (!s) return;
    for (; this.groups > 0; this.groups--) this.out.push('</g>');
    Object.assign(this, s);
  }

  beginPath() { this.d = ''; }
  moveTo(x, y) { this.d += `M${n(x)} ${n(y)}`; this.cx = x; this.cy = y; }
  lineTo(x, y) { this.d += `L${n(x)} ${n(y)}`; this.cx = x; this.cy = y; }
  closePath() { this.d += 'Z'; }
  rect(x, y, w, h) { this.d += `M${n(x)} ${n(y)}h${n(w)}v${n(h)}h${n(-w)}Z`; }
  // Full circles are all the plot draws with arc.
  arc(x, y, r) { this.d += `M${n(x + r)} ${n(y)}A${n(r)} ${n(r)} 0 1 1 ${n(x - r)} ${n(y)}A${n(r)} ${n(r)} 0 1 1 ${n(x + r)} ${n(y)}`; this.cx = x + r; this.cy = y; }
  // The canvas's arcTo: a line toward the corner (x1, y1), then the arc of
  // radius r that turns onto the line toward (x2, y2).
  arcTo(x1, y1, x2, y2, r) {
    const ax = this.cx - x1, ay = this.cy - y1, bx = x2 - x1, by = y2 - y1;
    const la = Math.hypot(ax, ay), lb = Math.hypot(bx, by);
    const angle = Math.acos(Math.max(-1, Math.min(1, (ax * bx + ay * by) / (la * lb))));
    if (!(la > 0 && lb > 0 && Math.sin(angle) > 1e-9)) return this.lineTo(x1, y1);
    const t = r / Math.tan(angle / 2);
    const sx = x1 + (ax / la) * t, sy = y1 + (ay / la) * t, ex = x1 + (bx / lb) * t, ey = y1 + (by / lb) * t;
    const sweep = ax * by - ay * bx < 0 ? 1 : 0;
    this.lineTo(sx, sy);
    this.d += `A${n(r)} ${n(r)} 0 0 ${sweep} ${n(ex)} ${n(ey)}`;
    this.cx = ex; this.cy = ey;
  }

  strokeAttrs() {
    return `fill="none" stroke="${esc(this.strokeStyle)}" stroke-width="${n(this.lineWidth)}"` +
      (this.dash.length ? ` stroke-dasharray="${this.dash.join(' ')}"` : '');
  }
  fill() { if (this.d) this.out.push(`<path d="${this.d}" fill="${esc(this.fillStyle)}"/>`); }
  stroke() { if (this.d) this.out.push(`<path d="${this.d}" ${this.strokeAttrs()} stroke-linejoin="round"/>`); }
  clip() {
    const id = `clip${this.defs.length}`;
    this.defs.push(`<clipPath id="${id}"><path d="${this.d}"/></clipPath>`);
    this.out.push(`<g clip-path="url(#${id})">`);
    this.groups++;
  }
  fillRect(x, y, w, h) { this.out.push(`<rect x="${n(x)}" y="${n(y)}" width="${n(w)}" height="${n(h)}" fill="${esc(this.fillStyle)}"/>`); }
  strokeRect(x, y, w, h) { this.out.push(`<rect x="${n(x)}" y="${n(y)}" width="${n(w)}" height="${n(h)}" ${this.strokeAttrs()}/>`); }
  measureText(text) { this.measure.font = this.font; return this.measure.measureText(text); }
  fillText(text, x, y) {
    const anchor = { center: 'middle', right: 'end', end: 'end' }[this.textAlign] || 'start';
    const baseline = { middle: 'central', top: 'hanging', bottom: 'text-after-edge' }[this.textBaseline] || 'alphabetic';
    this.out.push(`<text x="${n(x)}" y="${n(y)}" fill="${esc(this.fillStyle)}" style="font: ${esc(this.font)}" text-anchor="${anchor}" dominant-baseline="${baseline}">${esc(text)}</text>`);
  }

  toString() {
    for (; this.groups > 0; this.groups--) this.out.push('</g>');
    return `<?xml version="1.0" encoding="UTF-8"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="${this.width}" height="${this.height}" viewBox="0 0 ${this.width} ${this.height}">\n` +
      (this.title ? `<title>${esc(this.title)}</title>\n` : '') +
      (this.defs.length ? `<defs>${this.defs.join('')}</defs>\n` : '') + this.out.join('\n') + '\n</svg>\n';
  }
}
