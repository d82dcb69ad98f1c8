// Legibility figures for bench/receiver-quality, on 8-bit luma pictures of one size.

// A binary PGM (P5, maxval 255): { width, height, data }.
export function readPgm(buf) {
  const head = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(buf.toString('latin1', 0, 64));
  if (!head) throw new Error('not a binary PGM of 8-bit grey');
  const width = Number(head[1]);
  const height = Number(head[2]);
  const start = head[0].length;
  if (buf.length < start + width * height) throw new Error('PGM cut short');
  return { width, height, data: new Uint8Array(buf.buffer, buf.byteOffset + start, width * height) };
}

// Mean SSIM over 8x8 windows every 4 pixels (uniform weights; constants of Wang et al. 2004).
export function ssim(a, b, width, height, win = 8, step = 4) {
  const c1 = (0.01 * 255) ** 2;
  const c2 = (0.03 * 255) ** 2;
  const n = win * win;
  let sum = 0;
  let count = 0;
  for (let y = 0; y + win <= height; y += step) {
    for (let x = 0; x + win <= width; x += step) {
      let sa = 0; let sb = 0; let saa = 0; let sbb = 0; let sab = 0;
      for (let j = 0; j < win; j++) {
        let o = (y + j) * width + x;
        for (let i = 0; i < win; i++, o++) {
          const p = a[o];
          const q = b[o];
          sa += p; sb += q; saa += p * p; sbb += q * q; sab += p * q;
        }
      }
      const ma = sa / n;
      const mb = sb / n;
      const va = saa / n - ma * ma;
      const vb = sbb / n - mb * mb;
      const cov = sab / n - ma * mb;
      sum += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
      count++;
    }
  }
  return sum / count;
}

// A cell as a zero-mean vector of unit length (null where the cell is flat).
function cellVector(pic, width, x0, y0, cw, ch) {
  const v = new Float64Array(cw * ch);
  let mean = 0;
  for (let j = 0; j < ch; j++) for (let i = 0; i < cw; i++) mean += (v[j * cw + i] = pic[(y0 + j) * width + x0 + i]);
  mean /= v.length;
  let norm = 0;
  for (let k = 0; k < v.length; k++) { v[k] -= mean; norm += v[k] * v[k]; }
  if (norm < 1e-6) return null;
  norm = Math.sqrt(norm);
  for (let k = 0; k < v.length; k++) v[k] /= norm;
  return v;
}

// The share of the page's glyphs that read back right: each glyph cell of `got` is matched to the
// nearest (normalised correlation) of the glyphs the reference shows, the same test as a reader
// telling which character is there. `layout`: { cell: [w, h], origin: [x, y], lines: [text...] }.
export function glyphShare(ref, got, width, layout) {
  const [cw, ch] = layout.cell;
  const [ox, oy] = layout.origin;
  const templates = new Map();
  const cells = [];
  layout.lines.forEach((line, r) => {
    for (let c = 0; c < line.length; c++) {
      const glyph = line[c];
      if (glyph === ' ') continue;
      const x = ox + c * cw;
      const y = oy + r * ch;
      if (!templates.has(glyph)) {
        const t = cellVector(ref, width, x, y, cw, ch);
        if (t) templates.set(glyph, t);
      }
      cells.push({ glyph, x, y });
    }
  });
  const alphabet = [...templates];
  let right = 0;
  let counted = 0;
  for (const { glyph, x, y } of cells) {
    if (!templates.has(glyph)) continue;
    counted++;
    const v = cellVector(got, width, x, y, cw, ch);
    if (!v) continue;
    let best = null;
    let bestScore = -Infinity;
    for (const [g, t] of alphabet) {
      let s = 0;
      for (let k = 0; k < v.length; k++) s += v[k] * t[k];
      if (s > bestScore) { bestScore = s; best = g; }
    }
    if (best === glyph) right++;
  }
  return counted ? right / counted : null;
}
