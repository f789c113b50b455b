// Drives the launcher's page in headless Chromium for the player's
// commands: waits for the check's result, presses the shortcut button and
// waits for its success text, then presses the uninstall button (the
// confirmation box is answered outside the page) and waits for the
// uninstalled state; finally closes the launcher through the page.
//
//   node commands_driver.js URL OUTPUT_DIR

const path = require('path');
const fs = require('fs');
const { launchChromium } = require('../ui/chromium');

const [url, outputDir] = process.argv.slice(2);

async function main() {
  fs.mkdirSync(outputDir, { recursive: true });
  const browser = await launchChromium();
  try {
    const page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
    await page.goto(url);
    // The check has ended when an action for the installed build is offered.
    await page.waitForFunction(() => {
      const title = document.getElementById('status-title');
      return title && title.textContent === '发现新版本';
    }, null, { timeout: 150000 });

    await page.click('#shortcut');
    await page.waitForFunction(() => {
      const result = document.getElementById('result');
      return result && !result.hidden && result.textContent.includes('桌面快捷方式“卡朵”已创建/更新。');
    }, null, { timeout: 30000 });
    await page.screenshot({ path: path.join(outputDir, 'shortcut-created.png') });

    await page.click('#uninstall');
    await page.waitForFunction(() => {
      const title = document.getElementById('status-title');
      const result = document.getElementById('result');
      return title && title.textContent === '游戏已卸载' && result &&
        result.textContent.includes('游戏已彻底卸载，安装目录已清空；启动器和快捷方式已保留。');
    }, null, { timeout: 150000 });
    await page.screenshot({ path: path.join(outputDir, 'game-uninstalled.png') });

    await page.click('#close');
    await page.waitForSelector('#closed', { state: 'visible', timeout: 30000 });
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
