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

// The states the launcher sends most, as it sends them.
const SENT = {
  READY: state('Ready', '已是最新版本', '版本 1.0.0', { showStart: true, startEnabled: true }),
  OPTIONAL: state('OptionalUpdate', '发现新版本', '版本 1.1.0', { showUpdate: true, showStart: true, startEnabled: true }),
  MANDATORY: state('MandatoryUpdate', '需要更新', '版本 1.1.0', { showUpdate: true, showStart: true }),
  NEEDS_DOWNLOAD: state('DownloadRequired', '准备下载', '可安装版本 1.1.0', { showDownload: true }),
  CHECKING: state('Checking', '正在检查版本', '正在读取本地状态并验证服务器 Manifest'),
  DOWNLOADING: state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true }),
  APPLYING: state('Applying', '正在安装', '正在安全替换游戏文件'),
  OFFLINE: state('OfflineReady', '离线模式', '版本检查暂不可用，可启动已安装版本', { showStart: true, startEnabled: true }),
  UNAVAILABLE: state('ServiceUnavailable', '服务暂不可用', 'software update service could not be reached'),
  ERROR: state('Error', '操作未完成', '启动器配置无效：launcher configuration file could not be opened'),
  LAUNCH_FAILED: state('Error', '操作未完成', '更新文件已应用，但上次启动失败；点击开始游戏重试',
    { showStart: true, startEnabled: true }),
  REPAIR_OFFERED: recovery('检测到未完成的更新操作；请点击“修复更新”继续安全恢复', true),
};

// Registers the hooks; every test starts on a connected page. open() starts
// again with other server options ({ news, rewrite }), an address fragment,
// or another window ({ viewport, scale }).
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
    await ctx.context.close();
    await ctx.server.stop();
    ctx.page = null;
    assert.deepEqual(ctx.errors, [], 'the page raised no script error');
  };

  ctx.open = async (options = {}) => {
    await ctx.closePage();
    ctx.server = new PageServer(options);
    await ctx.server.start();
    // A context of its own, so that a test may open a second page beside it.
    ctx.context = await ctx.browser.newContext({ viewport: options.viewport || { width: 1240, height: 760 },
      deviceScaleFactor: options.scale || 1 });
    ctx.page = await ctx.context.newPage();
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

module.exports = { launcherPage, state, recovery, SENT, SCREENSHOTS };
