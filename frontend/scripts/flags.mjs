// Turns the round country flags into small WebP pictures in the build's "flags" folder. The
// pictures are kept in a cache between builds and made again only when their source changes.
import { execFile } from 'node:child_process';
import { copyFile, mkdir, readdir, rm, stat } from 'node:fs/promises';
import { availableParallelism } from 'node:os';
import { join, resolve } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const here = resolve(import.meta.dirname, '..');
const source = join(here, 'node_modules/circle-flags/flags');
const cache = resolve(process.env.TW_FLAG_CACHE || join(here, 'node_modules/.cache/tw-flags'));
const out = join(resolve(here, process.env.TW_DIST || 'dist'), 'flags');
// Twice the largest size the page draws a flag at.
const PIXELS = '64';

async function mtime(path) {
  try {
    return (await stat(path)).mtimeMs;
  } catch {
    return -1;
  }
}

async function convert(code) {
  const svg = join(source, `${code}.svg`);
  const webp = join(cache, `${code}.webp`);
  if ((await mtime(webp)) < (await mtime(svg))) {
    const png = join(cache, `${code}.png`);
    await run('rsvg-convert', ['-w', PIXELS, '-h', PIXELS, '-o', png, svg]);
    await run('cwebp', ['-quiet', '-q', '90', '-alpha_q', '100', png, '-o', webp]);
    await rm(png);
  }
  await copyFile(webp, join(out, `${code}.webp`));
}

async function main() {
  const codes = (await readdir(source))
    .filter((name) => /^[a-z]{2}\.svg$/.test(name))
    .map((name) => name.slice(0, 2));
  await mkdir(cache, { recursive: true });
  await mkdir(out, { recursive: true });
  const queue = [...codes];
  const worker = async () => {
    while (queue.length > 0) await convert(queue.pop());
  };
  await Promise.all(Array.from({ length: availableParallelism() }, worker));
  console.log(`flags: ${codes.length} pictures`);
}

main().catch((e) => {
  console.error(`Флаги не собрались: ${e.message}`);
  process.exit(1);
});
