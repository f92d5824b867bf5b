/**
 * Drives the real desktop host (build/juv) in its real web view through WebKitWebDriver.
 *
 *   const host = await startHost({ backend, home });       // home: per-user dirs (persist across restarts)
 *   await host.waitFor(() => document.body.innerText.includes('Continue with Discord'));
 *   await host.click('button', 'Continue with Discord');
 *   await host.screenshot('docs/screens/e2e-sign-in.png');
 *   await host.quit();
 *
 * The host runs with --automation (its flag that allows the driver) under the current DISPLAY
 * and session bus. Its environment points it at the test's backend (JUV_API_BASE_URL,
 * JUV_SUPABASE_URL, JUV_SUPABASE_ANON_KEY) and gives it private XDG directories, so its web
 * storage, desktop entry and default handlers live in `home` and nowhere else. A fake system
 * browser (fake-browser.mjs) is registered there as the handler of http/https links.
 */
import { execFileSync, spawn, spawnSync, type ChildProcess } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Builder, By, type WebDriver } from 'selenium-webdriver';
import type { Backend } from '../../support/backend';
import { freePort, waitForPort } from '../../support/net';

export const root = path.resolve(import.meta.dirname, '../../..');
export const hostBinary = process.env.JUV_BIN ?? path.join(root, 'build/juv');

export interface HostHome {
  dir: string;
  env: Record<string, string>;
  browserLog: string;
}

// Private per-user directories for one simulated user of the desktop, with the fake browser
// registered as the default web browser.
export function makeHome(browserName = 'Test Player'): HostHome {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'juv-e2e-home-'));
  const data = path.join(dir, 'data');
  const config = path.join(dir, 'config');
  const apps = path.join(data, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.mkdirSync(config, { recursive: true });
  const browserLog = path.join(dir, 'browser.log');
  const script = path.join(root, 'tests/e2e/support/fake-browser.mjs');
  fs.writeFileSync(
    path.join(apps, 'juv-test-browser.desktop'),
    [
      '[Desktop Entry]',
      'Type=Application',
      'Name=Test Browser',
      `Exec=${process.execPath} ${script} %u`,
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;text/html;',
      'NoDisplay=true',
      ''
    ].join('\n')
  );
  fs.writeFileSync(
    path.join(config, 'mimeapps.list'),
    [
      '[Default Applications]',
      'x-scheme-handler/http=juv-test-browser.desktop',
      'x-scheme-handler/https=juv-test-browser.desktop',
      'text/html=juv-test-browser.desktop',
      ''
    ].join('\n')
  );
  return {
    dir,
    browserLog,
    env: {
      XDG_DATA_HOME: data,
      XDG_CONFIG_HOME: config,
      XDG_CACHE_HOME: path.join(dir, 'cache'),
      JUV_FAKE_BROWSER_NAME: browserName,
      JUV_FAKE_BROWSER_LOG: browserLog
    }
  };
}

export interface HostOptions {
  backend: Pick<Backend, 'url' | 'anonKey'>;
  home: HostHome;
  env?: Record<string, string>;
  args?: string[];
}

export interface Host {
  driver: WebDriver;
  home: HostHome;
  // Runs a function in the page until it returns a truthy value.
  waitFor<T>(fn: string | ((...args: unknown[]) => T), timeoutMs?: number, ...args: unknown[]): Promise<T>;
  text(): Promise<string>;
  // Clicks the first element matching the CSS selector whose text contains `text`.
  click(selector: string, text?: string): Promise<void>;
  type(selector: string, value: string): Promise<void>;
  // Calls one of the host's commands through the page's bridge.
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  screenshot(file: string): Promise<void>;
  quit(): Promise<void>;
}

export async function startHost(options: HostOptions): Promise<Host> {
  const port = await freePort();
  const env = {
    ...process.env,
    ...options.home.env,
    JUV_API_BASE_URL: options.backend.url,
    JUV_SUPABASE_URL: options.backend.url,
    JUV_SUPABASE_ANON_KEY: options.backend.anonKey,
    NO_COLOR: '1',
    ...options.env
  };
  const driverLog = path.join(options.home.dir, `webdriver-${port}.log`);
  const out = fs.openSync(driverLog, 'a');
  const driverProcess: ChildProcess = spawn('WebKitWebDriver', [`--port=${port}`], {
    env,
    stdio: ['ignore', out, out]
  });
  await waitForPort(port, 15_000);

  const sessionTimeout = new Promise<never>((_, reject) =>
    setTimeout(() => reject(new Error(`no WebDriver session within 60 s; see ${driverLog}`)), 60_000)
  );
  let driver: WebDriver;
  try {
    driver = await Promise.race([
      new Builder()
        .usingServer(`http://127.0.0.1:${port}`)
        .withCapabilities({
          browserName: 'juv',
          'webkitgtk:browserOptions': { binary: hostBinary, args: ['--automation', ...(options.args ?? [])] }
        })
        .build(),
      sessionTimeout
    ]);
  } catch (err) {
    driverProcess.kill('SIGTERM');
    throw err;
  }

  const host: Host = {
    driver,
    home: options.home,
    async waitFor(fn, timeoutMs = 20_000, ...args) {
      const end = Date.now() + timeoutMs;
      let last: unknown;
      for (;;) {
        try {
          const value = await driver.executeScript(
            typeof fn === 'string' ? fn : `return (${fn.toString()}).apply(null, arguments)`,
            ...args
          );
          if (value) return value as never;
          last = value;
        } catch (err) {
          last = err;
        }
        if (Date.now() > end) {
          const body = await host.text().catch(() => '');
          throw new Error(`timed out waiting for ${String(fn).slice(0, 200)} (last: ${String(last)}); page: ${body.slice(0, 500)}`);
        }
        await new Promise((r) => setTimeout(r, 150));
      }
    },
    text: () => driver.executeScript<string>('return document.body ? document.body.innerText : ""'),
    async click(selector, text) {
      await host.waitFor(
        (sel: string, t: string | null) => {
          const el = [...document.querySelectorAll<HTMLElement>(sel)].find(
            (e) => (t === null || (e.innerText || e.textContent || '').includes(t)) && !(e as HTMLButtonElement).disabled
          );
          if (!el) return false;
          el.click();
          return true;
        },
        20_000,
        selector,
        text ?? null
      );
    },
    async type(selector, value) {
      const el = await driver.findElement(By.css(selector));
      await el.clear();
      await el.sendKeys(value);
    },
    async invoke(cmd, args) {
      return driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         window.__JUV__.invoke(arguments[0], arguments[1]).then(v => done({ ok: v }), e => done({ err: String(e) }));`,
        cmd,
        args ?? null
      ).then((r) => {
        const res = r as { ok?: unknown; err?: string };
        if (res.err !== undefined) throw new Error(res.err);
        return res.ok as never;
      });
    },
    async screenshot(file) {
      // Two animation frames first, or the first shot after a navigation can come back black.
      await driver.executeAsyncScript(
        'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));'
      );
      // The X screen cut down to the window: the driver's own screenshot needs a composited
      // page, and the host paints in software.
      fs.mkdirSync(path.dirname(file), { recursive: true });
      const { x, y, width, height } = await driver.manage().window().getRect();
      // On the host's own display when it was given one.
      execFileSync('import', ['-window', 'root', '-crop', `${width}x${height}+${x}+${y}`, '+repage', file], {
        env: { ...process.env, ...(options.env?.DISPLAY ? { DISPLAY: options.env.DISPLAY } : {}) }
      });
    },
    async quit() {
      await driver.quit().catch(() => {});
      driverProcess.kill('SIGTERM');
      await new Promise((r) => driverProcess.once('exit', r).once('error', r));
      fs.closeSync(out);
    }
  };
  return host;
}

// The pids of running hosts started from this checkout's binary.
export function hostPids(): number[] {
  const r = spawnSync('pgrep', ['-f', '-x', `${hostBinary}( .*)?`], { encoding: 'utf8' });
  return r.stdout
    .split('\n')
    .filter(Boolean)
    .map(Number);
}
