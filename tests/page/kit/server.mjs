// A static server for the built page on a free loopback port. It sends the page the program's
// own content security policy, read from the header the program's window serves it from, so a
// page that keeps to it here keeps to it there, and what the window allows (pictures in data
// addresses) works here too.
import { readFileSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve, sep } from 'node:path';

// The C++ string literals that make up kContentSecurityPolicy, joined as the compiler joins them.
export function programPolicy() {
  const header = readFileSync(new URL('../../../src/host/assets.h', import.meta.url), 'utf8');
  const at = header.indexOf('kContentSecurityPolicy =');
  if (at < 0) throw new Error('src/host/assets.h holds no kContentSecurityPolicy');
  const definition = header.slice(at, header.indexOf(';\n', at));
  const parts = [...definition.matchAll(/"((?:[^"\\]|\\.)*)"/g)].map((m) => m[1]);
  if (parts.length === 0) throw new Error('kContentSecurityPolicy has no text');
  return parts.join('');
}

const POLICY = programPolicy();

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
};

export async function serveFolder(folder) {
  const root = resolve(folder);
  const server = createServer(async (req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'content-type': types[extname(file)] ?? 'application/octet-stream',
        'content-security-policy': POLICY,
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise((ok) => server.close(ok)),
  };
}
