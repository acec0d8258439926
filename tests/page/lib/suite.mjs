// node:test glue: one browser and one page server per test file, one fresh
// browser context per test, closed after it; an uncaught exception in the
// page fails the test.
import assert from 'node:assert/strict';
import { before, after } from 'node:test';
import { startBrowser, startServer, openLauncher } from './launcher.mjs';

export function pageSuite() {
  const suite = {};
  before(async () => {
    suite.browser = await startBrowser();
    suite.server = await startServer();
  });
  after(async () => {
    if (suite.browser) await suite.browser.close();
    if (suite.server) await suite.server.close();
  });
  // open(t, options): the launcher page for test t (options: see openLauncher).
  suite.open = async (t, options = {}) => {
    const launcher = await openLauncher(suite.browser, suite.server, options);
    t.after(async () => {
      await launcher.close();
      assert.deepEqual(launcher.pageErrors, [], 'uncaught errors in the page');
    });
    return launcher;
  };
  return suite;
}

// Runs fn(module exports, arg) inside the page with the page's own instance of
// the module at path (for example "/common.js").
export async function inModule(launcher, modulePath, fn, arg) {
  return launcher.page.evaluate(
    async ([p, source, a]) => {
      const m = await import(p);
      const f = new Function('return (' + source + ')')();
      return f(m, a);
    },
    [modulePath, fn.toString(), arg === undefined ? null : arg]
  );
}
