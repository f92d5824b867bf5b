#!/usr/bin/env node
// Stands in for the system browser on machines without one (CI): opened by xdg-open with the
// sign-in page's address, it fills in the page's name form over HTTP like a person would,
// follows the answer to the juv:// callback and hands that to xdg-open, so the callback
// travels the same way as from a real browser (URL scheme → desktop entry → running Juv).
//
// Environment: JUV_FAKE_BROWSER_NAME (the name to sign in as), JUV_FAKE_BROWSER_USER_ID (a demo
// account to pick instead of typing a name), JUV_FAKE_BROWSER_LOG (a file that receives one line
// per step).
import { spawn } from 'node:child_process';
import fs from 'node:fs';

const log = (line) => {
  const file = process.env.JUV_FAKE_BROWSER_LOG;
  if (file) fs.appendFileSync(file, `${new Date().toISOString()} ${line}\n`);
};

const decode = (s) =>
  s.replace(/&quot;/g, '"').replace(/&#39;/g, "'").replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&amp;/g, '&');

async function main() {
  const url = process.argv[2];
  log(`open ${url}`);
  if (!url || !/^https?:\/\//.test(url)) throw new Error(`not a web address: ${url}`);
  const page = await fetch(url);
  const html = await page.text();
  if (!page.ok) throw new Error(`page answered ${page.status}: ${html.slice(0, 200)}`);

  // The form of the chosen demo account, else the one with a free-text name field.
  const forms = [...html.matchAll(/<form\b([^>]*)>([\s\S]*?)<\/form>/g)];
  const account = process.env.JUV_FAKE_BROWSER_USER_ID;
  const form = account
    ? forms.find((f) => f[2].includes(`name="user_id" value="${account}"`))
    : forms.find((f) => /name="name"/.test(f[2]));
  if (!form) throw new Error(account ? `no form for the account ${account}` : 'no name form on the page');
  const action = decode((form[1].match(/action="([^"]*)"/) ?? [])[1] ?? '');
  const fields = new URLSearchParams();
  for (const input of form[2].matchAll(/<input\b([^>]*)>/g)) {
    const name = (input[1].match(/name="([^"]*)"/) ?? [])[1];
    if (!name) continue;
    const value = decode((input[1].match(/value="([^"]*)"/) ?? [])[1] ?? '');
    fields.set(decode(name), name === 'name' ? process.env.JUV_FAKE_BROWSER_NAME || 'Test Player' : value);
  }
  const answer = await fetch(new URL(action, url), {
    method: 'POST',
    body: fields,
    headers: { 'content-type': 'application/x-www-form-urlencoded' },
    redirect: 'manual'
  });
  const location = answer.headers.get('location');
  log(`form answered ${answer.status} → ${location ? location.split(/[?#]/)[0] + ' (code not logged)' : 'nowhere'}`);
  if (!location || !location.startsWith('juv://')) throw new Error(`unexpected answer ${answer.status}`);

  await new Promise((resolve, reject) => {
    const child = spawn('xdg-open', [location], { stdio: 'ignore' });
    child.on('error', reject);
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`xdg-open exited ${code}`))));
  });
  log('callback handed to xdg-open');
}

main().catch((err) => {
  log(`failed: ${err.message}`);
  process.exit(1);
});
