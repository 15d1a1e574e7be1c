// Writes the release record the service worker and update check rely on:
// node scripts/release.mjs dist
import { readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const out = process.argv[2] ?? 'dist';
const { version } = JSON.parse(readFileSync(new URL('../package.json', import.meta.url), 'utf8'));
const assets = readdirSync(join(out, 'assets'))
  .sort()
  .map((f) => `assets/${f}`);
writeFileSync(join(out, 'app-version.json'), JSON.stringify({ version, assets }, null, 2) + '\n');
