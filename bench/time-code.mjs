// Reads the animated screens' time code (bench/animated_page.h) back from a received
// JPEG picture: the wall clock in milliseconds modulo 2^24 when the frame was drawn, as a
// row of 40-pixel blocks at the top left (a white and a black guard block, then 24 bits,
// most significant first). Null when the guards are not there.
import jpeg from 'jpeg-js';

const BLOCK = 40;
const BITS = 24;
export const CODE_SPAN = 2 ** BITS;

export function readTimeCode(bytes) {
  let img;
  try {
    img = jpeg.decode(bytes, { useTArray: true, formatAsRGBA: true, maxResolutionInMP: 10 });
  } catch {
    return null;
  }
  const { width, data } = img;
  if (width < (BITS + 2) * BLOCK) return null;
  const white = (i) => {
    const o = ((BLOCK >> 1) * width + i * BLOCK + (BLOCK >> 1)) * 4;
    return data[o] + data[o + 1] + data[o + 2] > 3 * 128;
  };
  if (!white(0) || white(1)) return null;
  let code = 0;
  for (let i = 0; i < BITS; i++) code = code * 2 + (white(i + 2) ? 1 : 0);
  return code;
}

// How long before `atMs` (wall clock) a frame with `code` was drawn, in ms.
export function ageOf(code, atMs) {
  return (((Math.round(atMs) - code) % CODE_SPAN) + CODE_SPAN) % CODE_SPAN;
}

export function percentile(values, p) {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
