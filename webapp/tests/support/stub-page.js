// The page on a stand-in service in a fresh browser, for a test suite: registers the suite's
// before and after hooks and hands back an object whose `page`, `problems` and `stub` are set
// once the page is loaded and `ready` (a function run in the page) holds.
import { after, before } from 'node:test';
import { launch, openPage } from './browser.js';
import { startStub } from './stub-service.js';

export function pageOnStub(stubOptions, { viewport, ready } = {}) {
  const opened = {};
  let browser;
  before(async () => {
    opened.stub = await startStub(stubOptions);
    browser = await launch(viewport ? { viewport } : {});
    Object.assign(opened, await openPage(browser.context));
    await opened.page.goto(opened.stub.url);
    if (ready) await opened.page.waitForFunction(ready);
  });
  after(async () => {
    await browser?.close();
    await opened.stub?.close();
  });
  return opened;
}
