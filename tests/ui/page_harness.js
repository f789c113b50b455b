'use strict';
// One Chromium for a test file and a fresh page per test, served by the
// stand-in launcher server. The test plays the launcher through `server`
// and waits for each message to be handled instead of guessing a delay.

const { before, after, beforeEach, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchChromium } = require('./chromium');
const { PageServer } = require('./page_server');

const SCREENSHOTS = process.env.KALDO_UI_SCREENSHOTS ||
  path.resolve(__dirname, '..', '..', 'build', 'ui-screenshots');

// The launcher's state message with every member present.
function state(mode, title, detail, flags = {}) {
  return {
    type: 'state', mode, title, detail,
    showDownload: false, showUpdate: false, showStart: false, startEnabled: false, showCancel: false,
    ...flags,
  };
}

function recovery(detail, showRecovery) {
  return { ...state('Error', '发现未完成更新', detail), showRecovery };
}

// Registers the hooks; every test starts on a connected page. open() starts
// again with other server options ({ news }) or an address fragment.
function launcherPage() {
  const ctx = { browser: null, server: null, page: null, errors: [] };

  // A listener added after the page's own sees each message once the page
  // has handled it.
  ctx.countDeliveredMessages = async () => {
    await ctx.page.waitForFunction(() => window.chrome && window.chrome.webview);
    await ctx.page.evaluate(() => {
      window.__kaldoDelivered = 0;
      window.chrome.webview.addEventListener('message', () => { window.__kaldoDelivered += 1; });
    });
  };

  ctx.closePage = async () => {
    if (!ctx.page) return;
    await ctx.page.close();
    await ctx.server.stop();
    ctx.page = null;
    assert.deepEqual(ctx.errors, [], 'the page raised no script error');
  };

  ctx.open = async (options = {}) => {
    await ctx.closePage();
    ctx.server = new PageServer(options);
    await ctx.server.start();
    ctx.page = await ctx.browser.newPage({ viewport: { width: 1240, height: 760 } });
    ctx.errors = [];
    ctx.page.on('pageerror', (err) => ctx.errors.push(String(err)));
    await ctx.page.goto(ctx.server.url + (options.hash || ''));
    await ctx.server.waitForConnection();
    await ctx.countDeliveredMessages();
  };

  ctx.pushAndSettle = async (message) => {
    const delivered = await ctx.page.evaluate(() => window.__kaldoDelivered);
    ctx.server.push(message);
    await ctx.page.waitForFunction((n) => window.__kaldoDelivered > n, delivered);
    // Then one turn of the page's event loop for anything the handler deferred.
    await ctx.page.waitForFunction(() => new Promise((r) => setTimeout(() => r(true), 0)));
  };

  ctx.text = async (selector) => ctx.page.locator(selector).textContent();

  ctx.shot = async (name) => {
    const file = path.join(SCREENSHOTS, `${name}.png`);
    await ctx.page.screenshot({ path: file });
    assert.ok(fs.statSync(file).size > 1000, name);
  };

  before(async () => {
    fs.mkdirSync(SCREENSHOTS, { recursive: true });
    ctx.browser = await launchChromium();
  });
  after(async () => {
    if (ctx.browser) await ctx.browser.close();
  });
  beforeEach(() => ctx.open());
  afterEach(() => ctx.closePage());
  return ctx;
}

module.exports = { launcherPage, state, recovery, SCREENSHOTS };
