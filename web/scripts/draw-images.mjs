// Draws the pictures of the tree (brand marks, app icons, fallback avatars, the store
// screenshot) into the build output: node scripts/draw-images.mjs dist. The preset pictures are
// the server's own (images/ at the repository root), copied as they are.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { encodePNG, encodeWebP, render } from './images.mjs';

const out = process.argv[2] ?? 'dist';
for (const d of ['brand', 'pwa', 'avatars']) mkdirSync(join(out, d), { recursive: true });

const hex = (h) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16)];
const mix = (a, b, t) => [0, 1, 2].map((i) => a[i] + (b[i] - a[i]) * t);
const BG = hex('#111418');

function inRoundRect(x, y, x0, y0, x1, y1, r) {
  const cx = Math.max(x0 + r, Math.min(x, x1 - r));
  const cy = Math.max(y0 + r, Math.min(y, y1 - r));
  return x >= x0 && x <= x1 && y >= y0 && y <= y1 && (x - cx) ** 2 + (y - cy) ** 2 <= r * r;
}
const inEllipse = (x, y, cx, cy, rx, ry) => ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1;
function inTriangle(x, y, [ax, ay], [bx, by], [cx, cy]) {
  const s = (px, py, qx, qy, rx, ry) => (px - rx) * (qy - ry) - (qx - rx) * (py - ry);
  const d1 = s(x, y, ax, ay, bx, by), d2 = s(x, y, bx, by, cx, cy), d3 = s(x, y, cx, cy, ax, ay);
  return !((d1 < 0 || d2 < 0 || d3 < 0) && (d1 > 0 || d2 > 0 || d3 > 0));
}

/** The mark in a 64-unit box: a speech bubble with a bird's eye and beak. */
function markInk(u, v, light) {
  if (inEllipse(u, v, 38.5, 27.5, 3.2, 3.2)) return light;
  if (inTriangle(u, v, [45, 30.5], [51, 32.3], [45, 34.2])) return light;
  if (inEllipse(u, v, 32, 30.2, 19, 16.2)) return BG;
  if (inTriangle(u, v, [20, 40], [27, 45], [18.4, 50])) return BG;
  return null;
}

const MARKS = {
  orange: ['#ffb347', '#ff6a3d'],
  amber: ['#ffd166', '#f59e0b'],
  coral: ['#ff9a8b', '#ff5e62'],
  mint: ['#9ff3c9', '#2ec4a0'],
  ocean: ['#6ee7f9', '#2563eb'],
  pearl: ['#f5f1ea', '#c9c2b8'],
  pigeon: ['#b8c4d6', '#6b7a90'],
  pink: ['#ffb3d9', '#ec4899'],
  sunset: ['#ffcf70', '#e5467a'],
  violet: ['#c4b5fd', '#7c3aed'],
};

/** pad: share of the box left empty around the mark (maskable icons need a safe zone). */
function markPainter([c0, c1], { pad = 0, bleed = false } = {}) {
  const a = hex(c0), b = hex(c1);
  return (x, y) => {
    const grad = mix(a, b, (x + y) / 2);
    if (bleed) {
      const u = ((x - pad) / (1 - 2 * pad)) * 64, v = ((y - pad) / (1 - 2 * pad)) * 64;
      const ink = markInk(u, v, a);
      return [...(ink ?? grad), 1];
    }
    const u = x * 64, v = y * 64;
    if (!inRoundRect(u, v, 0, 0, 64, 64, 18)) return [0, 0, 0, 0];
    return [...(markInk(u, v, a) ?? grad), 1];
  };
}

/** Fallback avatar n (1..16): a round bird on a coloured disc, each with its own hue and pose. */
function avatarPainter(n) {
  const hue = ((n - 1) * 360) / 16;
  const hsl = (h, s, l) => {
    const k = (m) => (m + h / 30) % 12;
    const f = (m) => l - s * Math.min(l, 1 - l) * Math.max(-1, Math.min(k(m) - 3, 9 - k(m), 1));
    return [f(0) * 255, f(8) * 255, f(4) * 255];
  };
  const disc = hsl(hue, 0.55, 0.42), body = hsl(hue, 0.25, 0.86), wing = hsl(hue, 0.3, 0.7);
  const beak = hex('#ffb347');
  const tilt = ((n % 4) - 1.5) * 0.03;
  return (x, y) => {
    if (!inEllipse(x, y, 0.5, 0.5, 0.5, 0.5)) return [0, 0, 0, 0];
    const hx = 0.56 + tilt, hy = 0.36;
    if (inEllipse(x, y, hx + 0.06, hy - 0.01, 0.028, 0.028)) return [...BG, 1];
    if (inTriangle(x, y, [hx + 0.14, hy + 0.0], [hx + 0.24, hy + 0.04], [hx + 0.14, hy + 0.08])) return [...beak, 1];
    if (inEllipse(x, y, hx, hy, 0.16, 0.15)) return [...body, 1];
    if (inEllipse(x, y, 0.44, 0.64, 0.2, 0.13)) return [...wing, 1];
    if (inEllipse(x, y, 0.46, 0.62, 0.3, 0.24)) return [...body, 1];
    if (inTriangle(x, y, [0.2, 0.55], [0.04, 0.5], [0.18, 0.72])) return [...wing, 1];
    return [...disc, 1];
  };
}

function write(path, w, h, paint, format = 'png', ss = 3) {
  const px = render(w, h, paint, ss);
  writeFileSync(join(out, path), format === 'webp' ? encodeWebP(w, h, px) : encodePNG(w, h, px));
}

for (const [name, colours] of Object.entries(MARKS)) write(`brand/${name}.png`, 128, 128, markPainter(colours));
for (let n = 1; n <= 16; n++) {
  const nn = String(n).padStart(2, '0');
  copyFileSync(new URL(`../../images/pigeon-${nn}.png`, import.meta.url), join(out, `brand/pigeon-${nn}.png`));
  write(`avatars/pigeon-${nn}.webp`, 96, 96, avatarPainter(n), 'webp');
}

const brand = MARKS.orange;
for (const prefix of ['', 'pigeon-']) {
  write(`pwa/${prefix}icon-192.png`, 192, 192, markPainter(brand, { bleed: true, pad: 0 }), 'png', 2);
  write(`pwa/${prefix}icon-512.png`, 512, 512, markPainter(brand, { bleed: true, pad: 0 }), 'png', 2);
  write(`pwa/${prefix}icon-maskable-512.png`, 512, 512, markPainter(brand, { bleed: true, pad: 0.16 }), 'png', 2);
  write(`pwa/${prefix}apple-touch-icon.png`, 180, 180, markPainter(brand, { bleed: true, pad: 0.06 }), 'png', 2);
}
// The badge is a silhouette: only its alpha is used by the system.
write('pwa/badge.png', 96, 96, (x, y) => {
  const ink = markInk(x * 64, y * 64, BG);
  return ink ? [255, 255, 255, 1] : [0, 0, 0, 0];
});

// A phone-sized picture of a conversation for the install prompt.
write(
  'pwa/screenshot-narrow.png',
  390,
  844,
  (x, y) => {
    const X = x * 390, Y = y * 844;
    if (Y < 64) return [...hex('#171b21'), 1];
    const bubbles = [
      [16, 96, 250, 150, '#1e232b'],
      [130, 170, 374, 224, '#ff8a3d'],
      [16, 244, 220, 298, '#1e232b'],
      [170, 318, 374, 400, '#ff8a3d'],
      [16, 420, 270, 474, '#1e232b'],
    ];
    for (const [x0, y0, x1, y1, c] of bubbles) if (inRoundRect(X, Y, x0, y0, x1, y1, 18)) return [...hex(c), 1];
    if (inRoundRect(X, Y, 12, 770, 378, 826, 28)) return [...hex('#1e232b'), 1];
    if (inEllipse(X, Y, 36, 32, 18, 18)) return [...hex('#ffb347'), 1];
    return [...BG, 1];
  },
  'png',
  2,
);
