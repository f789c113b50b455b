'use strict';
// Serves the launcher's page the way the launcher's browser view does: a
// one-time launch URL that sets the page cookie and redirects to the page,
// then, for requests with that cookie only, the ui folder and the bridge
// script, an event stream for the launcher's messages and a message endpoint
// for the page's commands (both for same-origin requests only). The test
// plays the launcher: it pushes messages and reads the commands.

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const crypto = require('node:crypto');

const ROOT = path.resolve(__dirname, '..', '..');
const UI_DIR = path.join(ROOT, 'ui');
const BRIDGE = path.join(ROOT, 'src', 'app', 'page', 'webview_bridge.js');
const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

class PageServer {
  // options.news: the body served as ui/news.json; absent, the file is too.
  // options.rewrite: { 'js/launcher.js': (text) => text } changes a served file.
  constructor(options = {}) {
    this.news = options.news;
    this.rewrite = options.rewrite || {};
    this.requests = [];
    this.refused = [];
    this.secret = crypto.randomBytes(32).toString('base64url');
    this.token = null;
    this.commands = [];
    this.stream = null;
    this.connections = 0;
    this.waiters = [];
    this.server = http.createServer((req, res) => this.handle(req, res));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    this.origin = `http://127.0.0.1:${this.port}`;
    this.url = this.launchUrl();
  }

  // A fresh one-time launch URL, as the launcher gives its browser on every
  // navigation; any older one is void from now on.
  // Cookies know no ports: the name carries it.
  cookieName() {
    return `kaldo_page_${this.port}`;
  }

  launchUrl() {
    this.token = crypto.randomBytes(32).toString('base64url');
    return `${this.origin}/open/${this.token}`;
  }

  async stop() {
    this.endStream();
    this.server.closeAllConnections();
    await new Promise((resolve) => this.server.close(resolve));
  }

  notify() {
    const waiting = this.waiters;
    this.waiters = [];
    for (const w of waiting) w();
  }

  async waitFor(predicate, what, timeoutMs = 5000) {
    const end = Date.now() + timeoutMs;
    while (!predicate()) {
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => {
        this.waiters.push(resolve);
        setTimeout(resolve, 50);
      });
    }
  }

  // The page has loaded and opened its stream (the launcher's "navigation").
  async waitForConnection(count = 1) {
    await this.waitFor(() => this.connections >= count && this.stream, 'the page to connect');
  }

  async nextCommand() {
    const seen = this.commands.length;
    return async () => {
      await this.waitFor(() => this.commands.length > seen, 'a command');
      return this.commands[seen];
    };
  }

  push(message) {
    if (!this.stream) throw new Error('no page connected');
    this.stream.write(`data: ${JSON.stringify(message)}\n\n`);
  }

  endStream() {
    if (this.stream) this.stream.end();
    this.stream = null;
  }

  handle(req, res) {
    const headers = {
      'Cache-Control': 'no-store',
      'X-Content-Type-Options': 'nosniff',
      'Content-Security-Policy': CSP,
      'Referrer-Policy': 'no-referrer',
    };
    const refuse = (status) => {
      res.writeHead(status, headers);
      res.end();
    };
    if (req.headers.host !== `127.0.0.1:${this.port}`) return refuse(421);
    if (req.url.startsWith('/open/')) {
      if (req.method !== 'GET') return refuse(405);
      if (!this.token || req.url.slice('/open/'.length) !== this.token) return refuse(403);
      this.token = null; // spent
      res.writeHead(303, {
        ...headers,
        Location: '/index.html',
        'Set-Cookie': `${this.cookieName()}=${this.secret}; HttpOnly; SameSite=Strict; Path=/`,
      });
      res.end();
      return undefined;
    }
    const cookies = String(req.headers.cookie || '').split(';').map((c) => c.trim());
    if (cookies.filter((c) => c === `${this.cookieName()}=${this.secret}`).length !== 1) return refuse(403);
    const rest = req.url.slice(1);
    this.requests.push(rest);
    // The stream and the commands are the page's own, never another origin's.
    const site = req.headers['sec-fetch-site'];
    if ((rest === 'events' || rest === 'message') && site !== undefined && site !== 'same-origin') {
      this.refused.push(rest);
      this.notify();
      return refuse(403);
    }
    if (rest === 'news.json') {
      if (this.news === undefined) return refuse(404);
      res.writeHead(200, { ...headers, 'Content-Type': 'application/json' });
      res.end(this.news);
      return undefined;
    }
    if (rest === 'message') {
      if (req.method !== 'POST' || req.headers.origin !== `http://127.0.0.1:${this.port}`) return refuse(403);
      let body = '';
      req.setEncoding('utf8');
      req.on('data', (chunk) => { body += chunk; });
      req.on('end', () => {
        const type = String(req.headers['content-type'] || '');
        this.commands.push(type.startsWith('text/plain') ? body : { json: body });
        refuse(204);
        this.notify();
      });
      return undefined;
    }
    if (req.method !== 'GET') return refuse(405);
    if (rest === 'events') {
      this.endStream();
      res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream; charset=utf-8' });
      res.write(': open\n\n');
      this.stream = res;
      this.connections += 1;
      req.on('close', () => {
        if (this.stream === res) this.stream = null;
      });
      this.notify();
      return undefined;
    }
    const file = rest === 'webview-bridge.js' ? BRIDGE : path.join(UI_DIR, ...rest.split('/'));
    if (!/^[A-Za-z0-9._\/-]+$/.test(rest) || rest.split('/').includes('..') || !file.startsWith(ROOT)) {
      return refuse(404);
    }
    fs.readFile(file, (err, data) => {
      if (err) return refuse(404);
      res.writeHead(200, { ...headers, 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream' });
      res.end(this.rewrite[rest] ? this.rewrite[rest](data.toString('utf8')) : data);
      return undefined;
    });
    return undefined;
  }
}

module.exports = { PageServer };
