// Shared pieces of the page tests: a loopback server for web/ and one Debian Chromium per file.
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const WEB_DIR = path.resolve(fileURLToPath(import.meta.url), '../../../web');

// The policy the program puts into its pages: scripts only from the pages' own origin.
const POLICY = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; " +
    "object-src 'none'; base-uri 'none'";

const TYPES = {
  '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript',
  '.css': 'text/css', '.json': 'application/json', '.svg': 'image/svg+xml',
  '.png': 'image/png', '.wav': 'audio/wav', '.woff2': 'font/woff2',
};

// Serves WEB_DIR on 127.0.0.1; `extra` maps URL paths to page texts of the test's own.
export async function serveWeb(extra = {}) {
  const server = createServer(async (req, res) => {
    const urlPath = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    let body = extra[urlPath];
    if (body === undefined) {
      const file = path.join(WEB_DIR, path.normalize(urlPath));
      if (!file.startsWith(WEB_DIR + path.sep)) {
        res.writeHead(403).end();
        return;
      }
      try {
        body = await readFile(file);
      } catch {
        res.writeHead(404).end();
        return;
      }
    }
    res.writeHead(200, {
      'Content-Type': TYPES[path.extname(urlPath)] ?? 'application/octet-stream',
      'Content-Security-Policy': POLICY,
      'Cache-Control': 'no-store',
    });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: (p) => `http://127.0.0.1:${port}${p}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// One browser with a fresh, empty profile; close() also removes the profile.
export async function launchBrowser(extraArgs = []) {
  const profile = await mkdtemp(path.join(tmpdir(), 'vz-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [...FLAGS, ...extraArgs],
  });
  return {
    context,
    close: async () => {
      await context.close();
      await rm(profile, { recursive: true, force: true });
    },
  };
}
