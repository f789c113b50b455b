// The launcher's page. It shows only what the launcher's messages say and
// sends each control's command string as it is.
(function () {
  'use strict';

  var MODE_NAMES = {
    Checking: '检查中',
    DownloadRequired: '需要下载',
    Ready: '已就绪',
    OptionalUpdate: '可选更新',
    MandatoryUpdate: '必须更新',
    Downloading: '下载中',
    READY_TO_APPLY: '等待安装',
    Applying: '安装中',
    OfflineReady: '离线可玩',
    ServiceUnavailable: '服务不可用',
    Error: '出错'
  };

  var webview = window.chrome && window.chrome.webview;
  var $ = function (id) { return document.getElementById(id); };

  function send(command) {
    if (webview) webview.postMessage(command);
  }

  // --- progress: speed and time left from the byte counts over time ---
  var samples = [];
  var SPEED_WINDOW_MS = 3000;

  function formatBytes(n) {
    var units = ['B', 'KB', 'MB', 'GB', 'TB'];
    var i = 0;
    var v = n;
    while (v >= 1024 && i < units.length - 1) {
      v /= 1024;
      i += 1;
    }
    return (i === 0 ? String(v) : v.toFixed(1)) + ' ' + units[i];
  }

  function formatDuration(seconds) {
    var s = Math.max(0, Math.ceil(seconds));
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var rest = s % 60;
    if (h > 0) return h + ' 小时 ' + m + ' 分';
    if (m > 0) return m + ' 分 ' + (rest < 10 ? '0' : '') + rest + ' 秒';
    return rest + ' 秒';
  }

  function resetProgress() {
    samples = [];
    showProgress(0, 0);
  }

  function showProgress(downloaded, total) {
    var percent = total > 0 ? Math.min(100, Math.floor((downloaded * 100) / total)) : 0;
    $('progress-fill').style.width = percent + '%';
    document.querySelector('.bar').setAttribute('aria-valuenow', String(percent));
    $('progress-bytes').textContent = formatBytes(downloaded) + ' / ' + formatBytes(total);
    $('progress-percent').textContent = percent + '%';

    var speed = null;
    if (samples.length >= 2) {
      var first = samples[0];
      var last = samples[samples.length - 1];
      var ms = last.t - first.t;
      if (ms > 0 && last.bytes >= first.bytes) speed = ((last.bytes - first.bytes) * 1000) / ms;
    }
    if (speed === null) {
      $('progress-speed').textContent = '速度计算中';
      $('progress-remaining').textContent = '剩余时间计算中';
    } else {
      $('progress-speed').textContent = formatBytes(Math.round(speed)) + '/s';
      if (downloaded >= total) $('progress-remaining').textContent = '剩余 0 秒';
      else if (speed > 0) $('progress-remaining').textContent = '剩余 ' + formatDuration((total - downloaded) / speed);
      else $('progress-remaining').textContent = '剩余时间未知';
    }
  }

  function onProgress(message) {
    var downloaded = Number(message.downloaded) || 0;
    var total = Number(message.total) || 0;
    var now = performance.now();
    // A smaller count starts a new file or a resumed run: measure afresh.
    if (samples.length && downloaded < samples[samples.length - 1].bytes) samples = [];
    samples.push({ t: now, bytes: downloaded });
    while (samples.length > 2 && now - samples[0].t > SPEED_WINDOW_MS) samples.shift();
    $('progress').hidden = false;
    showProgress(downloaded, total);
  }

  // --- state ---
  function setShown(id, shown) {
    $(id).hidden = !shown;
  }

  function onState(message) {
    var mode = typeof message.mode === 'string' ? message.mode : 'Error';
    var previous = document.body.getAttribute('data-mode');
    document.body.setAttribute('data-mode', mode);
    $('mode').textContent = MODE_NAMES[mode] || MODE_NAMES.Error;
    $('status-title').textContent = String(message.title || '');
    $('status-detail').textContent = String(message.detail || '');

    setShown('download', message.showDownload === true);
    setShown('update', message.showUpdate === true);
    setShown('start', message.showStart === true);
    $('start').disabled = message.startEnabled !== true;
    setShown('cancel', message.showCancel === true);
    setShown('repair', message.showRecovery === true);

    if (mode === 'Downloading') {
      if (previous !== 'Downloading') resetProgress();
      $('progress').hidden = false;
    } else {
      $('progress').hidden = true;
    }
  }

  function onConfiguration(message) {
    showInstallRoot(message.installRoot);
    var parts = [];
    if (message.platform) parts.push('平台：' + message.platform);
    if (message.channel) parts.push('渠道：' + message.channel);
    $('channel').textContent = parts.join('　');
  }

  function showInstallRoot(root) {
    $('install-root').textContent = root ? String(root) : '未设置';
    $('install-root').title = root ? String(root) : '';
  }

  function showResult(message) {
    var result = $('result');
    result.hidden = false;
    result.textContent = String(message.message || '');
    result.className = 'result ' + (message.success === true ? 'success' : 'failure');
  }

  function onMessage(message) {
    if (!message || typeof message !== 'object') return;
    switch (message.type) {
      case 'state': onState(message); break;
      case 'configuration': onConfiguration(message); break;
      case 'progress': onProgress(message); break;
      case 'shortcutResult': showResult(message); break;
      case 'gameUninstallResult': showResult(message); break;
      case 'installRootSelected': showInstallRoot(message.installRoot); break;
      default: break;
    }
  }

  function onLauncherClosed() {
    document.body.setAttribute('data-mode', 'Closed');
    document.querySelector('main').hidden = true;
    $('closed').hidden = false;
  }

  // --- wiring ---
  var controls = document.querySelectorAll('[data-command]');
  for (var i = 0; i < controls.length; i += 1) {
    controls[i].addEventListener('click', function (e) {
      send(e.currentTarget.getAttribute('data-command'));
    });
  }
  document.addEventListener('contextmenu', function (e) { e.preventDefault(); });

  if (webview) {
    webview.addEventListener('message', function (e) { onMessage(e.data); });
    webview.addEventListener('launcherclosed', onLauncherClosed);
  }
})();
