// Drives the launcher's page in headless Chromium through a whole download:
// waits for the download offer, clicks the download button, records every
// figure the progress display shows, and waits until the launcher has
// closed after its hand-off to the update program.
//
//   node download_driver.js URL OUTPUT_DIR RATE_BYTES_PER_SECOND
//
// Prints the observed figures and fails unless the bar rose to 100% without
// going back and the speed and time-left figures fit the server's rate.

const path = require('path');
const fs = require('fs');
const { launchChromium } = require('../ui/chromium');

const [url, outputDir, rateText] = process.argv.slice(2);
const rate = Number(rateText);

const UNITS = { B: 1, KiB: 1024, MiB: 1024 * 1024, GiB: 1024 * 1024 * 1024 };

function parseSpeed(text) {
  const m = /^([0-9.]+) (B|KiB|MiB|GiB)\/s$/.exec(text);
  return m ? Number(m[1]) * UNITS[m[2]] : null;
}

function parseRemaining(text) {
  let m = /^剩余 (\d+) 秒$/.exec(text);
  if (m) return Number(m[1]);
  m = /^剩余 (\d+) 分 (\d+) 秒$/.exec(text);
  if (m) return Number(m[1]) * 60 + Number(m[2]);
  return null;
}

async function main() {
  fs.mkdirSync(outputDir, { recursive: true });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
    // Every change of the progress display, with the time it appeared.
    await page.addInitScript(() => {
      window.__kaldoProgress = [];
      document.addEventListener('DOMContentLoaded', () => {
        const read = (id) => document.getElementById(id).textContent;
        const note = () => {
          const bar = document.querySelector('.bar');
          window.__kaldoProgress.push({
            at: Date.now(),
            percent: Number(bar.getAttribute('aria-valuenow')),
            width: document.getElementById('progress-fill').style.width,
            bytes: read('progress-bytes'),
            speed: read('progress-speed'),
            remaining: read('progress-remaining'),
            hidden: document.getElementById('progress').hidden,
          });
        };
        const observer = new MutationObserver(note);
        observer.observe(document.getElementById('progress'), {
          attributes: true, childList: true, characterData: true, subtree: true,
        });
      });
    });
    await page.goto(url);
    await page.waitForFunction(
      () => {
        const title = document.getElementById('status-title');
        return title && title.textContent === '准备下载';
      }, null, { timeout: 150000 });
    await page.click('#download');
    await page.waitForFunction(
      () => document.getElementById('status-title').textContent === '正在下载', null, { timeout: 30000 });
    await page.waitForFunction(
      () => document.getElementById('progress-percent').textContent === '50%' ||
            Number(document.querySelector('.bar').getAttribute('aria-valuenow')) >= 50,
      null, { timeout: 150000, polling: 50 });
    await page.screenshot({ path: path.join(outputDir, 'downloading.png') });
    await page.waitForSelector('#closed', { state: 'visible', timeout: 120000 });
    await page.screenshot({ path: path.join(outputDir, 'closed-after-hand-off.png') });

    const seen = await page.evaluate(() => window.__kaldoProgress);
    const shown = seen.filter((s) => !s.hidden);
    const percents = shown.map((s) => s.percent);
    console.log('percent_sequence=' + [...new Set(percents)].join(','));
    for (let i = 1; i < percents.length; i += 1) {
      if (percents[i] < percents[i - 1]) throw new Error('the bar went back: ' + percents.join(','));
    }
    const last = shown[shown.length - 1];
    if (!last || last.percent !== 100 || last.width !== '100%') {
      throw new Error('the bar did not reach 100%: ' + JSON.stringify(last));
    }
    console.log('final_bytes=' + last.bytes);

    const speeds = shown.map((s) => parseSpeed(s.speed)).filter((v) => v !== null);
    if (speeds.length === 0) throw new Error('no speed figure was shown');
    const median = speeds.slice().sort((a, b) => a - b)[Math.floor(speeds.length / 2)];
    console.log('speed_figures=' + speeds.length + ' median_speed_bytes_per_s=' + Math.round(median) +
                ' server_rate=' + rate);
    // The page measures over a three-second window of chunk arrivals: the
    // median must lie within a factor of three of the server's pace.
    if (median < rate / 3 || median > rate * 3) throw new Error('implausible speed ' + median + ' for rate ' + rate);

    const remaining = shown.map((s) => ({ s: parseRemaining(s.remaining), at: s.at }))
      .filter((r) => r.s !== null);
    if (remaining.length === 0) throw new Error('no time-left figure was shown');
    const end = shown[shown.length - 1].at;
    const worst = Math.max(...remaining.map((r) => Math.abs(r.s - (end - r.at) / 1000)));
    console.log('time_left_figures=' + remaining.length + ' worst_error_s=' + worst.toFixed(1));
    if (worst > 10) throw new Error('a time-left figure was off by ' + worst + ' s');
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
