// Drives the launcher's page in headless Chromium: waits for the download
// offer of the served build, keeps screenshots, and closes the launcher
// through the page's own close button.
//
//   node page_driver.js URL APP_VERSION PROCESS_START_MS OUTPUT_DIR
//
// Prints "startup_to_checking_ms=<n>": from the launcher's process start to
// the Checking state on the page.

const path = require('path');
const fs = require('fs');
const { launchChromium } = require('../ui/chromium');

const [url, version, processStartText, outputDir] = process.argv.slice(2);
const processStart = Number(processStartText);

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
