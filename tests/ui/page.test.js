'use strict';
// The launcher's page in Debian's chromium: every state shows the right
// controls, every control sends its command, the progress figures follow
// the progress messages, and a closed launcher is said so.

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { launcherPage, state, recovery } = require('./page_harness');

const ctx = launcherPage();
const pushAndSettle = (message) => ctx.pushAndSettle(message);
const shot = (name) => ctx.shot(name);
const countDeliveredMessages = () => ctx.countDeliveredMessages();

const ACTION_IDS = ['download', 'update', 'start', 'cancel', 'repair'];

async function visibleActions() {
  const shown = {};
  for (const id of ACTION_IDS) {
    const el = ctx.page.locator(`#${id}`);
    if (await el.isVisible()) shown[id] = (await el.isEnabled()) ? 'enabled' : 'disabled';
  }
  return shown;
}

const STATES = [
  { name: 'checking', message: state('Checking', '正在检查版本', '正在读取本地状态并验证服务器 Manifest'), actions: {} },
  { name: 'download-required', message: state('DownloadRequired', '准备下载', '可安装版本 1.2.0', { showDownload: true }),
    actions: { download: 'enabled' } },
  { name: 'uninstalled-without-manifest', message: state('DownloadRequired', '游戏已卸载', '安装目录已清空；请点击更新检查后重新下载'),
    actions: {} },
  { name: 'ready', message: state('Ready', '已是最新版本', '版本 1.2.0', { showStart: true, startEnabled: true }),
    actions: { start: 'enabled' } },
  { name: 'optional-update', message: state('OptionalUpdate', '发现新版本', '版本 1.3.0',
    { showUpdate: true, showStart: true, startEnabled: true }), actions: { update: 'enabled', start: 'enabled' } },
  { name: 'mandatory-update', message: state('MandatoryUpdate', '需要更新', '版本 2.0.0',
    { showUpdate: true, showStart: true, startEnabled: false }), actions: { update: 'enabled', start: 'disabled' } },
  { name: 'downloading', message: state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true }),
    actions: { cancel: 'enabled' } },
  { name: 'ready-to-apply', message: state('READY_TO_APPLY', '等待安装', ''), actions: {} },
  { name: 'applying', message: state('Applying', '正在安装', '正在安全替换游戏文件'), actions: {} },
  { name: 'offline-ready', message: state('OfflineReady', '离线模式', '版本检查暂不可用，可启动已安装版本',
    { showStart: true, startEnabled: true }), actions: { start: 'enabled' } },
  { name: 'service-unavailable', message: state('ServiceUnavailable', '服务暂不可用', 'software update service could not be reached'),
    shown: '网络连接失败', actions: {} },
  { name: 'error-start-allowed', message: state('Error', '操作未完成', '更新程序未能启动', { showStart: true, startEnabled: true }),
    actions: { start: 'enabled' } },
  { name: 'error', message: state('Error', '操作未完成', '启动器配置无效：launcher configuration file could not be opened'),
    shown: '启动器配置无效', actions: {} },
  { name: 'recovery-offered', message: recovery('检测到未完成的更新操作；请点击“修复更新”继续安全恢复', true),
    actions: { repair: 'enabled' } },
  { name: 'recovery-several', message: recovery('检测到多个未完成的更新操作；请保留 journal/backup 并联系维护人员', false),
    actions: {} },
  { name: 'recovery-unreadable', message: recovery('无法安全读取 update-root journal；已停止更新，请检查权限和磁盘状态', false),
    actions: {} },
];

test('before any message the page shows no action', async () => {
  assert.deepEqual(await visibleActions(), {});
  assert.equal(await ctx.page.locator('#status-title').textContent(), '正在连接启动器');
});

test('every state shows its title, detail and exactly its controls', async () => {
  for (const c of STATES) {
    // From a state that shows everything, so that hiding is tested too.
    await pushAndSettle({ ...state('Ready', 'x', 'y', { showDownload: true, showUpdate: true, showStart: true,
      startEnabled: true, showCancel: true }), showRecovery: true });
    await pushAndSettle(c.message);
    assert.deepEqual(await visibleActions(), c.actions, c.name);
    assert.equal(await ctx.page.locator('#status-title').textContent(), c.message.title, c.name);
    assert.equal(await ctx.page.locator('#status-detail').textContent(), c.shown || c.message.detail, c.name);
    assert.equal(await ctx.page.locator('#progress').isVisible(), c.message.mode === 'Downloading', c.name);
  }
});

test('a state without showRecovery hides the repair button', async () => {
  await pushAndSettle(recovery('检测到未完成的更新操作；请点击“修复更新”继续安全恢复', true));
  assert.equal(await ctx.page.locator('#repair').isVisible(), true);
  await pushAndSettle(state('Error', '操作未完成', 'x'));
  assert.equal(await ctx.page.locator('#repair').isVisible(), false);
});

test('every control sends exactly its command string', async () => {
  const everything = { ...state('Ready', 'x', 'y', { showDownload: true, showUpdate: true, showStart: true,
    startEnabled: true, showCancel: true }), showRecovery: true };
  // Verification is offered only for an installed build without a pending recovery.
  const installed = state('Ready', 'x', 'y', { showStart: true, startEnabled: true });
  const controls = [
    ['#download', 'startDownload', [everything]], ['#update', 'startDownload'], ['#start', 'startGame'],
    ['#cancel', 'cancelDownload'], ['#repair', 'repairPending'], ['#choose-root', 'chooseInstallRoot'],
    ['#shortcut', 'createShortcut'], ['#uninstall', 'uninstallGame'], ['#check', 'checkForUpdate'],
    ['#verify', 'verifyGame', [installed]], ['#minimize', 'minimize'], ['#close', 'close'],
    // Another try after a failed download.
    ['#retry', 'startDownload', [state('DownloadRequired', '准备下载', '可安装版本 1.2.0', { showDownload: true }),
      state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true }),
      state('Error', '操作未完成', 'partial download write failed')]],
  ];
  for (const [selector, command, before] of controls) {
    for (const message of before || []) await pushAndSettle(message);
    const sent = ctx.server.commands.length;
    await ctx.page.click(selector);
    await ctx.server.waitFor(() => ctx.server.commands.length > sent, `the command of ${selector}`);
    assert.equal(ctx.server.commands.length, sent + 1, selector);
    assert.equal(ctx.server.commands[sent], command, selector);
  }
  // Every control of the page is in the list above.
  const all = await ctx.page.locator('[data-command]').count();
  assert.equal(all, controls.length);
});

test('the speed limit shows the launcher\'s limit in MiB/s and sends each choice, also while downloading', async () => {
  const select = ctx.page.locator('#speed-limit');
  assert.deepEqual(await select.locator('option').allTextContents(),
    ['不限速', '1 MiB/s', '2 MiB/s', '5 MiB/s', '10 MiB/s', '20 MiB/s']);
  // The launcher's word sets the control; a figure it does not offer leaves it as it was.
  const shown = [
    [{ type: 'speedLimit', mibPerSecond: 5, message: '' }, '5'],
    [{ type: 'speedLimit', mibPerSecond: 0, message: '' }, '0'],
    [{ type: 'speedLimit', mibPerSecond: 20, message: '' }, '20'],
    [{ type: 'speedLimit', mibPerSecond: 3, message: '' }, '20'],
  ];
  for (const [message, value] of shown) {
    await pushAndSettle(message);
    assert.equal(await select.inputValue(), value, JSON.stringify(message));
  }
  assert.equal(await ctx.page.locator('#speed-limit-note').isVisible(), false);

  // A download under way leaves the control open: each choice is a command.
  await pushAndSettle(state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true }));
  const choices = [['2', 'setSpeedLimit:2'], ['0', 'setSpeedLimit:0'], ['10', 'setSpeedLimit:10']];
  for (const [value, command] of choices) {
    const sent = ctx.server.commands.length;
    assert.equal(await select.isEnabled(), true, value);
    await select.selectOption(value);
    await ctx.server.waitFor(() => ctx.server.commands.length > sent, `the command for ${value}`);
    assert.deepEqual(ctx.server.commands.slice(sent), [command]);
  }

  // A choice that could not be kept still applies now, and the page says so.
  await pushAndSettle({ type: 'speedLimit', mibPerSecond: 10, message: '无法保存限速设置' });
  assert.equal(await ctx.page.locator('#speed-limit-note').textContent(), '无法保存限速设置，本次运行仍按此限速');
  await pushAndSettle({ type: 'speedLimit', mibPerSecond: 10, message: '' });
  assert.equal(await ctx.page.locator('#speed-limit-note').isVisible(), false);
});

test('a disabled start button sends nothing', async () => {
  await pushAndSettle(state('MandatoryUpdate', '需要更新', '版本 2.0.0', { showUpdate: true, showStart: true }));
  await ctx.page.locator('#start').click({ force: true });
  await ctx.page.waitForTimeout(200);
  assert.deepEqual(ctx.server.commands, []);
});

test('quick clicks arrive in the order they were made', async () => {
  await pushAndSettle(state('Ready', 'x', 'y', { showStart: true, startEnabled: true }));
  await ctx.page.evaluate(() => {
    for (const id of ['check', 'start', 'shortcut', 'check', 'minimize']) document.getElementById(id).click();
  });
  await ctx.server.waitFor(() => ctx.server.commands.length === 5, 'five commands');
  assert.deepEqual(ctx.server.commands, ['checkForUpdate', 'startGame', 'createShortcut', 'checkForUpdate', 'minimize']);
});

test('configuration and a new install directory are shown', async () => {
  await pushAndSettle({ type: 'configuration', platform: 'Windows', channel: 'stable', installRoot: 'C:\\Games\\卡朵' });
  assert.equal(await ctx.page.locator('#install-root').textContent(), 'C:\\Games\\卡朵');
  // The channel in the player's words; a name the page does not know is left out.
  for (const [channel, shown] of [['stable', '版本通道：正式版'], ['beta', '版本通道：测试版'], ['nightly', '']]) {
    await pushAndSettle({ type: 'configuration', platform: 'Windows', channel, installRoot: 'C:\\Games\\卡朵' });
    assert.equal(await ctx.page.locator('#channel').textContent(), shown, channel);
  }
  // The footer names the running launcher's own version, and a configuration
  // without one leaves no stale number behind.
  for (const [launcherVersion, shown] of [['1.1.0', '启动器版本 1.1.0'], [undefined, '']]) {
    await pushAndSettle({ type: 'configuration', platform: 'Windows', channel: 'stable', installRoot: 'C:\\Games\\卡朵',
      launcherVersion });
    assert.equal(await ctx.page.locator('#launcher-version').textContent(), shown, String(launcherVersion));
  }
  await pushAndSettle({ type: 'installRootSelected', installRoot: 'D:\\卡朵游戏' });
  assert.equal(await ctx.page.locator('#install-root').textContent(), 'D:\\卡朵游戏');
  await pushAndSettle({ type: 'installRootSelected', installRoot: '' });
  assert.equal(await ctx.page.locator('#install-root').textContent(), '未设置');
});

test('shortcut and uninstall results are shown with their outcome', async () => {
  const cases = [
    { type: 'shortcutResult', success: true, message: '已创建桌面快捷方式', cls: 'success' },
    { type: 'gameUninstallResult', success: false, message: '当前正在下载或更新，请先完成或取消操作。', cls: 'failure' },
    { type: 'gameUninstallResult', success: true, message: '游戏已卸载', cls: 'success' },
    { type: 'shortcutResult', success: false, message: '无法创建桌面快捷方式', cls: 'failure' },
  ];
  for (const c of cases) {
    await pushAndSettle({ type: c.type, success: c.success, message: c.message });
    assert.equal(await ctx.page.locator('#result-text').textContent(), c.message, c.message);
    assert.match(await ctx.page.locator('#result').getAttribute('class'), new RegExp(c.cls), c.message);
  }
});

test('progress shows bytes, percent, speed and time left', async () => {
  await pushAndSettle(state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true }));
  const MiB = 1024 * 1024;
  await pushAndSettle({ type: 'progress', downloaded: 0, total: 100 * MiB });
  assert.equal(await ctx.page.locator('#progress-percent').textContent(), '0%');
  assert.equal(await ctx.page.locator('#progress-speed').textContent(), '速度计算中');
  await ctx.page.waitForTimeout(1000);
  await pushAndSettle({ type: 'progress', downloaded: 25 * MiB, total: 100 * MiB });
  assert.equal(await ctx.page.locator('#progress-bytes').textContent(), '25.0 MiB / 100.0 MiB');
  assert.equal(await ctx.page.locator('#progress-percent').textContent(), '25%');
  // About 25 MiB in a second: the speed is near 25 MiB/s and 75 MiB are left, about 3 s.
  const speed = parseFloat(await ctx.page.locator('#progress-speed').textContent());
  assert.ok(speed > 15 && speed <= 26, `speed ${speed}`);
  assert.match(await ctx.page.locator('#progress-remaining').textContent(), /^剩余 [3-5] 秒$/);
  const width = await ctx.page.locator('#progress-fill').evaluate((el) => el.style.width);
  assert.equal(width, '25%');
  await shot('downloading-progress');
  await pushAndSettle({ type: 'progress', downloaded: 100 * MiB, total: 100 * MiB });
  assert.equal(await ctx.page.locator('#progress-percent').textContent(), '100%');
  assert.equal(await ctx.page.locator('#progress-remaining').textContent(), '剩余 0 秒');
});

test('a download waiting to try again keeps its progress and says so', async () => {
  const downloading = state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true });
  await pushAndSettle(downloading);
  await pushAndSettle({ type: 'progress', downloaded: 40, total: 100 });
  await pushAndSettle(state('Downloading', '正在下载', '网络中断，正在重试（第 2 次）', { showCancel: true }));
  assert.equal(await ctx.page.locator('#status-detail').textContent(), '网络中断，正在重试（第 2 次）');
  assert.equal(await ctx.page.locator('#status-technical').isVisible(), false);
  assert.equal(await ctx.page.locator('#progress').isVisible(), true);
  assert.equal(await ctx.page.locator('#progress-percent').textContent(), '40%');
  assert.equal(await ctx.page.locator('#cancel').isVisible(), true);
  // The bytes flow again: the same bar goes on.
  await pushAndSettle(downloading);
  assert.equal(await ctx.page.locator('#progress-percent').textContent(), '40%');
  await pushAndSettle({ type: 'progress', downloaded: 50, total: 100 });
  assert.equal(await ctx.page.locator('#progress-bytes').textContent(), '50 B / 100 B');
});

test('an empty download shows 0% without dividing by zero', async () => {
  await pushAndSettle(state('Downloading', '正在下载', '正在校验并写入暂存目录', { showCancel: true }));
  await pushAndSettle({ type: 'progress', downloaded: 0, total: 0 });
  assert.equal(await ctx.page.locator('#progress-percent').textContent(), '0%');
  assert.equal(await ctx.page.locator('#progress-bytes').textContent(), '0 B / 0 B');
});

test('texts from the launcher are shown as text, never as markup', async () => {
  await pushAndSettle(state('Error', '<img src=x onerror=alert(1)>', '<b>bold</b>'));
  assert.equal(await ctx.page.locator('#status-title').textContent(), '<img src=x onerror=alert(1)>');
  assert.equal(await ctx.page.locator('#status-title img').count(), 0);
});

test('when the launcher closes the page says so instead of showing buttons', async () => {
  await pushAndSettle(state('Ready', '已是最新版本', '版本 1.2.0', { showStart: true, startEnabled: true }));
  ctx.server.endStream();
  await ctx.page.locator('#closed').waitFor({ state: 'visible' });
  assert.equal(await ctx.page.locator('#start').isVisible(), false);
  assert.equal(await ctx.page.locator('#check').isVisible(), false);
  assert.match(await ctx.page.locator('#closed').textContent(), /启动器已关闭/);
  await shot('launcher-closed');
});

test('a reload connects again and shows what the launcher sends next', async () => {
  await pushAndSettle(state('Ready', '已是最新版本', '版本 1.2.0', { showStart: true, startEnabled: true }));
  await ctx.page.reload();
  await ctx.server.waitForConnection(2);
  await countDeliveredMessages();
  assert.equal(await ctx.page.locator('#closed').isVisible(), false);
  assert.deepEqual(await visibleActions(), {});
  await pushAndSettle(state('Checking', '正在检查版本', '正在读取本地状态并验证服务器 Manifest'));
  assert.equal(await ctx.page.locator('#status-title').textContent(), '正在检查版本');
});

test('screenshots of the main states', async () => {
  await pushAndSettle({ type: 'configuration', platform: 'Windows', channel: 'stable',
    installRoot: 'C:\\Users\\player\\AppData\\Local\\Kaldo\\Game' });
  for (const name of ['checking', 'download-required', 'ready', 'optional-update', 'mandatory-update', 'downloading',
    'applying', 'offline-ready', 'service-unavailable', 'error', 'recovery-offered']) {
    const c = STATES.find((s) => s.name === name);
    await pushAndSettle(c.message);
    await shot(name);
  }
});

// Cookies know no ports: a page of another 127.0.0.1 port that the player's
// browser shows gets the page cookie sent along with whatever it embeds.
// The browser marks those requests as not same-origin, and the server
// refuses them there; the player's page keeps its stream.
test('a page of another port can neither take the stream nor send commands', async () => {
  const http = require('node:http');
  const target = ctx.server.origin;
  const attack = `<!doctype html><img src="${target}/events"><script>
    fetch('${target}/message', { method: 'POST', body: 'startDownload', credentials: 'include', mode: 'no-cors',
      headers: { 'Content-Type': 'text/plain' } }).catch(() => {});
    </script>`;
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(attack);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    await pushAndSettle(state('Ready', '已是最新版本', '版本 1.2.0', { showStart: true, startEnabled: true }));
    const visitor = await ctx.page.context().newPage();
    await visitor.goto(`http://127.0.0.1:${other.address().port}/`);
    await ctx.server.waitFor(() => ctx.server.refused.length >= 2, 'both foreign requests');
    await visitor.close();
    assert.deepEqual(ctx.server.refused.sort(), ['events', 'message']);
    assert.equal(ctx.server.connections, 1, 'the stream was not replaced');
    assert.deepEqual(ctx.server.commands, []);
    await pushAndSettle(state('Checking', '正在检查版本', '正在读取本地状态并验证服务器 Manifest'));
    assert.equal(await ctx.page.locator('#status-title').textContent(), '正在检查版本');
    assert.equal(await ctx.page.locator('#closed').isVisible(), false);
  } finally {
    other.closeAllConnections();
    await new Promise((resolve) => other.close(resolve));
  }
});
