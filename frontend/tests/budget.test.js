import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';

const script = new URL('../scripts/budget.mjs', import.meta.url).pathname;
let folder;

// A build folder whose script is the given number of bytes that gzip cannot shrink.
function buildWith(bytes) {
  folder = mkdtempSync(join(tmpdir(), 'tw-budget-'));
  mkdirSync(join(folder, 'assets'));
  writeFileSync(join(folder, 'assets', 'index.js'), `const x="${randomBytes(bytes / 2).toString('hex')}";`);
  writeFileSync(join(folder, 'assets', 'font.woff2'), randomBytes(400 * 1024));
  return folder;
}

function check(dist) {
  try {
    return { ok: true, out: execFileSync('node', [script], { env: { ...process.env, TW_DIST: dist }, encoding: 'utf8', stdio: 'pipe' }) };
  } catch (e) {
    return { ok: false, out: e.stderr };
  }
}

afterEach(() => rmSync(folder, { recursive: true, force: true }));

describe('script budget', () => {
  it('passes a script under 200 KB gzipped, fonts apart', () => {
    expect(check(buildWith(200 * 1024)).ok).toBe(true);
  });

  it('fails the build past 200 KB gzipped', () => {
    const result = check(buildWith(500 * 1024));
    expect(result.ok).toBe(false);
    expect(result.out).toContain('больше бюджета 200.0 КБ');
  });
});
