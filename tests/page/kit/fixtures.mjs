// The records the page reads, from the JSON files in tests/page/fixtures.
import { readFileSync } from 'node:fs';

const folder = new URL('../fixtures/', import.meta.url);

export function fixture(name) {
  return JSON.parse(readFileSync(new URL(`${name}.json`, folder), 'utf8'));
}

// The start-up record with some members replaced (one level deep for records).
export function bootWith(changes = {}) {
  const boot = fixture('boot');
  for (const [key, value] of Object.entries(changes)) {
    const isRecord = value && typeof value === 'object' && !Array.isArray(value);
    boot[key] = isRecord && boot[key] && typeof boot[key] === 'object' ? { ...boot[key], ...value } : value;
  }
  return boot;
}
