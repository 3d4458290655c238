// One browser and one page server for a test file, and a page a test.
import { after, before } from 'node:test';
import { startKit, whenReady } from './browser.mjs';

export function pageSuite() {
  let kit;
  before(async () => {
    kit = await startKit();
  });
  after(() => kit.close());
  return {
    open: (options) => kit.open(options),
    // Opens the page, waits for its start-up unless told it fails, runs the test and closes the
    // page, failing on any stray request or page error.
    async withPage(options, test) {
      const { page, close } = await kit.open(options);
      try {
        if (!options.failsToStart) await whenReady(page);
        await test(page);
      } finally {
        await close();
      }
    },
  };
}
