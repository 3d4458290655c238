import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { hashedAddress, packTag, setTag, siteTag } from '../src/views/routes/tags.js';

// The same table the program's routing tests read: a change on either side fails one of them.
const vectors = JSON.parse(readFileSync(new URL('../../tests/vectors/site-tags.json', import.meta.url), 'utf8'));

describe('site tags', () => {
  it.each(vectors.cases.map((c) => [c.note, c]))('%s', (_, c) => {
    expect(hashedAddress(c.addr)).toBe(c.hashed);
    expect(siteTag(c.addr)).toBe(c.tag);
    expect(siteTag(c.hashed)).toBe(c.tag);
  });

  it('names sets and packs by their ids', () => {
    expect([setTag('a1b2c3d4'), packTag('ru-direct')]).toEqual(['tw:u:a1b2c3d4', 'tw:p:ru-direct']);
  });
});
