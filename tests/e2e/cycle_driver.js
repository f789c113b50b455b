// Drives one session of the launcher's page in headless Chromium through one
// step of the whole install-and-update cycle, saving a screenshot at every
// point a player would look at.
//
//   node cycle_driver.js URL OUTPUT_DIR STEP [PUBLISH_SCRIPT [PUBLISH_ARG]]
//
// STEP is one of:
//   install          offer → 下载 → download → hand-off (page closed)
//   start-and-update Ready → 开始游戏 → publish the optional build (runs
//                    "PUBLISH_SCRIPT optional") → 检查更新 → 更新 → hand-off
//   mandatory        需要更新 with the start disabled → 更新 → 取消 at 20% →
//                    操作未完成 → 检查更新 → 需要更新 → 更新 (resumes) → hand-off
//   update           需要更新 → 更新 → hand-off
//   repair           发现未完成更新 → 修复更新 → hand-off
//   uninstall        after the check, 卸载游戏 (the shell answers the box) →
//                    游戏已卸载 → close
//   look             the first settled state, printed as "page: {title, detail, technical}"
//                    (technical: the lower layer's text the player may open, or "") → close
//   install-while-publishing
//                    offer → 下载 → at 10% "PUBLISH_SCRIPT PUBLISH_ARG" publishes
//                    another build → the download of the verified build
//                    goes on → hand-off
//   optional-update  发现新版本 → 更新 → hand-off
//   older-ignored    可以开始游戏 with "服务器提供的版本比已安装版本旧，已忽略",
//                    no update offered → 开始游戏 → 游戏运行中 → close
//
// Prints one line per point passed; exits 1 with the reason and what the
// page showed otherwise. With KALDO_SHOT_SEQUENCE (a file holding a count)
// every screenshot is numbered by that count instead, so that shots of
// several programs are numbered in the order taken.

const path = require('path');
const fs = require('fs');
const { execFileSync } = require('child_process');
const { launchChromium } = require('../ui/chromium');

const [url, outputDir, step, publishScript, publishArg] = process.argv.slice(2);

async function main() {
  fs.mkdirSync(outputDir, { recursive: true });
  const browser = await launchChromium();
  let page;
  const numbered = (name) => {
    const sequence = process.env.KALDO_SHOT_SEQUENCE;
    if (!sequence) return name;
    const next = (fs.existsSync(sequence) ? Number(fs.readFileSync(sequence, 'utf8')) : 0) + 1;
    fs.writeFileSync(sequence, String(next));
    return String(next).padStart(2, '0') + '-' + name.replace(/^\d+-/, '');
  };
  const shown = () => page.evaluate(() => ({
    title: document.getElementById('status-title').textContent,
    detail: document.getElementById('status-detail').textContent,
  }));
  const shot = async (name) => {
    const file = path.join(outputDir, numbered(name) + '.png');
    await page.screenshot({ path: file });
    console.log('screenshot: ' + file);
  };
  const waitTitle = async (title, timeout = 60000) => {
    try {
      await page.waitForFunction((t) => {
        const e = document.getElementById('status-title');
        return e && e.textContent === t;
      }, title, { timeout });
    } catch (error) {
      const now = await shown().catch(() => ({}));
      throw new Error(`the page did not show ${title}; it showed ${JSON.stringify(now)}`);
    }
    console.log('shown: ' + title);
  };
  const startState = () => page.evaluate(() => {
    const b = document.getElementById('start');
    return { shown: !b.hidden, enabled: !b.hidden && !b.disabled, text: b.textContent };
  });
  const waitResult = async (text, timeout = 30000) => {
    await page.waitForFunction((t) => {
      const r = document.getElementById('result');
      return r && !r.hidden && r.textContent.includes(t);
    }, text, { timeout });
    console.log('result: ' + text);
  };
  const waitClosed = async (name) => {
    await page.waitForSelector('#closed', { state: 'visible', timeout: 180000 });
    console.log('page closed after the hand-off');
    await shot(name);
  };
  const waitPercent = (least) => page.waitForFunction(
    (n) => Number(document.querySelector('.bar').getAttribute('aria-valuenow')) >= n,
    least, { timeout: 120000, polling: 50 });
  try {
    page = await browser.newPage({ viewport: { width: 1240, height: 760 } });
    await page.goto(url);
    if (step === 'install') {
      await waitTitle('准备下载');
      await shot('01-install-offered');
      await page.click('#download');
      await waitTitle('正在下载', 30000);
      await shot('02-installing');
      await waitClosed('03-install-handed-off');
    } else if (step === 'start-and-update') {
      await waitTitle('已是最新版本');
      const start = await startState();
      if (!start.enabled) throw new Error('the start button is not enabled when Ready');
      await shot('04-ready');
      await page.click('#start');
      console.log('clicked: 开始游戏');
      // The launcher tells the page while the game it started runs.
      await page.waitForFunction(() => document.getElementById('start').textContent === '游戏运行中', null,
        { timeout: 30000 });
      console.log('shown: 游戏运行中');
      await shot('05-game-started');
      execFileSync('bash', [publishScript, 'optional'], { stdio: 'inherit' });
      await page.click('#check');
      await waitTitle('发现新版本');
      // Start stays available beside an optional update, unless the game it started still runs.
      const beside = await startState();
      if (!beside.enabled && beside.text !== '游戏运行中') throw new Error('an optional update disabled the start button');
      await shot('06-optional-update-offered');
      // An update waits for the game to end: a running game's files cannot be replaced.
      await page.waitForFunction(() => document.getElementById('start').textContent !== '游戏运行中', null,
        { timeout: 30000 });
      await page.click('#update');
      await waitTitle('正在下载', 30000);
      await waitClosed('07-optional-update-handed-off');
    } else if (step === 'mandatory') {
      await waitTitle('需要更新');
      const start = await startState();
      if (start.enabled) throw new Error('the start button is enabled before a mandatory update');
      console.log('start button: ' + (start.shown ? 'shown, disabled' : 'hidden'));
      await shot('08-mandatory-update-offered');
      await page.click('#update');
      await waitTitle('正在下载', 30000);
      await waitPercent(20);
      await page.click('#cancel');
      console.log('clicked: 取消');
      await waitTitle('操作未完成');
      await page.waitForFunction(() => document.getElementById('status-detail').textContent ===
        '下载已取消，已保留续传文件', null, { timeout: 10000 });
      console.log('shown: 下载已取消，已保留续传文件 (start button ' +
                  ((await startState()).enabled ? 'enabled' : 'not enabled') + ')');
      await shot('09-mandatory-update-cancelled');
      // The offer again, from a new check; the start stays disabled there.
      await page.click('#check');
      await waitTitle('需要更新');
      if ((await startState()).enabled) throw new Error('the start button is enabled before a mandatory update');
      await page.click('#update');
      await waitTitle('正在下载', 30000);
      const resumedAt = await page.evaluate(
        () => Number(document.querySelector('.bar').getAttribute('aria-valuenow')));
      console.log('resumed at percent=' + resumedAt);
      await shot('10-mandatory-update-resumed');
      await waitClosed('11-mandatory-update-handed-off');
    } else if (step === 'update') {
      await waitTitle('需要更新');
      await page.click('#update');
      await waitClosed('12-update-to-interrupt-handed-off');
    } else if (step === 'repair') {
      await waitTitle('发现未完成更新');
      await page.waitForSelector('#repair', { state: 'visible', timeout: 10000 });
      if ((await startState()).enabled) throw new Error('the start button is enabled beside a pending update');
      await shot('13-interrupted-update-found');
      await page.click('#repair');
      console.log('clicked: 修复更新');
      await waitClosed('14-repair-handed-off');
    } else if (step === 'uninstall') {
      // After any settled check: an update offered or the newest build.
      await page.waitForFunction(() => ['需要更新', '发现新版本', '已是最新版本'].includes(
        document.getElementById('status-title').textContent), null, { timeout: 60000 });
      await shot('15-before-uninstall');
      await page.click('#uninstall');
      await waitTitle('游戏已卸载', 60000);
      await waitResult('游戏已彻底卸载，安装目录已清空；启动器和快捷方式已保留。');
      await shot('16-uninstalled');
      await page.click('#close');
      await page.waitForSelector('#closed', { state: 'visible', timeout: 30000 });
    } else if (step === 'install-while-publishing') {
      await waitTitle('准备下载');
      await page.click('#download');
      await waitTitle('正在下载', 30000);
      await waitPercent(10);
      execFileSync('bash', [publishScript, publishArg], { stdio: 'inherit' });
      const percent = await page.evaluate(() => Number(document.querySelector('.bar').getAttribute('aria-valuenow')));
      console.log('published ' + publishArg + ' while the download was at percent=' + percent);
      await shot('21-downloading-while-publishing');
      await waitClosed('22-install-handed-off-after-the-publish');
    } else if (step === 'optional-update') {
      await waitTitle('发现新版本');
      await page.waitForFunction(() => document.getElementById('start').textContent !== '游戏运行中', null,
        { timeout: 30000 });
      await shot('23-update-offered');
      await page.click('#update');
      await waitClosed('24-update-handed-off');
    } else if (step === 'older-ignored') {
      await waitTitle('可以开始游戏');
      const now = await shown();
      if (now.detail !== '服务器提供的版本比已安装版本旧，已忽略') throw new Error('the page said ' + JSON.stringify(now));
      console.log('shown: ' + now.detail);
      const offered = await page.evaluate(() => ['#download', '#update'].some((s) => !document.querySelector(s).hidden));
      if (offered) throw new Error('the older build is offered');
      if (!(await startState()).enabled) throw new Error('the start button is not enabled');
      await shot('25-older-release-ignored');
      await page.click('#start');
      await page.waitForFunction(() => document.getElementById('start').textContent === '游戏运行中', null,
        { timeout: 30000 });
      console.log('shown: 游戏运行中');
      await shot('26-game-started');
      await page.click('#close');
      await page.waitForSelector('#closed', { state: 'visible', timeout: 30000 });
    } else if (step === 'look') {
      await page.waitForFunction(() => !['', '正在连接启动器', '正在检查版本'].includes(
        document.getElementById('status-title').textContent), null, { timeout: 60000 });
      const technical = await page.evaluate(() => (document.getElementById('status-technical').hidden ? ''
        : document.getElementById('status-technical-text').textContent));
      console.log('page: ' + JSON.stringify({ ...(await shown()), technical }));
      await page.click('#close');
      await page.waitForSelector('#closed', { state: 'visible', timeout: 30000 });
    } else {
      throw new Error('unknown step ' + step);
    }
  } catch (error) {
    if (page) await page.screenshot({ path: path.join(outputDir, numbered('failed-' + step) + '.png') }).catch(() => {});
    throw error;
  } finally {
    await browser.close();
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(String(error && error.stack || error));
  process.exit(1);
});
