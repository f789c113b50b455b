// Drives the launcher's page in headless Chromium: waits for the download
// offer of the served build, keeps screenshots, and closes the launcher
// through the page's own close button.
//
//   node page_driver.js URL APP_VERSION PROCESS_START_MS OUTPUT_DIR
//
// Prints "startup_to_checking_ms=<n>": from the launcher's process start to
// the Checking state on the page, and "launch_redirect_ms=<n>": the launch
// URL's 303 as the browser timed it. Checks that the launch URL works once,
// that nothing is served without the page cookie, and that no process's
// command line holds the cookie's secret.

const path = require('path');
const fs = require('fs');
const http = require('http');
const { execFileSync } = require('child_process');
const { launchChromium } = require('../ui/chromium');

const [url, version, processStartText, outputDir] = process.argv.slice(2);
const processStart = Number(processStartText);

// The status of a bare GET, without any cookie.
function statusOf(address) {
  return new Promise((resolve, reject) => {
    http.get(address, (res) => {
      res.resume();
      resolve(res.statusCode);
    }).on('error', reject);
  });
}

async function main() {
  fs.mkdirSync(outputDir, { recursive: true });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
    // Every title the page shows, with the time it appeared.
    await page.addInitScript(() => {
      window.__kaldoTitles = [];
      document.addEventListener('DOMContentLoaded', () => {
        const title = document.getElementById('status-title');
        const note = () => window.__kaldoTitles.push({ text: title.textContent, at: Date.now() });
        note();
        new MutationObserver(note).observe(title, { childList: true, characterData: true, subtree: true });
      });
    });
    await page.goto(url);
    await page.waitForFunction(
      (expected) => {
        const title = document.getElementById('status-title');
        const detail = document.getElementById('status-detail');
        return title && detail && title.textContent === '准备下载' && detail.textContent === expected;
      },
      '可安装版本 ' + version,
      { timeout: 150000 });
    if (!page.url().endsWith('/index.html')) throw new Error('the launch URL led to ' + page.url());
    const redirect = await page.evaluate(() => {
      const n = performance.getEntriesByType('navigation')[0];
      return n.redirectCount === 1 ? n.redirectEnd - n.redirectStart : -1;
    });
    if (redirect < 0) throw new Error('the page was not reached through one redirect');
    console.log('launch_redirect_ms=' + redirect.toFixed(1));
    const cookie = (await page.context().cookies()).find((c) => c.name === 'kaldo_page_' + new URL(url).port);
    if (!cookie || !cookie.httpOnly || cookie.sameSite !== 'Strict') {
      throw new Error('the page cookie is missing or not HttpOnly and SameSite=Strict: ' + JSON.stringify(cookie));
    }
    const origin = new URL(url).origin;
    for (const [what, address] of [['the spent launch URL', url], ['a page file without the cookie', origin + '/index.html'],
      ['the event stream without the cookie', origin + '/events']]) {
      const status = await statusOf(address);
      if (status !== 403) throw new Error(what + ' answered ' + status);
    }
    const processes = execFileSync('ps', ['-eo', 'args'], { encoding: 'utf8' });
    if (processes.includes(cookie.value)) throw new Error('a command line holds the page secret');
    if (url.includes(cookie.value)) throw new Error('the launch URL holds the page secret');
    console.log('launch_url_once=ok cookie_required=ok secret_in_process_list=no');

    const download = await page.isVisible('#download');
    if (!download) throw new Error('the download button is not shown');
    await page.screenshot({ path: path.join(outputDir, 'download-required.png') });

    const titles = await page.evaluate(() => window.__kaldoTitles);
    const checking = titles.find((t) => t.text === '正在检查版本');
    if (!checking) throw new Error('the Checking state never reached the page: ' + JSON.stringify(titles));
    console.log('titles=' + titles.map((t) => t.text).join(' > '));
    console.log('startup_to_checking_ms=' + (checking.at - processStart));

    await page.click('#close');
    await page.waitForSelector('#closed', { state: 'visible', timeout: 30000 });
    await page.screenshot({ path: path.join(outputDir, 'launcher-closed.png') });
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
