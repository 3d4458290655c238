// Writes the icon library the set editor offers, "icons/library.json" in the build: the outline
// icons with their English search words and a choice of brand logos, taken from the installed
// icon packages. The packages' versions go beside it in "icons/sources.json".
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join, resolve } from 'node:path';
import * as brandIcons from 'simple-icons';

const here = resolve(import.meta.dirname, '..');
const modules = join(here, 'node_modules');
const out = join(resolve(here, process.env.TW_DIST || 'dist'), 'icons');

// The services people most often route one way or another; a name the package no longer has is
// left out rather than failing the build.
const BRANDS = `youtube youtubemusic telegram whatsapp discord twitch kick spotify soundcloud deezer applemusic
netflix primevideo crunchyroll vimeo dailymotion steam epicgames ea ubisoft battledotnet riotgames roblox
playstation origin instagram facebook threads x tiktok vk reddit pinterest tumblr mastodon bluesky quora
medium wikipedia github gitlab bitbucket stackoverflow docker npm google gmail googlemaps googledrive
googleplay googlemeet googlechrome firefoxbrowser opera brave apple icloud appstore claude anthropic notion
figma trello jira zoom viber signal wechat line dropbox mega protonmail cloudflare binance coinbase paypal
ebay aliexpress airbnb uber duckduckgo kaspersky yandexcloud patreon behance`.split(/\s+/);

// The drawing inside the outer <svg> element, on one line.
function inner(svg) {
  return svg
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/^[\s\S]*?<svg[^>]*>/, '')
    .replace(/<\/svg>\s*$/, '')
    .replace(/\s*\n\s*/g, '')
    .replace(/\s+\/>/g, '/>')
    .trim();
}

async function packageVersion(name) {
  return JSON.parse(await readFile(join(modules, name, 'package.json'), 'utf8')).version;
}

async function outlineIcons() {
  const folder = join(modules, 'lucide-static/icons');
  const words = JSON.parse(await readFile(join(modules, 'lucide-static/tags.json'), 'utf8'));
  const names = (await readdir(folder)).filter((f) => f.endsWith('.svg')).map((f) => f.slice(0, -4)).sort();
  const l = {};
  const t = {};
  for (const name of names) {
    l[name] = inner(await readFile(join(folder, `${name}.svg`), 'utf8'));
    t[name] = (words[name] ?? []).join(' ');
  }
  return { l, t };
}

function brands() {
  const bySlug = new Map(Object.values(brandIcons).filter((i) => i?.slug).map((i) => [i.slug, i]));
  return Object.fromEntries(BRANDS.filter((s) => bySlug.has(s)).map((s) => [s, [bySlug.get(s).title, bySlug.get(s).path]]));
}

async function main() {
  const { l, t } = await outlineIcons();
  const b = brands();
  await mkdir(out, { recursive: true });
  await writeFile(join(out, 'library.json'), JSON.stringify({ l, t, b }));
  const sources = { 'lucide-static': await packageVersion('lucide-static'), 'simple-icons': await packageVersion('simple-icons') };
  await writeFile(join(out, 'sources.json'), `${JSON.stringify(sources, null, 2)}\n`);
  console.log(`icons: ${Object.keys(l).length} outline icons, ${Object.keys(b).length} logos`);
}

main().catch((e) => {
  console.error(`Библиотека значков не собралась: ${e.message}`);
  process.exit(1);
});
