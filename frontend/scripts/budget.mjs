// The build fails when the page's script grows past its budget (fonts and flags apart).
import { readdir, readFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import { gzipSync } from 'node:zlib';

const BUDGET = 200 * 1024;
const here = resolve(import.meta.dirname, '..');
const assets = join(resolve(here, process.env.TW_DIST || 'dist'), 'assets');

const scripts = (await readdir(assets)).filter((name) => name.endsWith('.js'));
let total = 0;
for (const name of scripts) total += gzipSync(await readFile(join(assets, name)), { level: 9 }).length;
const kb = (n) => (n / 1024).toFixed(1);
if (total > BUDGET) {
  console.error(`Скрипт страницы весит ${kb(total)} КБ в gzip, больше бюджета ${kb(BUDGET)} КБ`);
  process.exit(1);
}
console.log(`budget: script ${kb(total)} KB gzipped of ${kb(BUDGET)} KB`);
