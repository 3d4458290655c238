// The records the page reads, as the program's serialisers write them into the fixtures, keep
// the shapes the page was written against (kit/shapes.json): a member renamed, dropped, added,
// moved or given another kind on the program's side fails here until the page follows it.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { fixture } from './kit/fixtures.mjs';
import { shapeLines } from './kit/shape.mjs';

const contract = JSON.parse(readFileSync(new URL('./kit/shapes.json', import.meta.url), 'utf8'));

describe('page contract', () => {
  for (const [name, { maps, shape }] of Object.entries(contract)) {
    it(`${name} has the shape the page reads`, () => {
      assert.deepEqual(shapeLines(fixture(name), maps), shape);
    });
  }

  it('knows the shape of a changed record apart', () => {
    const boot = fixture('boot');
    const renamed = { ...boot, state: { ...boot.state, activeKey: undefined, activeID: '' } };
    const retyped = { ...boot, justUpdated: 'false' };
    const { maps, shape } = contract.boot;
    for (const changed of [renamed, retyped]) {
      assert.notDeepEqual(shapeLines(JSON.parse(JSON.stringify(changed)), maps), shape);
    }
  });
});
