// The outline icons on the 24-unit grid, taken from the shipped lucide set at build time.
import check from 'lucide-static/icons/check.svg?raw';
import cloud from 'lucide-static/icons/cloud.svg?raw';
import globe from 'lucide-static/icons/globe.svg?raw';
import palette from 'lucide-static/icons/palette.svg?raw';
import settings from 'lucide-static/icons/settings.svg?raw';
import signal from 'lucide-static/icons/signal.svg?raw';
import x from 'lucide-static/icons/x.svg?raw';

// The drawing inside the outer <svg> element; the component draws its own.
export function inner(svg) {
  return svg.replace(/<!--[\s\S]*?-->/g, '').replace(/^[\s\S]*?<svg[^>]*>/, '').replace(/<\/svg>\s*$/, '').trim();
}

export const appIcons = Object.fromEntries(
  Object.entries({ check, cloud, globe, palette, settings, signal, x }).map(([k, v]) => [k, inner(v)]),
);
