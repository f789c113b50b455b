'use strict';
// The one place that starts Chromium for the page tests, the end-to-end
// drivers and the demo: Debian's chromium (or KALDO_CHROMIUM), headless,
// through Playwright, with nothing of its own reaching the network.

const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

// As root (CI, the sandbox) chromium only starts without its sandbox. The
// page is Chinese, with no bubble of the browser's own over it.
const CHROMIUM_FLAGS = ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--lang=zh-CN', '--disable-features=Translate',
  '--no-default-browser-check'];

function findChromium() {
  if (process.env.KALDO_CHROMIUM) return process.env.KALDO_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (fs.existsSync(candidate)) return candidate;
    }
  }
  return '/usr/bin/chromium';
}

function launchChromium() {
  return chromium.launch({ executablePath: findChromium(), args: CHROMIUM_FLAGS, headless: true });
}

module.exports = { launchChromium };
