// Drives the launcher's page against a release server that drips its
// answers (one byte every five seconds) and prints when it acted:
//
//   node slow_server_driver.js URL STEP SERVER_ORIGIN
//
//   check     waits for the Checking state, then presses close
//   download  waits for the download offer, has the server drip the files,
//             starts the download, cancels it and waits for the cancelled
//             state ("cancel_ms=<n>"), checks again, starts the download
//             again and presses close
// Prints "close_pressed_at_ms=<epoch ms>" just before the close.

const http = require('http');
const { launchChromium } = require('../ui/chromium');

const [url, step, serverOrigin] = process.argv.slice(2);

function control(query) {
  return new Promise((resolve, reject) => {
    http.get(serverOrigin + '/__control/' + query, (res) => {
      res.resume();
      res.on('end', () => (res.statusCode === 200 ? resolve() : reject(new Error(query + ': ' + res.statusCode))));
    }).on('error', reject);
  });
}

async function title(page, text, timeout = 60000) {
  await page.waitForFunction((t) => {
    const e = document.getElementById('status-title');
    return e && e.textContent === t;
  }, text, { timeout });
}

async function main() {
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
    await page.goto(url);
    if (step === 'check') {
      await title(page, '正在检查版本');
      await page.waitForTimeout(1500);  // the answer is dripping by now
    } else {
      await title(page, '准备下载');
      await control('drip?what=storage&seconds=5&after=512');
      await page.click('#download');
      await title(page, '正在下载');
      await page.waitForTimeout(1500);
      const cancelled = Date.now();
      await page.click('#cancel');
      await page.waitForFunction(() => {
        const e = document.getElementById('status-detail');
        return e && e.textContent.includes('下载已取消');
      }, null, { timeout: 30000 });
      console.log('cancel_ms=' + (Date.now() - cancelled));
      await page.click('#check');
      await title(page, '准备下载');
      await page.click('#download');
      await title(page, '正在下载');
      await page.waitForTimeout(1500);
    }
    console.log('close_pressed_at_ms=' + Date.now());
    await page.click('#close');
    await page.waitForSelector('#closed', { state: 'visible', timeout: 60000 });
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
