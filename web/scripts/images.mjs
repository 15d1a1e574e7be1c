// Small image writers with no dependencies: PNG (deflated RGBA) and lossless WebP (VP8L with
// fixed 8-bit codes — plain, but every decoder reads it and the pictures stay tiny anyway).
import { deflateSync } from 'node:zlib';

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, 'ascii');
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

/** rgba: Uint8Array of width*height*4. */
export function encodePNG(width, height, rgba) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    Buffer.from(rgba.buffer, rgba.byteOffset + y * width * 4, width * 4).copy(raw, y * (width * 4 + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

class BitWriter {
  bytes = [];
  acc = 0;
  n = 0;
  put(value, bits) {
    for (let i = 0; i < bits; i++) {
      this.acc |= ((value >>> i) & 1) << this.n;
      if (++this.n === 8) {
        this.bytes.push(this.acc);
        this.acc = 0;
        this.n = 0;
      }
    }
  }
  // Prefix codes are stored most significant bit first.
  code(value, bits) {
    for (let i = bits - 1; i >= 0; i--) this.put((value >>> i) & 1, 1);
  }
  done() {
    if (this.n) this.bytes.push(this.acc);
    return Buffer.from(this.bytes);
  }
}

// A prefix code where symbols 0..255 have length 8 and the rest of the alphabet none.
function writeByteCode(w, alphabet) {
  w.put(0, 1); // normal code
  // Code-length code: only lengths 0 and 8 occur, one bit each. Order index of 8 is 11.
  w.put(12 - 4, 4);
  const order = [17, 18, 0, 1, 2, 3, 4, 5, 16, 6, 7, 8];
  for (const sym of order) w.put(sym === 0 || sym === 8 ? 1 : 0, 3);
  w.put(0, 1); // lengths for the whole alphabet follow
  // Canonical: symbol 0 gets code "0", symbol 8 gets "1".
  for (let s = 0; s < alphabet; s++) w.put(s < 256 ? 1 : 0, 1);
}

export function encodeWebP(width, height, rgba) {
  const w = new BitWriter();
  w.put(0x2f, 8);
  w.put(width - 1, 14);
  w.put(height - 1, 14);
  w.put(1, 1); // alpha used
  w.put(0, 3); // version
  w.put(0, 1); // no transforms
  w.put(0, 1); // no colour cache
  w.put(0, 1); // no meta prefix codes
  writeByteCode(w, 256 + 24); // green + length prefixes
  writeByteCode(w, 256); // red
  writeByteCode(w, 256); // blue
  writeByteCode(w, 256); // alpha
  w.put(1, 1); // distance: simple code with one symbol
  w.put(0, 1);
  w.put(0, 1);
  w.put(0, 1);
  for (let i = 0; i < width * height; i++) {
    w.code(rgba[i * 4 + 1], 8);
    w.code(rgba[i * 4], 8);
    w.code(rgba[i * 4 + 2], 8);
    w.code(rgba[i * 4 + 3], 8);
  }
  const vp8l = w.done();
  const pad = vp8l.length & 1;
  const out = Buffer.alloc(20 + vp8l.length + pad);
  out.write('RIFF', 0, 'ascii');
  out.writeUInt32LE(12 + vp8l.length + pad, 4);
  out.write('WEBP', 8, 'ascii');
  out.write('VP8L', 12, 'ascii');
  out.writeUInt32LE(vp8l.length, 16);
  vp8l.copy(out, 20);
  return out;
}

/**
 * Renders a picture from a function of the unit square giving [r, g, b, a] (0..255, a 0..1),
 * supersampled for smooth edges.
 */
export function render(width, height, paint, ss = 3) {
  const px = new Uint8Array(width * height * 4);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      let r = 0, g = 0, b = 0, a = 0;
      for (let j = 0; j < ss; j++)
        for (let i = 0; i < ss; i++) {
          const c = paint((x + (i + 0.5) / ss) / width, (y + (j + 0.5) / ss) / height);
          r += c[0] * c[3];
          g += c[1] * c[3];
          b += c[2] * c[3];
          a += c[3];
        }
      const o = (y * width + x) * 4;
      if (a > 0) {
        px[o] = Math.round(r / a);
        px[o + 1] = Math.round(g / a);
        px[o + 2] = Math.round(b / a);
      }
      px[o + 3] = Math.round((a / (ss * ss)) * 255);
    }
  return px;
}
